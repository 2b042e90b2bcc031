#!/usr/bin/env bash
# Builds the release files (release.sh) and checks each one as its users
# will meet it:
#   - the Debian package: its files and fields, lintian --pedantic on the
#     source and binary packages with no error or warning, hardening-check,
#     and autopkgtest on the installed package;
#   - the static .tar.gz unpacked into a prefix, and the Windows .zip: what
#     they hold, and the Windows program's ASLR, high-entropy VA and DEP;
#   - the web .zip: what it holds, a page that forbids connections and
#     carries its module;
#   - every Linux program converts the bundled example to the same bytes as
#     a tested build; SHA256SUMS checks;
#   - a plain cmake --install, and its undoing.
# Usage: packaging/check.sh [PROGRAM]
# PROGRAM is the tested build to compare with; without it, the ci preset's
# program is built, or brought up to date, and used.
set -euo pipefail
tested=${1:+$(realpath -- "$1")}
cd "$(dirname "$0")/.."
root=$PWD

if [ -z "$tested" ]; then
    cmake --preset ci
    cmake --build --preset ci --target str_to_raw
    tested=$root/build/ci/converter/str_to_raw
fi
[ -x "$tested" ] || { echo "no program to compare with at $tested"; exit 1; }
for tool in lintian hardening-check autopkgtest x86_64-w64-mingw32-objdump; do
    command -v "$tool" >/dev/null || { echo "check.sh needs $tool: bash tests/install_tools.sh"; exit 1; }
done

bash packaging/release.sh
dist=$root/build/dist
version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt | head -n 1)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cp examples/tones.str "$scratch/expected.str"
"$tested" "$scratch/expected.str"
# Runs a packaged program on the example and compares with the tested build.
converts_like_the_tested_build() {
    cp examples/tones.str "$scratch/packaged.str"
    rm -f "$scratch/packaged.str.raw"
    "$1" "$scratch/packaged.str"
    cmp "$scratch/packaged.str.raw" "$scratch/expected.str.raw"
}
same_list() { # what, expected, got
    [ "$2" = "$3" ] || { printf 'unexpected %s:\n%s\n' "$1" "$3"; exit 1; }
}

echo "== checksums"
(cd "$dist" && sha256sum -c SHA256SUMS)

deb=$dist/str-to-raw_${version}_$(dpkg --print-architecture).deb
echo "== the Debian package, $deb"
dpkg-deb -c "$deb"
same_list "package contents" "./usr/bin/str_to_raw
./usr/share/doc/str-to-raw/changelog.gz
./usr/share/doc/str-to-raw/copyright
./usr/share/doc/str-to-raw/examples/tones.str
./usr/share/man/man1/str_to_raw.1.gz" "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)"
[ "$(dpkg-deb -f "$deb" Package)" = str-to-raw ] || { echo "wrong package name"; exit 1; }
[ "$(dpkg-deb -f "$deb" Section)" = sound ] || { echo "wrong section"; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q libc6 || { echo "the package names no dependency"; exit 1; }
dpkg-deb -x "$deb" "$scratch/root"
converts_like_the_tested_build "$scratch/root/usr/bin/str_to_raw"
gzip -dc "$scratch/root/usr/share/man/man1/str_to_raw.1.gz" >"$scratch/page.1"
sh tests/check_man_page.sh groff "$scratch/page.1"

echo "== lintian --pedantic, source and binary (fails on any error or warning)"
lintian --pedantic --fail-on error,warning --info "$dist"/src/str-to-raw_"$version"_*.changes

echo "== hardening-check"
# Debian 12's own start files (crt1.o, crti.o) carry no CET marking, so the
# linker can mark no program of this system as CET-ready, and the check of
# it is left out; that our code is built for CET shows in the package
# build's program before stripping, whose main starts with the endbr64 that
# -fcf-protection puts there.
hardening-check --nocfprotection "$scratch/root/usr/bin/str_to_raw"
start_of_main=$(objdump -d --disassemble=main "$dist"/src/str-to-raw-"$version"/obj-*/converter/str_to_raw)
grep -q endbr64 <<<"$start_of_main" || { echo "the program is not built with -fcf-protection"; exit 1; }

echo "== autopkgtest, on this machine"
# It installs the package here; a machine that did not have it before gets
# it removed again.
had_it=$(dpkg-query -W -f='${Status}' str-to-raw 2>/dev/null | grep -c 'install ok installed' || true)
autopkgtest "$dist"/src/str-to-raw_"$version"_*.changes -- null
[ "$had_it" != 0 ] || dpkg -r str-to-raw >/dev/null

echo "== the static .tar.gz, unpacked into a prefix"
tarball=$dist/str_to_raw-$version-linux-x86_64-static.tar.gz
same_list "tarball contents" "bin/str_to_raw
share/man/man1/str_to_raw.1" "$(tar -tzf "$tarball" | sort)"
mkdir "$scratch/prefix-static"
tar -xzf "$tarball" -C "$scratch/prefix-static"
converts_like_the_tested_build "$scratch/prefix-static/bin/str_to_raw"
file "$scratch/prefix-static/bin/str_to_raw" | grep -q 'static-pie linked' ||
    { echo "the static program is not a static PIE"; exit 1; }

echo "== the Windows .zip"
zipfile=$dist/str_to_raw-$version-windows-x86_64.zip
unzip -l "$zipfile"
mkdir "$scratch/windows"
(cd "$scratch/windows" && unzip -q "$zipfile")
same_list "zip contents" "CHANGELOG.md
LICENSE
README-Windows.txt
README.md
str_to_raw.exe
str_to_raw.txt
str_to_raw_drop.exe" "$(cd "$scratch/windows" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
# Address space layout randomisation, above 4 GiB too, and no execution
# from data pages.
for exe in str_to_raw.exe str_to_raw_drop.exe; do
    flags=$(x86_64-w64-mingw32-objdump -p "$scratch/windows/$exe")
    for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
        grep -q "$flag" <<<"$flags" || { echo "$exe lacks $flag"; exit 1; }
    done
done

echo "== the web .zip"
webzip=$dist/str_to_raw-$version-web.zip
same_list "web zip contents" "str_to_raw-$version-web/LICENSE
str_to_raw-$version-web/convert_worker.js
str_to_raw-$version-web/index.html
str_to_raw-$version-web/page.js
str_to_raw-$version-web/style.css" "$(unzip -Z1 "$webzip" | LC_ALL=C sort)"
unzip -p "$webzip" "str_to_raw-$version-web/index.html" | grep -q "connect-src 'none'" ||
    { echo "the page does not forbid connections"; exit 1; }
unzip -p "$webzip" "str_to_raw-$version-web/page.js" | grep -q "^const module_hex = '0061736d" ||
    { echo "the page carries no WebAssembly module"; exit 1; }

echo "== cmake --install, and its undoing"
cmake --preset release >/dev/null
cmake --build --preset release
cmake --install build/release --prefix "$scratch/installed"
same_list "installed files" "bin/str_to_raw
share/man/man1/str_to_raw.1" "$(cd "$scratch/installed" && find . -type f | sed 's|^\./||' | sort)"
xargs rm -- <build/release/install_manifest.txt
[ -z "$(find "$scratch/installed" -type f)" ] || { echo "the install manifest missed a file"; exit 1; }
echo "release files and install: ok"
