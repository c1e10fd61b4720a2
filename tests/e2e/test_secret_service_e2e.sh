#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The desktop's keyring in the real program: the session bus starts Tresk from the file
# `secret-service enable` wrote, libsecret's secret-tool stores and reads through it unlocked,
# locked and after a restart, and another program's read waits for the approval window, whose
# "Always" holds across a restart.
here=$(dirname "$0")
for p in secret-tool openbox; do
  command -v "$p" >/dev/null || { echo "SKIP: $p is not installed"; exit 77; }
done
# The bus looks for the activation file where enable writes it (XDG_DATA_HOME, set by xsession.sh).
XSESSION_BUS_EXTRA='<standard_session_servicedirs/>'
source "$here/xsession.sh"
start_wm

init_vault "daily words" "recovery words"
"$TRESK_CLI" secret-service enable >/dev/null || fail "enable failed"

# Nothing runs yet: the first client starts Tresk through the bus, and waits for the password.
printf 'ghp_token-1' | secret-tool store --label="git: example.org" protocol https host example.org >"$work/store.out" 2>&1 &
store_pid=$!
answer_password "daily words"
wait "$store_pid" || { cat "$work/store.out" >&2; fail "the store through the started Tresk failed"; }
tresk_pid=$(pgrep -f -- "$TRESK --secret-service" | head -n1)
[ -n "$tresk_pid" ] || fail "the bus did not start Tresk with --secret-service"
[ "$(secret-tool lookup host example.org)" = "ghp_token-1" ] || fail "lookup while unlocked"

# Locked: the lookup brings the password box up and answers after the password.
focus_main >/dev/null
xdotool key ctrl+l
wait_window "Password Check" >/dev/null || fail "Ctrl+L did not lock"
secret-tool lookup host example.org >"$work/lookup.out" 2>&1 &
lookup_pid=$!
answer_password "daily words"
wait "$lookup_pid" || fail "the lookup while locked failed"
[ "$(cat "$work/lookup.out")" = "ghp_token-1" ] || fail "the lookup while locked gave '$(cat "$work/lookup.out")'"

# Another program reads secret-tool's item: the approval window, inert in its first second.
read_item() {
  /usr/bin/python3 - <<'PY'
import secretstorage
bus = secretstorage.dbus_init()
item = next(secretstorage.search_items(bus, {'host': 'example.org'}))
try:
    print(item.get_secret().decode())
except Exception as e:
    print('refused', type(e).__name__)
PY
}
read_item >"$work/read.out" 2>&1 &
read_pid=$!
box=$(wait_window "Tresk - A Program Asks for a Secret") || fail "no approval window for another program's read"
asking() { xdotool search --onlyvisible --name '^Tresk - A Program Asks for a Secret$' 2>/dev/null | grep -qx "$box"; }
xdotool windowactivate --sync "$box" 2>/dev/null || true
xdotool key alt+p                       # at once: must do nothing
# The press has been handled once a later event has: a harmless key the window ignores.
xdotool key shift
asking || fail "a press in the window's first second was taken"
kill -0 "$read_pid" 2>/dev/null || fail "the read finished before the person answered"
for _ in $(seq 60); do
  asking || break
  xdotool windowactivate --sync "$box" 2>/dev/null || true
  xdotool key alt+p 2>/dev/null || true
  sleep 0.1
done
asking && fail "Always for this program was never taken"
wait "$read_pid" || true
[ "$(cat "$work/read.out")" = "ghp_token-1" ] || fail "the allowed read gave '$(cat "$work/read.out")'"

# "Always": no more questions, also after Tresk starts again.
for i in $(seq 20); do
  [ "$(read_item)" = "ghp_token-1" ] || fail "read $i after Always"
done
kill "$tresk_pid"; wait "$tresk_pid" 2>/dev/null || true
secret-tool lookup host example.org >"$work/again.out" 2>&1 &
lookup_pid=$!
answer_password "daily words"
wait "$lookup_pid" || fail "the lookup that started Tresk again failed"
[ "$(cat "$work/again.out")" = "ghp_token-1" ] || fail "after a restart"
tresk_pid=$(pgrep -f -- "$TRESK --secret-service" | head -n1)
for i in $(seq 10); do
  [ "$(read_item)" = "ghp_token-1" ] || fail "read $i after a restart"
done
xdotool search --onlyvisible --name '^Tresk - A Program Asks for a Secret$' >/dev/null 2>&1 &&
  fail "asked again after Always"

if grep -q -e "daily words" -e "ghp_token" "$work/tresk.out" 2>/dev/null; then fail "a secret was printed"; fi
kill "$tresk_pid" 2>/dev/null || true; wait "$tresk_pid" 2>/dev/null || true; tresk_pid=
echo "1 passed, 0 failed"
