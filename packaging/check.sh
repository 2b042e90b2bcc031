#!/usr/bin/env bash
# Builds the release files (release.sh) and checks each one as its users
# will meet it:
#   - the Debian package: its files and fields, lintian --pedantic on the
#     source and binary packages with no error or warning, hardening-check,
#     and autopkgtest on the package installed into a throwaway Debian root
#     (as root; skipped, saying why, where that root cannot be made);
#   - the static .tar.gz unpacked into a prefix, and the Windows .zip, and
#     the Windows program's ASLR, high-entropy VA and DEP;
#   - what each one holds: what cmake --install installs, no more and no
#     less (the package adds only its doc folder);
#   - the web .zip: the very files of the page's build, a page that forbids
#     connections and carries its module;
#   - every Linux program converts the bundled example to the same bytes as
#     a tested build; SHA256SUMS checks;
#   - a plain cmake --install, and its undoing.
# Usage: packaging/check.sh [PROGRAM]
# PROGRAM is the tested build to compare with; without it, the ci preset's
# program is built, or brought up to date, and used. A part left out is
# named on a line of its own that starts with "skipped: ".
#
# The Debian root for autopkgtest is made once with mmdebstrap (the first
# time needs the network) and kept as a tarball in STR_TO_RAW_TESTBED_CACHE
# (default /var/tmp/str_to_raw-testbed), made again once it is a month old;
# each run unpacks a fresh copy and removes it afterwards.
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
for tool in lintian hardening-check x86_64-w64-mingw32-objdump; do
    command -v "$tool" >/dev/null || { echo "check.sh needs $tool: bash tests/install_tools.sh"; exit 1; }
done

bash packaging/release.sh
dist=$root/build/dist
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# What the release files are compared with: a plain cmake --install of a
# release build (the program, as the rules for Linux install it). It is
# built in the scratch folder, so that a build folder a user has installed
# from with sudo, which then holds a manifest of root's, is left alone.
cmake -S . -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$scratch/build"
cmake --install "$scratch/build" --prefix "$scratch/installed" >/dev/null
files_of() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }
installed=$(files_of "$scratch/installed")
version=$(<"$scratch/build/packaging/version")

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
    [ "$2" = "$3" ] || { printf 'unexpected %s:\n%s\nexpected:\n%s\n' "$1" "$3" "$2"; exit 1; }
}

converts_like_the_tested_build "$scratch/installed/bin/str_to_raw"
sh tests/check_man_page.sh groff "$scratch/installed/share/man/man1/str_to_raw.1"

echo "== checksums"
(cd "$dist" && sha256sum -c SHA256SUMS)

deb=$dist/str-to-raw_${version}_$(dpkg --print-architecture).deb
echo "== the Debian package, $deb"
dpkg-deb -c "$deb"
# The install under /usr, with the manual page compressed as Debian does,
# and nothing else outside the package's doc folder, which holds the
# examples debian/ names (lintian checks its copyright and changelog).
doc=./usr/share/doc/str-to-raw
packaged=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort)
same_list "package contents outside $doc" \
    "$(sed -e 's|^|./usr/|' -e 's|^\(\./usr/share/man/.*\)|\1.gz|' <<<"$installed" | LC_ALL=C sort)" \
    "$(grep -v "^$doc/" <<<"$packaged")"
same_list "examples in the package" "$(sed "s|.*/|$doc/examples/|" debian/str-to-raw.examples | LC_ALL=C sort)" \
    "$(grep "^$doc/examples/" <<<"$packaged")"
[ "$(dpkg-deb -f "$deb" Package)" = str-to-raw ] || { echo "wrong package name"; exit 1; }
[ "$(dpkg-deb -f "$deb" Section)" = sound ] || { echo "wrong section"; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q libc6 || { echo "the package names no dependency"; exit 1; }
dpkg-deb -x "$deb" "$scratch/root"
converts_like_the_tested_build "$scratch/root/usr/bin/str_to_raw"
gzip -dc "$scratch/root/usr/share/man/man1/str_to_raw.1.gz" >"$scratch/page.1"
cmp "$scratch/page.1" "$scratch/installed/share/man/man1/str_to_raw.1"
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

echo "== autopkgtest, in a throwaway Debian root"
# The package is installed into a fresh copy of a minimal root of this
# machine's Debian release, never into this machine, and the copy goes with
# the scratch folder. autopkgtest's chroot runner enters it, which needs
# root.
autopkgtest_in_a_throwaway_root() {
    if [ "$(id -u)" != 0 ]; then
        echo "skipped: autopkgtest: its throwaway Debian root is entered with chroot, which needs root, and the run is not root"
        return
    fi
    local tool
    for tool in autopkgtest mmdebstrap; do
        command -v "$tool" >/dev/null ||
            { echo "skipped: autopkgtest: $tool is not installed (bash tests/install_tools.sh)"; return; }
    done
    local release arch cache=${STR_TO_RAW_TESTBED_CACHE:-/var/tmp/str_to_raw-testbed}
    release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    arch=$(dpkg --print-architecture)
    [ -n "$release" ] || { echo "skipped: autopkgtest: /etc/os-release names no Debian release"; return; }
    # Beyond the minimal base, what autopkgtest runs in there: dpkg-source
    # to unpack the source package, apt-ftparchive to hand apt the package.
    local include=dpkg-dev,apt-utils
    local tarball=$cache/$release-$arch-minbase-${include//,/-}.tar
    if [ ! -f "$tarball" ] || [ -n "$(find "$tarball" -mtime +30)" ]; then
        echo "making a $release root with mmdebstrap, kept in $cache"
        mkdir -p "$cache"
        local partial
        partial=$(mktemp --suffix=.tar "$cache/partial.XXXXXX")
        if ! mmdebstrap --variant=minbase --include="$include" "$release" "$partial" \
            >"$scratch/mmdebstrap.log" 2>&1; then
            rm -f "$partial"
            tail -n 5 "$scratch/mmdebstrap.log"
            echo "skipped: autopkgtest: mmdebstrap could not make a $release root (is the network there?)"
            return
        fi
        mv -f "$partial" "$tarball" # at once, for another run that reads it
    fi
    # Inside a chroot whose root is no mount point, no mount namespace can be
    # made private, and a mount made in one could show outside.
    if ! unshare --mount --propagation private true 2>/dev/null; then
        echo "skipped: autopkgtest: no private mount namespace here (a chroot whose root is no mount point?)"
        return
    fi
    mkdir "$scratch/testbed"
    tar -C "$scratch/testbed" -xf "$tarball"
    # apt in there knows only the package under test: no archive, no network.
    : >"$scratch/testbed/etc/apt/sources.list"
    rm -f "$scratch/testbed"/etc/apt/sources.list.d/*
    # apt wants a terminal of its own for its log: a devpts in a mount
    # namespace of this run's, gone with it however the run ends.
    unshare --mount --propagation private sh -c \
        'mount -t devpts -o newinstance,ptmxmode=0666 devpts "$1/dev/pts" && shift && exec "$@"' \
        sh "$scratch/testbed" autopkgtest "$dist"/src/str-to-raw_"$version"_*.changes -- chroot "$scratch/testbed"
}
autopkgtest_in_a_throwaway_root

echo "== the static .tar.gz, unpacked into a prefix"
tarball=$dist/str_to_raw-$version-linux-x86_64-static.tar.gz
same_list "tarball contents" "$installed" "$(tar -tzf "$tarball" | LC_ALL=C sort)"
mkdir "$scratch/prefix-static"
tar -xzf "$tarball" -C "$scratch/prefix-static"
cmp "$scratch/prefix-static/share/man/man1/str_to_raw.1" "$scratch/installed/share/man/man1/str_to_raw.1"
converts_like_the_tested_build "$scratch/prefix-static/bin/str_to_raw"
file "$scratch/prefix-static/bin/str_to_raw" | grep -q 'static-pie linked' ||
    { echo "the static program is not a static PIE"; exit 1; }

echo "== the Windows .zip"
zipfile=$dist/str_to_raw-$version-windows-x86_64.zip
unzip -l "$zipfile"
mkdir "$scratch/windows"
(cd "$scratch/windows" && unzip -q "$zipfile")
# The very files of the Windows build's cmake --install (the CTest check of
# that folder, windows_release_folder, says what they must be like).
diff -r "$root/build/release-work/stage-windows" "$scratch/windows" ||
    { echo "the .zip differs from the install it was made of"; exit 1; }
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
unzip -l "$webzip"
mkdir "$scratch/web"
(cd "$scratch/web" && unzip -q "$webzip")
diff -r "$root/build/release-work/stage-web" "$scratch/web" ||
    { echo "the web .zip differs from the page's build it was made of"; exit 1; }
grep -q "connect-src 'none'" "$scratch/web/str_to_raw-$version-web/index.html" ||
    { echo "the page does not forbid connections"; exit 1; }
grep -q "^const module_hex = '0061736d" "$scratch/web/str_to_raw-$version-web/page.js" ||
    { echo "the page carries no WebAssembly module"; exit 1; }

echo "== cmake --install, and its undoing"
xargs rm -- <"$scratch/build/install_manifest.txt"
[ -z "$(find "$scratch/installed" -type f)" ] || { echo "the install manifest missed a file"; exit 1; }
echo "release files and install: ok"
