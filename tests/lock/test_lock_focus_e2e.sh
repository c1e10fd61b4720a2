#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program on a desktop with a window manager: the person works in another program when
# the idle lock comes. The password box shows without taking the keyboard, so the person's keys
# keep going to that program; once the person comes to the box it takes them, and the right
# password brings the main window back, active.
here=$(dirname "$0")
source "$here/../e2e/xsession.sh"
: "${FOCUS_CLIENT:?path of the test form that holds the focus}"

export XDG_RUNTIME_DIR=$work
setxkbmap us
trap 'kill "${form_pid:-}" 2>/dev/null || true; cleanup' EXIT
start_wm

init_vault "daily words" "recovery words"
"$TRESK_CLI" config LockAfterIdleSeconds 4 >/dev/null || fail "tresk-cli config failed"

active_is() { for _ in $(seq 150); do [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ] && return 0; sleep 0.1; done; return 1; }

start_tresk
answer_password "daily words"
main=$(wait_window "Tresk") || fail "main window did not appear"

# Another program takes the focus (the person goes to work there).
start_form "$FOCUS_CLIENT" "$work/form.out" "the form"

# The idle lock comes while the person is in the form.
box=$(wait_window "Password Check") || fail "no password box after the idle time"
xdotool search --onlyvisible --name '^Tresk$' 2>/dev/null | grep -qx "$main" && fail "the main window stayed on screen"
active_is "$form" || fail "the password box took the focus from the form (active $(xdotool getactivewindow 2>/dev/null), box $box, form $form, main $main)"
# The person goes on typing: the keys reach the form, not Tresk's box.
xdotool type --delay 5 "still mine"
xdotool key Return
for _ in $(seq 100); do grep -q '^ENTER ' "$work/form.out" && break; sleep 0.1; done
line=$(grep '^ENTER ' "$work/form.out" | head -n1) || fail "the form received no Enter: the keys went elsewhere"
read -r _ user _ <<<"$line"
[ "$(printf '%s' "$user" | xxd -r -p)" = "still mine" ] || fail "the form received \"$(printf '%s' "$user" | xxd -r -p)\""
xdotool search --onlyvisible --name '^Password Check$' 2>/dev/null | grep -qx "$box" ||
  fail "the password box was answered by keys meant for the form"
wait_window "Error" >/dev/null 2>&1 && fail "Tresk took the keys for a wrong password"

# The person comes back to Tresk: the box takes the keys, the right password brings the window.
xdotool windowactivate --sync "$box" 2>/dev/null || true
active_is "$box" || fail "the password box did not take the focus when the person came to it"
xdotool key ctrl+a
xdotool type --delay 5 "daily words"
xdotool key Return
main=$(wait_window "Tresk") || fail "main window did not come back"
active_is "$main" || fail "the main window was not activated after the password was typed"
xprop -id "$main" _NET_WM_STATE 2>/dev/null | grep -q HIDDEN && fail "the main window came back minimised"
[ "$(grep -c '^ENTER ' "$work/form.out")" -eq 1 ] || fail "the form received the password"

if grep -q -e "daily words" -e "recovery words" "$work/tresk.out"; then fail "a password was printed"; fi
echo "1 passed, 0 failed"
