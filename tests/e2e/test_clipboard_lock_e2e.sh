#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real X11 clipboard, read from outside with xclip: tresk-cli clip and the main window's
# copies are marked secret and cleared only while they are still Tresk's; the real program
# locks on Ctrl+L, on the session bus's screen saver signal, on the system bus's suspend signal
# and after the idle time, and the program password brings it back.
here=$(dirname "$0")
source "$here/xsession.sh"
command -v xclip >/dev/null || fail "xclip is needed"
command -v gdbus >/dev/null || fail "gdbus is needed"

init_vault "daily words" "recovery words"
printf '%s\n%s\n' "daily words" "DomainName,EMail,AccountName,Password,MoreInformation
solo.example,solo@mail.example,solo-user,solo-pass,one
shared.example,a@mail.example,user-a,pass-a,two
shared.example,b@mail.example,user-b,pass-b,three" | "$TRESK_CLI" import --format csv - >/dev/null

clip_text() { xclip -o -selection clipboard 2>/dev/null || true; }
clip_targets() { xclip -o -selection clipboard -t TARGETS 2>/dev/null || true; }
# wait_clip TEXT: until the clipboard holds TEXT (empty: until it is empty).
wait_clip() {
  for _ in $(seq 150); do [ "$(clip_text)" = "$1" ] && return 0; sleep 0.1; done
  fail "the clipboard holds \"$(clip_text)\", not \"$1\""
}
check_secret() {
  clip_targets | grep -qx 'x-kde-passwordManagerHint' || fail "the copy is not marked: $(clip_targets | paste -sd' ')"
  [ "$(xclip -o -selection clipboard -t x-kde-passwordManagerHint 2>/dev/null)" = secret ] || fail "the mark is not \"secret\""
}
# wait_exit PID: sets exit_status once the process has ended (bounded).
wait_exit() {
  for _ in $(seq 150); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$1" 2>/dev/null && fail "process $1 did not end"
  exit_status=0; wait "$1" || exit_status=$?
}

# --- tresk-cli clip ---------------------------------------------------------------------------
# A time-out long enough that a loaded machine still sees the copy before it goes.
printf '%s\n' "daily words" | "$TRESK_CLI" clip --field DomainName SOLO.example --timeout 4 >"$work/clip.out" 2>&1 &
clip_pid=$!
wait_clip "solo-pass"
check_secret
wait_exit $clip_pid; [ "$exit_status" = 0 ] || fail "clip failed: $(cat "$work/clip.out")"
[ -z "$(clip_text)" ] || fail "clip left the clipboard holding \"$(clip_text)\""

printf '%s\n' "daily words" | "$TRESK_CLI" clip --id 3 --copy AccountName --timeout 60 >/dev/null 2>&1 &
clip_pid=$!
wait_clip "user-b"
printf 'next' | xclip -i -selection clipboard
wait_exit $clip_pid; [ "$exit_status" = 0 ] || fail "clip --id failed"

status=0
printf '%s\n' "daily words" | "$TRESK_CLI" clip --field DomainName shared.example >/dev/null 2>"$work/err" || status=$?
[ "$status" = 1 ] || fail "several matches ended with status $status"
grep -q "IDs 2, 3" "$work/err" || fail "several matches: $(cat "$work/err")"
status=0
printf '%s\n' "daily words" | "$TRESK_CLI" clip --field DomainName none.example >/dev/null 2>"$work/err" || status=$?
[ "$status" = 1 ] || fail "no match ended with status $status"

# Something the person copied meanwhile stays, and clip ends at once.
printf '%s\n' "daily words" | "$TRESK_CLI" clip --field DomainName solo.example --timeout 60 >/dev/null 2>&1 &
clip_pid=$!
wait_clip "solo-pass"
printf 'my own words' | xclip -i -selection clipboard
wait_exit $clip_pid; [ "$exit_status" = 0 ] || fail "clip did not end well after another copy"
[ "$(clip_text)" = "my own words" ] || fail "clip cleared someone else's copy"

# Without a display it says so and copies nothing.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$TRESK_CLI" clip --id 1 </dev/null >/dev/null 2>"$work/err" || status=$?
[ "$status" = 1 ] || fail "clip without a display ended with status $status"
grep -q "no display" "$work/err" || fail "clip without a display said: $(cat "$work/err")"

# Without --timeout, ClipboardClearSeconds is the time-out.
"$TRESK_CLI" config ClipboardClearSeconds 3
printf '%s\n' "daily words" | "$TRESK_CLI" clip --field DomainName solo.example >"$work/clip.out" 2>&1 &
clip_pid=$!
wait_clip "solo-pass"
wait_exit $clip_pid; [ "$exit_status" = 0 ] || fail "clip failed: $(cat "$work/clip.out")"
grep -q "clearing it in 3 seconds\." "$work/clip.out" || fail "clip's time-out: $(cat "$work/clip.out")"
[ -z "$(clip_text)" ] || fail "clip left the clipboard holding \"$(clip_text)\""

# --- the main window ----------------------------------------------------------------------------
# Short enough to wait for, long enough that a loaded machine reads each copy before it goes.
"$TRESK_CLI" config ClipboardClearSeconds 3
# locked: the password box is up and the main window is not.
wait_locked() {
  wait_window "Password Check" >/dev/null || fail "no password box after $1"
  xdotool search --onlyvisible --name '^Tresk$' >/dev/null 2>&1 && fail "the main window stayed after $1"
  return 0
}

start_tresk
answer_password "daily words"
focus_main >/dev/null
xdotool key ctrl+c
wait_clip "solo-pass"
check_secret
wait_clip ""                               # cleared after the clear time
xdotool key ctrl+b
wait_clip "solo-user"
xdotool key ctrl+u
wait_clip "solo.example"
xdotool key ctrl+e
wait_clip "solo@mail.example"

xdotool key ctrl+l
wait_locked "Ctrl+L"
[ -z "$(clip_text)" ] || fail "the lock left \"$(clip_text)\" on the clipboard"
answer_password "daily words"
focus_main >/dev/null

# What the person copied after Tresk's copy stays through a lock.
xdotool key ctrl+c
wait_clip "solo-pass"
printf 'my own words' | xclip -i -selection clipboard
gdbus emit --session --object-path /org/freedesktop/ScreenSaver \
  --signal org.freedesktop.ScreenSaver.ActiveChanged true >/dev/null
wait_locked "the screen saver"
[ "$(clip_text)" = "my own words" ] || fail "the lock cleared someone else's copy: \"$(clip_text)\""
answer_password "daily words"
focus_main >/dev/null

gdbus emit --system --object-path /org/freedesktop/login1 \
  --signal org.freedesktop.login1.Manager.PrepareForSleep true >/dev/null
wait_locked "a suspend"
answer_password "daily words"
focus_main >/dev/null
kill "$tresk_pid"; wait "$tresk_pid" 2>/dev/null || true; tresk_pid=

# Idle time: two seconds without input lock.
"$TRESK_CLI" config LockAfterIdleSeconds 2
start_tresk
answer_password "daily words"
wait_window "Tresk" >/dev/null || fail "main window did not appear"
wait_locked "the idle time"
answer_password "daily words"
wait_window "Tresk" >/dev/null || fail "main window did not come back"
kill "$tresk_pid"; wait "$tresk_pid" 2>/dev/null || true; tresk_pid=

if grep -q -e "daily words" -e "solo-pass" "$work/tresk.out"; then fail "a secret was printed"; fi

# The recovery sheet at start, then Ctrl+L in it: the program password opens a main window.
start_tresk
answer_password "recovery words"
sheet=$(wait_window "Secret Passwords:") || fail "recovery sheet did not appear"
for _ in $(seq 100); do
  xdotool windowactivate --sync "$sheet" 2>/dev/null || xdotool windowfocus --sync "$sheet" 2>/dev/null || true
  [ "$(xdotool getwindowfocus 2>/dev/null)" = "$sheet" ] && break
  sleep 0.1
done
xdotool key ctrl+l
wait_window "Password Check" >/dev/null || fail "no password box after Ctrl+L in the sheet"
xdotool search --onlyvisible --name '^Secret Passwords:$' >/dev/null 2>&1 && fail "the sheet stayed after the lock"
answer_password "daily words"
wait_window "Tresk" >/dev/null || fail "no main window after the sheet's lock"
kill "$tresk_pid"; wait "$tresk_pid" 2>/dev/null || true; tresk_pid=

# Without any bus: Ctrl+L still locks, and all that is said is one line on standard error.
"$TRESK_CLI" config LockAfterIdleSeconds 0
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-such-bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-such-bus" \
  start_tresk
answer_password "daily words"
focus_main >/dev/null
xdotool key ctrl+l
wait_locked "Ctrl+L without buses"
answer_password "daily words"
wait_window "Tresk" >/dev/null || fail "main window did not come back"
kill "$tresk_pid"; wait "$tresk_pid" 2>/dev/null || true; tresk_pid=
[ "$(grep -c '^tresk:' "$work/tresk.out")" = 1 ] || fail "without buses Tresk said: $(cat "$work/tresk.out")"
grep -q 'no session bus' "$work/tresk.out" || fail "the missing bus was not named: $(cat "$work/tresk.out")"

# Without a session id and without logind, logind's missing answer joins the same one line.
XDG_SESSION_ID= start_tresk
answer_password "daily words"
wait_window "Tresk" >/dev/null || fail "main window did not appear"
for _ in $(seq 150); do grep -q 'no login session' "$work/tresk.out" && break; sleep 0.1; done
kill "$tresk_pid"; wait "$tresk_pid" 2>/dev/null || true; tresk_pid=
grep -q 'no login session' "$work/tresk.out" || fail "the missing login session was not named: $(cat "$work/tresk.out")"
[ "$(grep -c '^tresk:' "$work/tresk.out")" = 1 ] || fail "without logind Tresk said: $(cat "$work/tresk.out")"
echo "1 passed, 0 failed"
