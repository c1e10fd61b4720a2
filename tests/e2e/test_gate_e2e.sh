#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program behind its real password box: a wrong answer, then the right one, opens the
# main window; the recovery password opens the sheet instead.
here=$(dirname "$0")
source "$here/xsession.sh"

init_vault "daily words" "recovery words"

start_tresk
answer_password "wrong"
answer_password "daily words"
wait_window "Tresk" >/dev/null || fail "main window did not appear"
xdotool search --onlyvisible --name '^Secret Passwords:$' >/dev/null 2>&1 && fail "sheet shown for the program password"
kill "$tresk_pid"; wait "$tresk_pid" 2>/dev/null || true; tresk_pid=

start_tresk
answer_password "recovery words"
wait_window "Secret Passwords:" >/dev/null || fail "recovery sheet did not appear"
kill "$tresk_pid"; wait "$tresk_pid" 2>/dev/null || true; tresk_pid=

# Three wrong answers: the message, then the program ends with a failure status.
start_tresk
for a in one two three; do answer_password "$a"; done
box=$(wait_window "Error") || fail "no failed-login message"
xdotool windowfocus --sync "$box" 2>/dev/null || true
xdotool key Return 2>/dev/null || true
status=0; wait "$tresk_pid" || status=$?; tresk_pid=
[ "$status" -ne 0 ] || fail "a failed login ended with status 0"

# Nothing secret reached the terminal.
if grep -q -e "daily words" -e "recovery words" "$work/tresk.out"; then fail "a password was printed"; fi
echo "1 passed, 0 failed"
