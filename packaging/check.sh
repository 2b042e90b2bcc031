#!/usr/bin/env bash
# Builds the Debian package and checks it: the files it must hold, its
# control fields, that the packaged binary converts the bundled example to
# the same bytes as a tested build, and that lintian finds no error.
# Also checks cmake --install.
# Usage: packaging/check.sh [PROGRAM]
# PROGRAM is the tested build to compare with; without it, the ci preset's
# program is built, or brought up to date, and used.
set -euo pipefail
tested=${1:+$(realpath -- "$1")}
cd "$(dirname "$0")/.."

if [ -z "$tested" ]; then
    cmake --preset ci
    cmake --build --preset ci --target str_to_raw
    tested=$PWD/build/ci/converter/str_to_raw
fi
[ -x "$tested" ] || { echo "no program to compare with at $tested"; exit 1; }

rm -f build/package/str_to_raw_*.deb
cmake --workflow --preset package
deb=$(ls build/package/str_to_raw_*.deb)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

echo "== contents of $deb"
dpkg-deb -c "$deb"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$'./usr/bin/str_to_raw
./usr/share/doc/str-to-raw/changelog.Debian.gz
./usr/share/doc/str-to-raw/changelog.gz
./usr/share/doc/str-to-raw/copyright
./usr/share/man/man1/str_to_raw.1.gz'
[ "$files" = "$expected" ] || { echo "unexpected package contents:"; echo "$files"; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = str-to-raw ] || { echo "wrong package name"; exit 1; }
[ "$(dpkg-deb -f "$deb" Section)" = sound ] || { echo "wrong section"; exit 1; }

echo "== the packaged binary converts a file"
dpkg-deb -x "$deb" "$scratch/root"
cp examples/tones.str "$scratch/packaged.str"
cp examples/tones.str "$scratch/built.str"
"$scratch/root/usr/bin/str_to_raw" "$scratch/packaged.str"
"$tested" "$scratch/built.str"
cmp "$scratch/packaged.str.raw" "$scratch/built.str.raw"
[ "$(stat -c %s "$scratch/packaged.str.raw")" = 32768 ] || { echo "wrong output size"; exit 1; }
gzip -dc "$scratch/root/usr/share/man/man1/str_to_raw.1.gz" >"$scratch/page.1"
sh tests/check_man_page.sh groff "$scratch/page.1"
gzip -dc "$scratch/root/usr/share/doc/str-to-raw/changelog.gz" | cmp - CHANGELOG.md

echo "== lintian (fails on any error; warnings and notes are shown)"
lintian --fail-on error --info --display-info "$deb"

echo "== cmake --install"
cmake --install build/package --prefix "$scratch/prefix"
test -x "$scratch/prefix/bin/str_to_raw"
test -f "$scratch/prefix/share/man/man1/str_to_raw.1.gz"
test -f "$scratch/prefix/share/doc/str-to-raw/copyright"
echo "package and install: ok"
