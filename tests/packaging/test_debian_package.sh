#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package as make package builds it: its control fields, its contents, lintian, and the
# programs unpacked from it.
source "$(dirname "$0")/common.sh"

"$CPACK" --config "$BUILD/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
deb=$work/out/tresk_${VERSION}_$arch.deb
[ -f "$deb" ] || fail "no tresk_${VERSION}_$arch.deb; cpack made: $(cd "$work/out" && ls)"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = tresk ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version is $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section is $(field Section)"
maintainer="$(branding MakerName) <$(branding ContactAddress)>"
[ "$(field Maintainer)" = "$maintainer" ] || fail "Maintainer is \"$(field Maintainer)\", not \"$maintainer\""
description=$(field Description)
[ "$(wc -l <<<"$description")" -ge 4 ] || fail "the description has no long part: $description"
# dpkg-shlibdeps found the libraries the programs link, with the versions it computed.
depends=$(field Depends)
for lib in libc6 libqt6core6 libqt6widgets6 libsqlcipher0 libsodium23; do
  grep -Eq "(^|, )$lib( \(>= [^)]+\))?(,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# Fonts for the characters records hold that a desktop may have no font for (CJK, emoji).
recommends=$(field Recommends)
for font in fonts-noto-cjk fonts-noto-color-emoji; do
  grep -Eq "(^|, )$font(,|$)" <<<"$recommends" || fail "Recommends lacks $font: $recommends"
done
dpkg-deb --info "$deb" >/dev/null || fail "dpkg-deb --info cannot read the package"

# Contents: the installed tree under /usr, owned by root.
contents=$(dpkg-deb --contents "$deb")
grep -v ' root/root ' <<<"$contents" && fail "files not owned by root/root"
id=$(sed -n 's|.* \./usr/share/applications/\(.*\)\.desktop$|\1|p' <<<"$contents")
[ -n "$id" ] || fail "no desktop entry in the package"
diff <( { expected_files "$id" system | awk '{print "./usr/" $2}'
          echo ./etc/chromium/native-messaging-hosts/example.tresk.browser_host.json; } | sort) \
     <(awk '$1 !~ /^[dl]/ {print $NF}' <<<"$contents" | sort) || fail "the package's files differ from the install list"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/chromium/native-messaging-hosts/example.tresk.browser_host.json ] \
  || fail "the Chromium host manifest is not a conffile"
grep -q '^-rwxr-xr-x .* \./usr/bin/tresk$' <<<"$contents" || fail "usr/bin/tresk is not mode 0755"

# Lintian: neither errors nor warnings (information tags are allowed), and no hardening tag even
# as information, but hardening-no-fortify-functions: it is also given when every call the
# compiler could check was proved safe at compile time, as for tresk-cli's few memcpy and pread.
lintian --fail-on error,warning --no-tag-display-limit --display-info "$deb" >"$work/lintian.txt" 2>&1 \
  || { cat "$work/lintian.txt" >&2; fail "lintian reports the problems above"; }
grep -E ' hardening-no-(relro|bindnow|pie)' "$work/lintian.txt" && fail "lintian finds the programs not hardened"

# The programs from the unpacked package run on their own (their libraries come from the system).
dpkg-deb -x "$deb" "$work/unpacked"
check_browser_links "$work/unpacked/usr/share"
[ "$("$work/unpacked/usr/bin/tresk-cli" --version)" = "tresk-cli $VERSION" ] || fail "the packaged tresk-cli does not run"
[ "$("$work/unpacked/usr/bin/tresk" --version)" = "tresk $VERSION" ] || fail "the packaged tresk does not run"
readelf -S "$work/unpacked/usr/bin/tresk" | grep -q '\.debug_info' && fail "the packaged tresk is not stripped"
for program in tresk tresk-cli; do check_hardened "$work/unpacked/usr/bin/$program"; done
echo "PASS"
