# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the packaging tests: a temporary folder and a temporary HOME, removed at the end.
set -euo pipefail

: "${SOURCE:?the source folder}" "${BUILD:?the build folder}" "${VERSION:?the version of the project}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
mkdir -p "$HOME"

fail() { echo "FAIL: $*" >&2; exit 1; }

# The contact address and the maker's name, from the one place they are written.
branding() { sed -n "s/.*$1 = QStringLiteral(\"\\([^\"]*\\)\").*/\\1/p" "$SOURCE/src/ui/branding.h"; }

# What an installed tree holds under its prefix, with each file's mode; "system" for an install
# into /usr, which also holds Firefox's host manifest.
expected_files() {
  local id=$1
  [ "${2:-}" = system ] && echo "644 lib/mozilla/native-messaging-hosts/example.tresk.browser_host.json"
  local f
  for f in manifest.json background.js content.js popup.html popup.js nacl-fast.min.js icons/tresk-48.png icons/tresk-128.png; do
    echo "644 share/webext/tresk/$f"
  done
  cat <<LIST
755 bin/tresk
755 bin/tresk-cli
755 libexec/tresk/tresk-browser-host
644 share/applications/$id.desktop
644 share/icons/hicolor/16x16/apps/$id.png
644 share/icons/hicolor/32x32/apps/$id.png
644 share/icons/hicolor/48x48/apps/$id.png
644 share/icons/hicolor/64x64/apps/$id.png
644 share/icons/hicolor/128x128/apps/$id.png
644 share/icons/hicolor/256x256/apps/$id.png
644 share/icons/hicolor/scalable/apps/$id.svg
644 share/metainfo/$id.metainfo.xml
644 share/man/man1/tresk.1.gz
644 share/man/man1/tresk-cli.1.gz
644 share/bash-completion/completions/tresk-cli
644 share/zsh/vendor-completions/_tresk-cli
644 share/doc/tresk/copyright
644 share/doc/tresk/changelog.gz
644 lib/systemd/user/tresk-ssh-agent.socket
644 lib/systemd/user/tresk-ssh-agent.service
LIST
}

# check_tree ROOT ID [system]: every expected file is there with its mode, and nothing else.
check_tree() {
  local root=$1 id=$2 kind=${3:-} mode path actual
  while read -r mode path; do
    [ -f "$root/$path" ] || fail "$path is not installed"
    actual=$(stat -c %a "$root/$path")
    [ "$actual" = "$mode" ] || fail "$path has mode $actual, not $mode"
  done < <(expected_files "$id" "$kind")
  local want have
  want=$(expected_files "$id" "$kind" | cut -d' ' -f2 | sort)
  have=$(cd "$root" && find . -type f -printf '%P\n' | sort)
  [ "$want" = "$have" ] || fail "installed files differ from the list: $(diff <(echo "$want") <(echo "$have"))"
}

# check_hardened PROGRAM: built as Debian hardens its programs: position-independent, the GOT
# read-only once loaded (full RELRO: GNU_RELRO and BIND_NOW), stack canaries.
check_hardened() {
  local program=$1 name header dynamic segments symbols
  name=$(basename "$program")
  header=$(readelf --file-header --wide "$program") || fail "readelf cannot read $program"
  grep -Eq '^ *Type: +DYN ' <<<"$header" || fail "$name is not position-independent: $(grep 'Type:' <<<"$header")"
  dynamic=$(readelf --dynamic --wide "$program")
  grep -Eq '\(FLAGS_1\).*\bPIE\b' <<<"$dynamic" || fail "$name is a shared object, not a PIE program (no PIE in FLAGS_1)"
  grep -Eq '\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" \
    || fail "$name binds lazily (no BIND_NOW): its GOT stays writable"
  segments=$(readelf --program-headers --wide "$program")
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$name has no GNU_RELRO segment"
  symbols=$(readelf --dyn-syms --wide "$program")
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector (__stack_chk_fail)"
}

# check_browser_links SHARE: the extension as Firefox's and Chromium's extension folders name it.
check_browser_links() {
  local link
  for link in "mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/tresk@example.tresk" chromium/extensions/tresk; do
    [ -L "$1/$link" ] || fail "$link is not a link"
    [ -f "$1/$link/manifest.json" ] || fail "$link does not lead to the extension"
  done
}
