#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# cmake --install into a DESTDIR, checked file by file and with the tools a desktop's packagers
# use; then the installed programs run; then make install / make uninstall with PREFIX.
source "$(dirname "$0")/common.sh"

root=$work/root
DESTDIR=$root "$CMAKE" --install "$BUILD" --prefix /usr >/dev/null
usr=$root/usr

desktop=$(cd "$usr/share/applications" && ls)
id=${desktop%.desktop}
[[ $id =~ ^[a-z0-9]+(\.[a-z0-9]+)+\.[A-Za-z0-9]+$ ]] || fail "desktop id $id is not in reverse-DNS form"
check_tree "$usr" "$id" system
for program in tresk tresk-cli; do check_hardened "$usr/bin/$program"; done
check_hardened "$usr/libexec/tresk/tresk-browser-host"
check_browser_links "$usr/share"
# The host manifests the browsers read, naming the installed host.
for manifest in "$root/etc/chromium/native-messaging-hosts" "$usr/lib/mozilla/native-messaging-hosts"; do
  grep -q '"path": "/usr/libexec/tresk/tresk-browser-host"' "$manifest/example.tresk.browser_host.json" \
    || fail "$manifest has no host manifest naming /usr/libexec/tresk/tresk-browser-host"
done
[ "$(cd "$root" && find . -type f -not -path './usr/*' -printf '%P\n')" = etc/chromium/native-messaging-hosts/example.tresk.browser_host.json ] \
  || fail "the install wrote outside /usr: $(cd "$root" && find . -type f -not -path './usr/*')"

# The desktop entry, and what it names: the program on PATH, the icon at every size.
out=$(desktop-file-validate "$usr/share/applications/$desktop" 2>&1) || fail "desktop-file-validate: $out"
grep -v ': hint: ' <<<"$out" | grep . && fail "desktop-file-validate warns"
grep -qx 'Exec=tresk' "$usr/share/applications/$desktop" || fail "the desktop entry does not start tresk"
grep -qx "Icon=$id" "$usr/share/applications/$desktop" || fail "the desktop entry does not name the icon $id"
for size in 16 32 48 64 128 256; do
  actual=$(identify -format '%wx%h' "$usr/share/icons/hicolor/${size}x$size/apps/$id.png")
  [ "$actual" = "${size}x$size" ] || fail "the ${size}x$size icon is $actual"
done
grep -q '<svg' "$usr/share/icons/hicolor/scalable/apps/$id.svg" || fail "the scalable icon is not SVG"

# AppStream: valid, about this desktop entry, with the project's version as a release.
metainfo=$usr/share/metainfo/$id.metainfo.xml
out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
grep -q "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not $id"
grep -q "<launchable type=\"desktop-id\">$desktop</launchable>" "$metainfo" || fail "the metainfo launches another desktop entry"
grep -q "<release version=\"$VERSION\"" "$metainfo" || fail "the metainfo has no release $VERSION"
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$metainfo" || fail "the metainfo does not name the GPL, version 3 or later"

# The licence: the copyright file grants the GPL, version 3 or later, in Debian's machine-readable
# form and points to the system's copy of its text, which is the text the source tree carries.
copyright=$usr/share/doc/tresk/copyright
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  || fail "the copyright file is not in the machine-readable form"
[ "$(grep -c '^License: GPL-3+$' "$copyright")" = 2 ] || fail "the copyright file does not grant GPL-3+ to every file"
grep -q '"/usr/share/common-licenses/GPL-3"' "$copyright" || fail "the copyright file does not point to the licence's text"
cmp -s "$SOURCE/LICENSE" /usr/share/common-licenses/GPL-3 || fail "LICENSE is not the text of the GPL, version 3"

# Man pages: render without a single warning, and carry the version.
for page in tresk tresk-cli; do
  file=$usr/share/man/man1/$page.1.gz
  out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
  [ -z "$out" ] || fail "man --warnings on $page.1: $out"
  zcat "$file" | grep -q "^\.TH .*\"Tresk $VERSION\"" || fail "$page.1 does not name version $VERSION"
  text=$(MANWIDTH=80 man -l "$file" 2>/dev/null | col -b)
  for section in NAME SYNOPSIS DESCRIPTION FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || fail "$page.1 has no $section section"
  done
done
zcat "$usr/share/doc/tresk/changelog.gz" | head -n1 | grep -qx "tresk ($VERSION) unstable; urgency=medium" \
  || fail "the changelog does not start with version $VERSION"

# The installed programs, without the build folder: versions, help, and a vault of their own.
export PATH=$usr/bin:$PATH
[ "$(tresk --version)" = "tresk $VERSION" ] || fail "tresk --version says \"$(tresk --version)\""
[ "$(tresk-cli --version)" = "tresk-cli $VERSION" ] || fail "tresk-cli --version says \"$(tresk-cli --version)\""
tresk --help | grep -q '^Usage: tresk' || fail "tresk --help shows no usage"
tresk-cli --help | grep -q '^Usage: tresk-cli' || fail "tresk-cli --help shows no usage"
printf '%s\n%s\n' 'daily words' 'recovery words' | tresk-cli init --kdf-ops 1 --kdf-mem 8192 >/dev/null \
  || fail "the installed tresk-cli cannot make a vault"
[ -f "$XDG_CONFIG_HOME/tresk/tresk.json" ] || fail "init made no settings file in the temporary home"
printf 'ID,DomainName,EMail,AccountName,Password,MoreInformation\n,example.org,a@example.org,alice,pw,notes\n' \
  >"$work/one.csv"
printf '%s\n' 'daily words' | tresk-cli import --format csv "$work/one.csv" >/dev/null 2>&1 \
  || fail "the installed tresk-cli cannot import"
listed=$(printf '%s\n' 'daily words' | tresk-cli list) || fail "the installed tresk-cli cannot list"
[ "$(cut -f2- <<<"$listed")" = "$(printf 'example.org\ta@example.org\talice')" ] || fail "list shows \"$listed\""

# make install with a PREFIX in the home (written with ~, as a person types it), then make uninstall.
record=$work/installed.txt
make -s -C "$SOURCE" -o build -o configure install BUILD="$BUILD" PREFIX='~/.local' INSTALLED="$record" >/dev/null \
  || fail "make install PREFIX=~/.local failed"
check_tree "$HOME/.local" "$id"
check_browser_links "$HOME/.local/share"
make -s -C "$SOURCE" uninstall BUILD="$BUILD" INSTALLED="$record" >/dev/null || fail "make uninstall failed"
left=$(find "$HOME/.local" -type f -o -type l)
[ -z "$left" ] || fail "make uninstall left: $left"
[ ! -e "$record" ] || fail "make uninstall kept its record"
echo "PASS"
