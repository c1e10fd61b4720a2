#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The man pages are the one reference of the command lines: tresk-cli(1) has a section for every
# command of the command table, in its order and with its synopsis, and an entry for every option
# each command takes; tresk(1) one for every option of tresk. Both render without a warning at
# the widths terminals have.
source "$(dirname "$0")/common.sh"
: "${TRESK:?path of the tresk binary}" "${TRESK_CLI:?path of the tresk-cli binary}"
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"

cli_page=$SOURCE/packaging/man/tresk-cli.1.in
tresk_page=$SOURCE/packaging/man/tresk.1.in

# roff to plain text the way the tags read: "\-" is a dash, font changes and quotes go.
plain() { sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/"//g' -e 's/^\.[A-Z][A-Z]* //'; }
squeeze() { tr -s ' ' | sed -e 's/^ //' -e 's/ $//'; }

# options HELP-TEXT: one line per option of the Options: part, "-s --long" or "--long".
options() {
  sed -n '/^Options:/,/^$/p' | sed -n 's/^  \(-[A-Za-z]\), \(--[a-z][a-z-]*\).*/\1 \2/p; s/^  \(--[a-z][a-z-]*\).*/\1/p'
}

# tags FILE START END: the tag line of every .TP between the line matching START and the next
# line matching END.
tags() {
  awk -v start="$2" -v end="$3" '
    on && $0 ~ end { exit }
    $0 ~ start { on = 1; next }
    on && tp { print; tp = 0; next }
    on && $0 == ".TP" { tp = 1 }' "$1" | plain
}

# has_option TAGS OPTION: one of the tags names OPTION (as a whole word).
has_option() { grep -Eq -- "(^|[ ,])$2([ ,]|$)" <<<"$1"; }

commands=$("$TRESK_CLI" --help | sed -n '/^Commands:/,/^$/{s/^  \([a-z][a-z-]*\) .*/\1/p}')
[ -n "$commands" ] || fail "tresk-cli --help lists no commands"
sections=$(sed -n 's/^\.SS "\(.*\)"$/\1/p' "$cli_page" | plain)
[ "$(cut -d' ' -f1 <<<"$sections")" = "$commands" ] \
  || fail "tresk-cli.1's command sections differ from the command table (want < > have):
$(diff <(echo "$commands") <(cut -d' ' -f1 <<<"$sections"))"

for command in $commands; do
  help=$("$TRESK_CLI" "$command" --help 2>/dev/null)
  usage=$(sed -n "s/^Usage: tresk-cli //p" <<<"$help" | squeeze)
  heading=$(grep -E "^$command( |$)" <<<"$sections")
  opens_vault=false
  grep -q -- '^  --database ' <<<"$help" && opens_vault=true
  if $opens_vault; then
    grep -qF -- '[--database FILE]' <<<"$heading" || fail "tresk-cli.1's \"$heading\" lacks [--database FILE]"
  else
    grep -qF -- '--database' <<<"$heading" && fail "tresk-cli.1's \"$heading\" names --database, which $command does not take"
  fi
  [ "$heading" = "$usage" ] || [ "$(sed 's/\[--database FILE\]//' <<<"$heading" | squeeze)" = "$usage" ] \
    || fail "tresk-cli.1 has \"$heading\"; tresk-cli $command --help says \"$usage\""

  block_tags=$(tags "$cli_page" "^\\.SS \"$command[ \"]" '^\.S[SH] ')
  while read -r first second; do
    long=${second:-$first}
    case $long in --help | --settings | --database) continue ;; esac
    has_option "$block_tags" "$long" || fail "tresk-cli.1 has no entry for $command $long"
    if [ -n "$second" ]; then
      grep -- "$long" <<<"$block_tags" | grep -Eq -- "(^|[ ,])$first([ ,]|$)" \
        || fail "tresk-cli.1's entry for $command $long does not name $first"
    fi
  done < <(options <<<"$help")
done

# The options every command shares, and those of tresk itself.
global_tags=$(tags "$cli_page" '^\.SH "?GLOBAL OPTIONS' '^\.SH ')
while read -r first second; do
  has_option "$global_tags" "${second:-$first}" || fail "tresk-cli.1's GLOBAL OPTIONS lack ${second:-$first}"
done < <("$TRESK_CLI" --help | options)
has_option "$global_tags" --database || fail "tresk-cli.1's GLOBAL OPTIONS lack --database"
tresk_tags=$(tags "$tresk_page" '^\.SH OPTIONS' '^\.SH ')
tresk_options=$("$TRESK" --help 2>/dev/null | options)
[ -n "$tresk_options" ] || fail "tresk --help lists no options"
while read -r first second; do
  has_option "$tresk_tags" "${second:-$first}" || fail "tresk.1's OPTIONS lack ${second:-$first}"
  [ -z "$second" ] || grep -- "$second" <<<"$tresk_tags" | grep -Eq -- "(^|[ ,])$first([ ,]|$)" \
    || fail "tresk.1's entry for $second does not name $first"
done <<<"$tresk_options"

# Rendered as built, at a narrow, the usual and a wide terminal.
for page in tresk tresk-cli; do
  for width in 60 80 120; do
    out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=$width man --warnings -E UTF-8 -l -Tutf8 -Z \
          "$BUILD/packaging/man/$page.1" 2>&1 >/dev/null)
    [ -z "$out" ] || fail "man --warnings on $page.1 at $width columns: $out"
  done
done
echo "PASS"
