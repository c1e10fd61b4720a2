# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the end-to-end tests: a private X server, private session and system buses, a
# temporary HOME, and helpers to drive the real tresk binary as a person would.
set -euo pipefail

: "${TRESK:?path of the tresk binary}"
: "${TRESK_CLI:?path of the tresk-cli binary}"

fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid=
bus_pids=()
wm_pids=()
cleanup() {
  [ -n "${tresk_pid:-}" ] && kill "$tresk_pid" 2>/dev/null || true
  for pid in "${wm_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  for pid in "${bus_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
mkdir -p "$HOME"
# A runtime folder of the test's own: the browser socket of one run never meets another's.
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM

# -noreset: between two starts of the program the server has no client, and a server resetting
# then refuses the next one for a moment.
Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp -noreset 4>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

# Buses of the test's own, with no services to start on demand: nothing else on this machine (a
# desktop's screen saver, another test, dbus-x11 launching a bus for X programs, the
# accessibility bus) reaches the program, and the test can send it the session's and the
# system's signals. A test that needs more (a service folder) sets XSESSION_BUS_EXTRA to those
# lines of bus configuration before sourcing this file.
mkdir -p "$work/bus"
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/bus</listen>
  <auth>EXTERNAL</auth>
  ${XSESSION_BUS_EXTRA:-}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
start_bus() {
  local out
  out=$(dbus-daemon --config-file="$work/bus.conf" --fork --print-address=1 --print-pid=1) ||
    fail "could not start a dbus-daemon"
  bus_pids+=("$(sed -n 2p <<<"$out")")
  export "$1=$(sed -n 1p <<<"$out")"
}
start_bus DBUS_SESSION_BUS_ADDRESS
start_bus DBUS_SYSTEM_BUS_ADDRESS
export XDG_SESSION_ID=e2e

# start_wm: openbox on the display, once it manages the screen; cleanup ends it.
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
start_wm() {
  local pid
  # Under heavy load openbox sometimes ends at once; another try then works.
  for _ in 1 2 3; do
    openbox --sm-disable >/dev/null 2>&1 &
    pid=$!
    wm_pids+=("$pid")
    for _ in $(seq 200); do wm_ready && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    wm_ready && return 0
  done
  fail "openbox did not start"
}

# start_form PROGRAM OUT WHAT: a test form that writes "SHOWN <window>" and then "ACTIVE" to OUT,
# once it has the focus; its pid in form_pid, its window in form. WHAT names it in failures.
start_form() {
  QT_QPA_PLATFORM=xcb "$1" >"$2" 2>/dev/null &
  form_pid=$!
  for _ in $(seq 200); do grep -q '^SHOWN ' "$2" && break; sleep 0.1; done
  form=$(awk '/^SHOWN /{print $2; exit}' "$2")
  [ -n "$form" ] || fail "$3 did not start"
  # A window manager still starting may map a new window without giving it the focus: ask.
  for i in $(seq 200); do
    grep -q '^ACTIVE ' "$2" && break
    [ $((i % 10)) -eq 0 ] && xdotool windowactivate "$form" 2>/dev/null
    sleep 0.1
  done
  grep -q '^ACTIVE ' "$2" || fail "$3 never got the focus"
}

# init_vault PROGRAM_PASSWORD RECOVERY_PASSWORD: a vault with the cheapest key derivation.
init_vault() {
  printf '%s\n%s\n' "$1" "$2" | "$TRESK_CLI" init --kdf-ops 1 --kdf-mem 8192 >/dev/null
}

# wait_window NAME: the id of the visible window whose title is NAME exactly (patient: on a
# machine under load the program's start alone can take many seconds).
wait_window() {
  local id
  for _ in $(seq 400); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1) || true
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

# focus_main: the id of the main window, once it has the keyboard focus.
focus_main() {
  local id
  id=$(wait_window "Tresk") || fail "main window did not appear"
  for _ in $(seq 100); do
    xdotool windowactivate --sync "$id" 2>/dev/null || xdotool windowfocus --sync "$id" 2>/dev/null || true
    [ "$(xdotool getwindowfocus 2>/dev/null)" = "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  fail "the main window did not take the focus"
}

start_tresk() {
  "$TRESK" >"$work/tresk.out" 2>&1 &
  tresk_pid=$!
}

# answer_password TEXT: types TEXT into the "Password Check" box over its default text, then waits
# for that box to close (the next prompt is a new box).
answer_password() {
  local box
  box=$(wait_window "Password Check") || fail "no password box"
  xdotool windowfocus --sync "$box" 2>/dev/null || true
  xdotool key ctrl+a
  xdotool type --delay 5 "$1"
  xdotool key Return
  for _ in $(seq 100); do
    xdotool search --onlyvisible --name '^Password Check$' 2>/dev/null | grep -qx "$box" || return 0
    sleep 0.1
  done
  fail "the password box did not take the answer"
}
