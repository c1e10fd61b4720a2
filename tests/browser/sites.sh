# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the browser end-to-end tests once they know their tools are there: the desktop
# (xsession.sh and a window manager) and a vault holding the accounts the test pages ask for.
source "$here/../e2e/xsession.sh"

start_wm
init_vault "daily words" "recovery words"
# Two accounts on one site, a framed site and the site in its frame, an http: intranet; the
# look-alike evil-example.com has nothing.
cat >"$work/import.csv" <<'CSV'
ID,DomainName,EMail,AccountName,Password,MoreInformation
,example.com,ana@mail.example,ana,ana-pw,
,multi.example.net,,first,first-pw,
,multi.example.net,,second,second-pw,
,frames.example.info,,framer,framer-pw,
,other.example.org,,inner,inner-pw,
,http://intranet.example.org,,office,office-pw,
CSV
printf '%s\n' "daily words" | "$TRESK_CLI" import --format csv "$work/import.csv" >/dev/null 2>&1 || fail "import failed"
