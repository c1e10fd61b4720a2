#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The extension in Firefox ESR, headless over Marionette, against pages of the test's own server, filling
# from the real tresk on a test vault under a private X server. The association window and the
# save window are answered with real key events.
here=$(dirname "$0")
for tool in firefox-esr Xvfb xdotool xprop openbox openssl dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
[ -x /usr/bin/python3 ] || { echo "SKIPPED: python3 is not installed"; exit 77; }
[ -f "${EXTENSION:?the built extension}/nacl-fast.min.js" ] || { echo "SKIPPED: the extension was not built (node-tweetnacl)"; exit 77; }
source "$here/sites.sh"

start_tresk
answer_password "daily words"
focus_main >/dev/null

export WORK=$work TRESK_CLI
/usr/bin/python3 "$here/firefox_fill.py" || fail "the browser test failed (above)"
echo PASS
