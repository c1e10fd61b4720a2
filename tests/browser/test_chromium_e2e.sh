#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The extension in Debian's Chromium, headless, against pages of the test's own server, filling
# from the real tresk on a test vault under a private X server. The host starts tresk; its
# password box, the association window and the save window are answered with real key events.
here=$(dirname "$0")
for tool in chromium chromedriver Xvfb xdotool xprop openbox openssl dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
/usr/bin/python3 -c "import selenium" 2>/dev/null || { echo "SKIPPED: python3-selenium is not installed"; exit 77; }
/usr/bin/python3 -c "import nacl.public" 2>/dev/null || { echo "SKIPPED: python3-nacl is not installed"; exit 77; }
[ -f "${EXTENSION:?the built extension}/nacl-fast.min.js" ] || { echo "SKIPPED: the extension was not built (node-tweetnacl)"; exit 77; }
source "$here/sites.sh"

# Tresk is not running: the first click has the host start it (the tresk beside the host).
export WORK=$work TRESK_CLI
/usr/bin/python3 "$here/chromium_fill.py" || fail "the browser test failed (above)"
echo PASS
