#!/usr/bin/env bash
# The real program on a desktop with a window manager: the user comes from a login form to Tresk,
# presses Ctrl+V, and the form receives the account name, Tab, the password and Enter. With the
# form gone, Ctrl+V says there is nowhere to type.
here=$(dirname "$0")
source "$here/../e2e/xsession.sh"
: "${AUTOTYPE_TARGET:?path of the login form}"

# xsession.sh gave the test its private buses; openbox wants a runtime folder of its own too.
export XDG_RUNTIME_DIR=$work
setxkbmap us
trap 'kill "${target_pid:-}" "${wm_pid:-}" 2>/dev/null || true; cleanup' EXIT
# Under heavy load openbox sometimes ends at once; another try then works.
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
for _ in 1 2 3; do
  openbox --sm-disable 2>/dev/null &
  wm_pid=$!
  for _ in $(seq 200); do wm_ready && break; kill -0 "$wm_pid" 2>/dev/null || break; sleep 0.1; done
  wm_ready && break
done
wm_ready || fail "openbox did not start"

init_vault "daily words" "recovery words"
password='ünïcødé ✓ 密码 p@ss'
printf 'ID,DomainName,EMail,AccountName,Password,MoreInformation\n1,site.example,alice@mail.example,alice,"%s",notes\n' \
  "$password" >"$work/records.csv"
printf '%s\n' "daily words" | "$TRESK_CLI" import --format csv "$work/records.csv" >/dev/null || fail "import failed"

# The login form has the focus when Tresk starts.
QT_QPA_PLATFORM=xcb "$AUTOTYPE_TARGET" >"$work/target.out" 2>/dev/null &
target_pid=$!
for _ in $(seq 200); do grep -q '^SHOWN ' "$work/target.out" && break; sleep 0.1; done
form=$(awk '/^SHOWN /{print $2; exit}' "$work/target.out")
[ -n "$form" ] || fail "the login form did not start"
# A window manager still starting may map a new window without giving it the focus: ask.
for i in $(seq 200); do
  grep -q '^ACTIVE ' "$work/target.out" && break
  [ $((i % 10)) -eq 0 ] && xdotool windowactivate "$form" 2>/dev/null
  sleep 0.1
done
grep -q '^ACTIVE ' "$work/target.out" || fail "the login form never got the focus"

start_tresk
answer_password "daily words"
main=$(wait_window "Tresk") || fail "main window did not appear"
for _ in $(seq 100); do [ "$(xdotool getactivewindow 2>/dev/null)" = "$main" ] && break; sleep 0.1; done
xdotool key ctrl+v

for _ in $(seq 100); do grep -q '^ENTER ' "$work/target.out" && break; sleep 0.1; done
line=$(grep '^ENTER ' "$work/target.out" | head -n1) || fail "the login form received no Enter"
read -r _ user pass <<<"$line"
[ "$(printf '%s' "$user" | xxd -r -p)" = "alice" ] || fail "account name arrived as \"$(printf '%s' "$user" | xxd -r -p)\""
[ "$(printf '%s' "$pass" | xxd -r -p)" = "$password" ] || fail "password arrived as \"$(printf '%s' "$pass" | xxd -r -p)\""
# AutoTypeShowAfter is false by default: Tresk stays out of the way.
xdotool search --onlyvisible --name '^Tresk$' 2>/dev/null | grep -qx "$main" && fail "Tresk showed itself again"

# A lock while auto-type waits in a delay stops it: the unlocked window's Ctrl+V then starts a
# new one (Tresk steps aside at once) instead of finding the old one still under way.
kill "$tresk_pid"; wait "$tresk_pid" 2>/dev/null || true; tresk_pid=
"$TRESK_CLI" config AutoTypeSequence '{DELAY 10000}{DELAY 10000}{USERNAME}{TAB}{PASSWORD}{ENTER}'
xdotool windowactivate "$form" 2>/dev/null || true
start_tresk
answer_password "daily words"
main=$(wait_window "Tresk") || fail "main window did not appear"
active_is() { for _ in $(seq 150); do [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ] && return 0; sleep 0.1; done; return 1; }
# activate WINDOW: asks now and then until it has the focus (it may still be minimized).
activate() {
  for i in $(seq 150); do
    [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ] && return 0
    [ $((i % 10)) -eq 1 ] && xdotool windowactivate "$1" 2>/dev/null
    sleep 0.1
  done
  return 1
}
active_is "$main" || fail "the main window did not get the focus"
xdotool key ctrl+v
active_is "$form" || fail "auto-type did not go back to the form"
gdbus emit --session --object-path /org/freedesktop/ScreenSaver \
  --signal org.freedesktop.ScreenSaver.ActiveChanged true >/dev/null
answer_password "daily words"
# Minimized by the auto-type, it comes back minimized: the person brings it up.
activate "$main" || fail "the main window did not come back after the lock"
xdotool key ctrl+v
for _ in $(seq 150); do xdotool search --onlyvisible --name '^Tresk$' 2>/dev/null | grep -qx "$main" || break; sleep 0.1; done
xdotool search --onlyvisible --name '^Tresk$' 2>/dev/null | grep -qx "$main" &&
  fail "Ctrl+V after the lock found the auto-type from before it still running"
# Lock again, to stop that one too, and come back.
active_is "$form" || fail "auto-type did not go back to the form"
gdbus emit --session --object-path /org/freedesktop/ScreenSaver \
  --signal org.freedesktop.ScreenSaver.ActiveChanged true >/dev/null
answer_password "daily words"
activate "$main" || fail "the main window did not come back after the second lock"
[ "$(grep -c '^ENTER ' "$work/target.out")" = 1 ] || fail "the form received a record after a lock"

# The form is closed: back in Tresk, Ctrl+V has nowhere to type and says so.
kill "$target_pid"; wait "$target_pid" 2>/dev/null || true; target_pid=
xdotool windowactivate --sync "$main" 2>/dev/null || true
for _ in $(seq 100); do [ "$(xdotool getactivewindow 2>/dev/null)" = "$main" ] && break; sleep 0.1; done
xdotool key ctrl+v
wait_window "Auto-Type" >/dev/null || fail "no message when there was no window to type into"

if grep -q -e "daily words" -e "p@ss" -e "alice" "$work/tresk.out"; then fail "a secret was printed"; fi
echo "1 passed, 0 failed"
