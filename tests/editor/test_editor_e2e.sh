#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program, driven from the keyboard: add a record and save it, quit, start again and
# find it there; then delete it from the window and see that it is gone.
here=$(dirname "$0")
source "$here/../e2e/xsession.sh"

init_vault "daily words" "recovery words"

# The titles of the visible windows, for failure messages.
windows() { for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do xdotool getwindowname "$w"; done | paste -sd, -; }
keys() { xdotool key --delay 30 "$@"; }
# press_in WINDOW KEY: a key typed into a box that has just opened, until the box closes (a box
# opened from inside a key press can miss the first key that reaches it).
press_in() {
  for _ in 1 2 3 4 5; do
    xdotool windowfocus --sync "$1" 2>/dev/null || return 0
    xdotool key "$2"
    sleep 0.5
    xdotool search --onlyvisible --name . 2>/dev/null | grep -qx "$1" || return 0
  done
  fail "the box $1 did not take the key $2"
}
list_records() { printf '%s\n' "daily words" | "$TRESK_CLI" list; }

start_tresk
answer_password "daily words"
focus_main >/dev/null
keys Tab Tab Tab Tab Tab space   # from Domain Name to "Add New"
for text in "e2e.example" "e2e@mail.example" "e2e-user" "e2e pass" "typed by the e2e test"; do
  xdotool type --delay 5 "$text"
  keys Tab                      # the notes box hands Tab on, to "Update"
done
keys space
keys Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab space   # from Domain Name to "Exit"
status=0; wait "$tresk_pid" || status=$?; tresk_pid=
[ "$status" -eq 0 ] || fail "Exit ended with status $status"

listed=$(list_records) || fail "tresk-cli list failed"
printf '%s\n' "$listed" | grep -q $'\te2e.example\te2e@mail.example\te2e-user' || fail "record not saved: $listed"

# Start again: the window finds the record; deleting it proves it was the current one.
start_tresk
answer_password "daily words"
focus_main >/dev/null
keys Tab Tab Tab Tab Tab Tab Tab space   # from Domain Name to "Delete"
box=$(wait_window "Message") || fail "no delete question"
press_in "$box" Return                   # Yes, the default button
done_box=$(wait_window "Deleted") || fail "no \"Deleted\" box; windows: $(windows)"
press_in "$done_box" Return
[ -z "$(list_records)" ] || fail "record still there after Delete"
kill "$tresk_pid"; wait "$tresk_pid" 2>/dev/null || true; tresk_pid=

if grep -q -e "daily words" -e "e2e pass" "$work/tresk.out"; then fail "a secret was printed"; fi
echo "1 passed, 0 failed"
