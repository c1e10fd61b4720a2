#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program as an SSH agent: a record's key served while unlocked, gone at the lock, a
# client started while locked completing after the password box, the confirmation window
# answered with real key presses (ignored in its first second), nothing left after kill -9, and
# Tresk started by a client on its socket (socket activation).
here=$(dirname "$0")
source "$here/xsession.sh"
for tool in ssh-add ssh-keygen; do
  command -v "$tool" >/dev/null || { echo "SKIP   : $tool is not installed"; exit 77; }
done

init_vault "daily words" "recovery words"
printf '%s\n%s\n' "daily words" "pw" |
  "$TRESK_CLI" add --domain git.example --email / --account ana --notes / --password - >/dev/null
keys=$work/keys
mkdir -m 700 "$keys"
ssh-keygen -q -t ed25519 -N '' -C "record key" -f "$keys/id_ed25519"
printf '%s\n' "daily words" | "$TRESK_CLI" ssh add 1 --key "$keys/id_ed25519" >/dev/null 2>&1
rm "$keys/id_ed25519" # only the vault has the private key now
ssh-keygen -q -t ed25519 -N '' -C "confirmed key" -f "$keys/confirmed"

eval "$("$TRESK_CLI" ssh-agent env)" >/dev/null
[ "$SSH_AUTH_SOCK" = "$XDG_RUNTIME_DIR/tresk/ssh-agent.sock" ] || fail "ssh-agent env named $SSH_AUTH_SOCK"
echo "signed data" >"$work/data"
sign() { ssh-keygen -q -Y sign -n file -f "$1" "$work/data" </dev/null 2>"$work/sign.err"; }
listed() { ssh-add -L 2>/dev/null || true; }
pub=$(cut -d' ' -f2 "$keys/id_ed25519.pub")

start_wm
start_tresk
answer_password "daily words"
focus_main >/dev/null
for _ in $(seq 100); do listed | grep -q "$pub" && break; sleep 0.1; done
listed | grep -q "$pub" || fail "the unlocked Tresk does not serve the record's key"
[ "$(stat -c %a "$SSH_AUTH_SOCK")" = 600 ] || fail "the socket is not 0600"
rm -f "$work/data.sig"
sign "$keys/id_ed25519.pub" || fail "no signature while unlocked"

# A key the command line gives a record while Tresk runs is served from the next request on.
printf '%s\n%s\n' "daily words" "pw2" |
  "$TRESK_CLI" add --domain other.example --email / --account bo --notes / --password - >/dev/null
ssh-keygen -q -t ecdsa -N '' -C "added while running" -f "$keys/id_ecdsa"
printf '%s\n' "daily words" | "$TRESK_CLI" ssh add 2 --key "$keys/id_ecdsa" >/dev/null 2>&1
listed | grep -q "$(cut -d' ' -f2 "$keys/id_ecdsa.pub")" || fail "a key added while Tresk runs is not served"

# --- the lock -----------------------------------------------------------------------------------
xdotool key ctrl+l
wait_window "Password Check" >/dev/null || fail "no password box after Ctrl+L"
out=$(ssh-add -l 2>&1 || true)
[ "$out" = "The agent has no identities." ] || fail "after the lock ssh-add -l says: $out"

# A signature asked for while locked waits for the password, then completes.
rm -f "$work/data.sig"
sign "$keys/id_ed25519.pub" &
signer=$!
sleep 0.5
kill -0 "$signer" 2>/dev/null || fail "the client did not wait for the unlock"
answer_password "daily words"
wait "$signer" || fail "the client waiting through the lock got no signature"
[ -s "$work/data.sig" ] || fail "no signature file after the unlock"

# ssh-add -x locks Tresk itself; ssh-add -X brings the password box up and succeeds after it.
askpass=$work/askpass
printf '#!/bin/sh\necho "not the program password"\n' >"$askpass"
chmod 700 "$askpass"
focus_main >/dev/null
SSH_ASKPASS=$askpass SSH_ASKPASS_REQUIRE=force ssh-add -x >/dev/null 2>&1 || fail "ssh-add -x failed"
wait_window "Password Check" >/dev/null || fail "ssh-add -x did not lock Tresk"
SSH_ASKPASS=$askpass SSH_ASKPASS_REQUIRE=force ssh-add -X >/dev/null 2>&1 &
unlocker=$!
answer_password "daily words"
wait "$unlocker" || fail "ssh-add -X did not succeed after the password box"
listed | grep -q "$pub" || fail "no keys after ssh-add -X"

# --- the confirmation ---------------------------------------------------------------------------
ssh-add -c "$keys/confirmed" 2>/dev/null || fail "ssh-add -c refused"
# confirm_window: the window that asks, once it has the keyboard.
confirm_window() {
  local id
  id=$(wait_window "Tresk - Use an SSH Key") || fail "no confirmation window"
  for _ in $(seq 50); do
    xdotool windowactivate --sync "$id" 2>/dev/null || xdotool windowfocus --sync "$id" 2>/dev/null || true
    [ "$(xdotool getwindowfocus 2>/dev/null)" = "$id" ] && break
    sleep 0.05
  done
  echo "$id"
}
# Allow pressed at once does nothing; pressed again after the first second it allows.
rm -f "$work/data.sig"
sign "$keys/confirmed.pub" &
signer=$!
win=$(confirm_window)
xdotool key --window "$win" alt+a
sleep 0.2
xdotool search --onlyvisible --name '^Tresk - Use an SSH Key$' | grep -qx "$win" || fail "Allow in the first second was taken"
kill -0 "$signer" 2>/dev/null || fail "the signature was given before the person allowed it"
sleep 1
xdotool key --window "$win" alt+a
wait "$signer" || fail "Allow after the first second gave no signature"
# Deny refuses.
sign "$keys/confirmed.pub" &
signer=$!
win=$(confirm_window)
sleep 1.1
xdotool key --window "$win" alt+d
if wait "$signer" 2>/dev/null; then fail "a denied use still signed"; fi

# --- kill -9 ------------------------------------------------------------------------------------
kill -9 "$tresk_pid"; wait "$tresk_pid" 2>/dev/null || true; tresk_pid=
out=$(ssh-add -l 2>&1 || true)
grep -q "Could not open a connection\|Error connecting" <<<"$out" || fail "after kill -9 an agent still answers: $out"
if [ -n "$(ls -A "$HOME/.ssh" 2>/dev/null)" ]; then fail "a key was left in ~/.ssh"; fi

# --- started by its socket, as systemd's socket unit does ------------------------------------------
if command -v systemd-socket-activate >/dev/null; then
  rm -f "$SSH_AUTH_SOCK"
  # It passes on only the environment it is told to, as systemd passes its user manager's.
  env_args=()
  for name in DISPLAY HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS \
    DBUS_SYSTEM_BUS_ADDRESS XDG_SESSION_ID; do
    env_args+=(-E "$name")
  done
  systemd-socket-activate "${env_args[@]}" -l "$SSH_AUTH_SOCK" "$TRESK" >"$work/tresk.out" 2>&1 &
  tresk_pid=$! # it becomes tresk at the first connection
  for _ in $(seq 100); do [ -S "$SSH_AUTH_SOCK" ] && break; sleep 0.1; done
  ssh-add -L >"$work/listed" 2>&1 &
  lister=$!
  answer_password "daily words"
  wait "$lister" || fail "the client that started Tresk got no answer: $(cat "$work/listed")"
  grep -q "$pub" "$work/listed" || fail "Tresk started by its socket did not serve the key"
  grep -q "cannot use Tresk's keys" "$work/tresk.out" && fail "Tresk did not take the socket over: $(cat "$work/tresk.out")"
fi
echo "1 passed, 0 failed"
