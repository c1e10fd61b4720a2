#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program on a desktop with a window manager: the user comes from a login form to Tresk,
# presses Ctrl+V, and the form receives the account name, Tab, the password and Enter. From a
# second form opened later, Ctrl+V types into that one. With the forms gone, Ctrl+V says there is
# nowhere to type. With AutoTypeShowAfter, Tresk comes back after typing.
here=$(dirname "$0")
source "$here/../e2e/xsession.sh"
: "${AUTOTYPE_TARGET:?path of the login form}"

# xsession.sh gave the test its private buses; openbox wants a runtime folder of its own too.
export XDG_RUNTIME_DIR=$work
setxkbmap us
trap 'kill "${target_pid:-}" "${second_pid:-}" 2>/dev/null || true; cleanup' EXIT
start_wm

init_vault "daily words" "recovery words"
password='ünïcødé ✓ 密码 p@ss'
printf 'ID,DomainName,EMail,AccountName,Password,MoreInformation\n1,site.example,alice@mail.example,alice,"%s",notes\n' \
  "$password" >"$work/records.csv"
printf '%s\n' "daily words" | "$TRESK_CLI" import --format csv "$work/records.csv" >/dev/null || fail "import failed"

# to_tresk: the user switches to the main window; done once the window manager calls it the
# active one and the keyboard goes to it (Ctrl+V before that would reach the window before).
to_tresk() {
  for i in $(seq 150); do
    [ "$(xdotool getactivewindow 2>/dev/null)" = "$main" ] && [ "$(xdotool getwindowfocus 2>/dev/null)" = "$main" ] &&
      return 0
    [ $((i % 10)) -eq 1 ] && xdotool windowactivate "$main" 2>/dev/null
    sleep 0.1
  done
  fail "the main window did not get the focus"
}
# expect_login OUT: the form writing to OUT received exactly one Enter, after alice and the password.
expect_login() {
  for _ in $(seq 100); do grep -q '^ENTER ' "$1" && break; sleep 0.1; done
  line=$(grep '^ENTER ' "$1" | head -n1) || fail "the login form of $(basename "$1") received no Enter"
  read -r _ user pass <<<"$line"
  [ "$(printf '%s' "$user" | xxd -r -p)" = "alice" ] || fail "account name arrived as \"$(printf '%s' "$user" | xxd -r -p)\""
  [ "$(printf '%s' "$pass" | xxd -r -p)" = "$password" ] || fail "password arrived as \"$(printf '%s' "$pass" | xxd -r -p)\""
  [ "$(grep -c '^ENTER ' "$1")" -eq 1 ] || fail "the login form received more than one Enter"
}

# The login form has the focus when Tresk starts.
start_form "$AUTOTYPE_TARGET" "$work/target.out" "the login form"
target_pid=$form_pid
start_tresk
answer_password "daily words"
main=$(wait_window "Tresk") || fail "main window did not appear"
to_tresk
xdotool key ctrl+v
expect_login "$work/target.out"
# AutoTypeShowAfter is false by default: Tresk stays out of the way.
xdotool search --onlyvisible --name '^Tresk$' 2>/dev/null | grep -qx "$main" && fail "Tresk showed itself again"

# Another form opened since, and from there back to Tresk: that form is where the user came from.
start_form "$AUTOTYPE_TARGET" "$work/second.out" "the login form"
second_pid=$form_pid
to_tresk
xdotool key ctrl+v
expect_login "$work/second.out"
[ "$(grep -c '^ENTER ' "$work/target.out")" -eq 1 ] || fail "the first form, not the one the user came from, was typed into"

# The forms are closed: back in Tresk, Ctrl+V has nowhere to type and says so, also when it comes
# before the X server has noticed that they are gone (nothing here waits for their windows).
kill "$target_pid" "$second_pid"; wait "$target_pid" "$second_pid" 2>/dev/null || true; target_pid= second_pid=
to_tresk
xdotool key ctrl+v
wait_window "Auto-Type" >/dev/null || fail "no message when there was no window to type into"

# AutoTypeShowAfter: Tresk comes back once it has typed.
kill "$tresk_pid"; wait "$tresk_pid" 2>/dev/null || true; tresk_pid=
cp "$work/tresk.out" "$work/tresk-first.out"
"$TRESK_CLI" config AutoTypeShowAfter true >/dev/null || fail "tresk-cli config failed"
start_tresk
answer_password "daily words"
main=$(wait_window "Tresk") || fail "main window did not appear again"
start_form "$AUTOTYPE_TARGET" "$work/third.out" "the login form"
target_pid=$form_pid
to_tresk
xdotool key ctrl+v
expect_login "$work/third.out"
shown() { xdotool search --onlyvisible --name '^Tresk$' 2>/dev/null | grep -qx "$main"; }
for _ in $(seq 100); do shown && break; sleep 0.1; done
shown || fail "Tresk did not come back after typing"

# A lock while auto-type waits in a delay stops it: the unlocked window's Ctrl+V then starts a
# new one (Tresk steps aside at once) instead of finding the old one still under way.
kill "$tresk_pid"; wait "$tresk_pid" 2>/dev/null || true; tresk_pid=
cp "$work/tresk.out" "$work/tresk-second.out"
"$TRESK_CLI" config AutoTypeShowAfter false >/dev/null || fail "tresk-cli config failed"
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
# Minimised by the auto-type, it comes back as a normal window.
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
[ "$(grep -c '^ENTER ' "$work/third.out")" = 1 ] || fail "the form received a record after a lock"


if grep -q -e "daily words" -e "p@ss" -e "alice" "$work/tresk-first.out" "$work/tresk-second.out" "$work/tresk.out"; then fail "a secret was printed"; fi
echo "1 passed, 0 failed"
