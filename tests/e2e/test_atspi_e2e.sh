#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program as a screen reader sees it: over AT-SPI, on a private D-Bus session bus, the
# main window's tree lists every control by its name and role.
here=$(dirname "$0")
source "$here/xsession.sh"

# A session bus with the system's services in place of xsession.sh's bare one: it starts the
# accessibility bus (at-spi-bus-launcher) on demand.
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
dbus-daemon --session --nofork --nopidfile --print-address=5 5>"$work/atspi-bus" &
bus_pid=$!
for _ in $(seq 100); do [ -s "$work/atspi-bus" ] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/atspi-bus")
[ -n "$DBUS_SESSION_BUS_ADDRESS" ] || fail "the private session bus did not start"
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
# The bus and what it started (the accessibility bus launcher, its own bus, the registry), by id.
descendants() { local c; for c in $(pgrep -P "$1" 2>/dev/null); do descendants "$c"; echo "$c"; done; }
stop_bus() { kill $(descendants "$bus_pid") "$bus_pid" 2>/dev/null || true; }
trap 'stop_bus; cleanup' EXIT

init_vault "daily words" "recovery words"
start_tresk
answer_password "daily words"
wait_window "Tresk" >/dev/null || fail "the main window did not appear"

# The tree, read again until it holds the window's controls (the bridge registers them as it goes).
tree=
for _ in $(seq 150); do
  tree=$(/usr/bin/python3 "$here/atspi_tree.py" tresk Tresk 2>"$work/atspi.err") && grep -q 'Exit' <<<"$tree" && break
  sleep 0.2
done
[ -n "$tree" ] || fail "the main window is not on the accessibility bus: $(cat "$work/atspi.err")"

# role|name|states that must be there (a role matches the start of the line, after the indent).
while IFS='|' read -r role name states; do
  line=$(grep -m1 -P "^ *\Q$role\E\t\Q$name\E\t" <<<"$tree" || true)
  [ -n "$line" ] || fail "no \"$role\" named \"$name\" in the tree:"$'\n'"$tree"
  for s in ${states//,/ }; do
    grep -q "$s" <<<"$(cut -f3 <<<"$line")" || fail "\"$name\" is not $s: $line"
  done
done <<'EXPECTED'
frame|Tresk|
label|About|
filler|Search Through Database|
push button|First|
push button|Previous|
push button|Next|
push button|Last|
label|Record Number|
panel|Descriptions:|
text|Domain Name|focusable,read-only
text|E-Mail|focusable,read-only
text|Account Name|focusable,read-only
text|Password|focusable,read-only
text|More Information|focusable,read-only
panel|Options:|
push button|Add New|focusable
push button|Update|
push button|Cancel Update|
push button|Edit|focusable
push button|Delete|focusable
push button|Print Preview|focusable
push button|Search|focusable
push button|Exit|focusable
EXPECTED
echo "PASS"
