#!/usr/bin/env bash
# Checks each release file in build/dist (packaging/release.sh builds them)
# on its own, as its users will meet it:
#   - deb: what it holds, lintian --pedantic on the source and binary
#     packages with no error or warning, hardening-check, and autopkgtest on
#     the package installed into a throwaway Debian root (as root; skipped,
#     saying why, where that root cannot be made);
#   - static: the .tar.gz unpacked into a prefix, a static PIE;
#   - windows: the .zip, the programs' ASLR, high-entropy VA and DEP;
#   - web: the .zip, a page that forbids connections and carries its module,
#     with its own text (web/README.md) beside it;
#   - each holds what cmake --install installs, no more and no less (the
#     package adds only its doc folder; each .zip is the very folder it was
#     made of), and every Linux program converts the bundled example to the
#     same bytes as a tested build;
#   - the command tests, which take the program under test from
#     STR_TO_RAW_PROGRAM, run against each program shipped: the ci preset's
#     (the portable ones and the real faults') against the package's and
#     the tarball's, the windows preset's portable ones under wine against
#     the .zip's (skipped, saying why, without the windows stage's tools);
# then SHA256SUMS, and a plain cmake --install and its undoing.
# Usage: packaging/check.sh [deb] [static] [windows] [web] [PROGRAM]
# The files named are checked (by default all four), as release.sh names
# them. PROGRAM is the tested build to compare with; without it, the ci
# preset's program is built, or brought up to date, and used. A file that is
# not there, or whose tools (the release stage's in tests/tools.sh) are
# missing, is left out, and so is any other part that cannot run here: each
# on a line of its own that starts with "skipped: ".
#
# The Debian root for autopkgtest is made once with mmdebstrap (the first
# time needs the network, and fetches about 200 MB) and kept as a tarball in
# STR_TO_RAW_TESTBED_CACHE (default build/testbed in this tree; removing
# that folder removes it), made again once it is a month old; each run
# unpacks a fresh copy and removes it afterwards. Whether autopkgtest can
# run here at all is decided before anything is fetched.
set -euo pipefail
. "$(dirname "$0")/release_files.sh"
# The files named, then the program.
checked=()
while (($#)) && [[ " ${release_targets[*]} " == *" $1 "* ]]; do
    checked+=("$1")
    shift
done
((${#checked[@]})) || checked=("${release_targets[@]}")
tested=${1:+$(realpath -- "$1")}
cd "$(dirname "$0")/.."
root=$PWD
. tests/tools.sh
. tests/wine.sh

cmake --preset ci
cmake --build --preset ci --target str_to_raw portable_command_test command_test
tested=${tested:-$root/build/ci/converter/str_to_raw}
[ -x "$tested" ] || { echo "no program to compare with at $tested"; exit 1; }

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
# Runs the ci preset's command tests against a shipped Linux program.
command_tests() { # what, program
    local tests
    for tests in portable_command_test command_test; do
        echo "== $tests, against $1"
        STR_TO_RAW_PROGRAM=$2 "$root/build/ci/tests/$tests" --gtest_brief=1
    done
}
same_list() { # what, expected, got
    [ "$2" = "$3" ] || { printf 'unexpected %s:\n%s\nexpected:\n%s\n' "$1" "$3" "$2"; exit 1; }
}
# Unpacks a .zip into a new folder and compares it with the staging folder
# release.sh made it of.
unzip_and_compare() { # .zip, target, new folder
    local made_of=$root/build/release-work/stage-$2
    [ -d "$made_of" ] ||
        { echo "no $made_of to compare $1 with: bash packaging/release.sh $2 builds both"; exit 1; }
    unzip -l "$1"
    mkdir "$3"
    (cd "$3" && unzip -q "$1")
    diff -r "$made_of" "$3" || { echo "$1 differs from the folder it was made of"; exit 1; }
}

# The package is installed into a fresh copy of a minimal root of this
# machine's Debian release, never into this machine, and the copy goes with
# the scratch folder. autopkgtest's chroot runner enters it, which needs
# root.
autopkgtest_in_a_throwaway_root() {
    if [ "$(id -u)" != 0 ]; then
        echo "skipped: autopkgtest: its throwaway Debian root is entered with chroot, which needs root, and the run is not root"
        return
    fi
    local missing
    missing=$(missing_tools release.autopkgtest)
    [ -z "$missing" ] || { echo "skipped: autopkgtest: needs $missing (bash tests/install_tools.sh release)"; return; }
    local release arch cache=${STR_TO_RAW_TESTBED_CACHE:-$root/build/testbed}
    release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    arch=$(dpkg --print-architecture)
    [ -n "$release" ] || { echo "skipped: autopkgtest: /etc/os-release names no Debian release"; return; }
    # The run needs a mount namespace of its own with a devpts in it (below).
    # Inside a chroot whose root is no mount point, no mount namespace can be
    # made private, and a mount made in one could show outside; in a
    # container without the right to mount, none can be made. So the very
    # mount is tried first, on an empty folder, before a root is fetched
    # that could not be used.
    mkdir "$scratch/devpts-probe"
    if ! unshare --mount --propagation private \
        mount -t devpts -o newinstance,ptmxmode=0666 devpts "$scratch/devpts-probe" 2>/dev/null; then
        echo "skipped: autopkgtest: no private mount namespace with a devpts of its own here (a chroot whose root is no mount point? a container?)"
        return
    fi
    # Beyond the minimal base, what autopkgtest runs in there: dpkg-source
    # to unpack the source package, apt-ftparchive to hand apt the package.
    local include=dpkg-dev,apt-utils
    local tarball=$cache/$release-$arch-minbase-${include//,/-}.tar
    if [ ! -f "$tarball" ] || [ -n "$(find "$tarball" -mtime +30)" ]; then
        echo "making a $release root with mmdebstrap, kept in $cache (removing the folder removes it)"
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
    mkdir "$scratch/testbed"
    tar -C "$scratch/testbed" -xf "$tarball"
    # apt in there knows only the package under test: no archive, no network.
    : >"$scratch/testbed/etc/apt/sources.list"
    rm -f "$scratch/testbed"/etc/apt/sources.list.d/*
    # apt wants a terminal of its own for its log: a devpts in a mount
    # namespace of this run's, gone with it however the run ends. The
    # chroot runner passes its environment into the testbed, where a
    # TMPDIR of this machine's would name no folder.
    unshare --mount --propagation private sh -c \
        'mount -t devpts -o newinstance,ptmxmode=0666 devpts "$1/dev/pts" && shift && exec "$@"' \
        sh "$scratch/testbed" env -u TMPDIR autopkgtest "$dist"/src/str-to-raw_"$version"_*.changes -- chroot "$scratch/testbed"
    # The chroot runner cannot undo the install: the program dpkg put in
    # place is still there, the very bytes the command tests ran.
    cmp "$scratch/testbed/usr/bin/str_to_raw" "$scratch/root/usr/bin/str_to_raw"
}

check_deb() { # .deb
    local deb=$1
    dpkg-deb -c "$deb"
    # The install under /usr, with the manual page compressed as Debian
    # does, and nothing else outside the package's doc folder, which holds
    # the examples debian/ names (lintian checks its copyright and changelog,
    # and the package's fields).
    local doc=./usr/share/doc/str-to-raw packaged
    packaged=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort)
    same_list "package contents outside $doc" \
        "$(sed -e 's|^|./usr/|' -e 's|^\(\./usr/share/man/.*\)|\1.gz|' <<<"$installed" | LC_ALL=C sort)" \
        "$(grep -v "^$doc/" <<<"$packaged")"
    same_list "examples in the package" "$(sed "s|.*/|$doc/examples/|" debian/str-to-raw.examples | LC_ALL=C sort)" \
        "$(grep "^$doc/examples/" <<<"$packaged")"
    dpkg-deb -x "$deb" "$scratch/root"
    converts_like_the_tested_build "$scratch/root/usr/bin/str_to_raw"
    # The program as dpkg puts it in place: dpkg-deb -x unpacks the very
    # files an install writes, here, without changing this machine, where
    # the throwaway root below has no /proc. autopkgtest runs it installed.
    command_tests "the package's program" "$scratch/root/usr/bin/str_to_raw"
    gzip -dc "$scratch/root/usr/share/man/man1/str_to_raw.1.gz" >"$scratch/page.1"
    cmp "$scratch/page.1" "$scratch/installed/share/man/man1/str_to_raw.1"
    sh tests/check_man_page.sh groff "$scratch/page.1"

    echo "== lintian --pedantic, source and binary (fails on any error or warning)"
    # lintian leaves some of its temporary files (mldbm-elf-*) behind: made
    # in the scratch folder, they go with it.
    TMPDIR=$scratch lintian --pedantic --fail-on error,warning --info "$dist"/src/str-to-raw_"$version"_*.changes

    echo "== hardening-check"
    # Without its test of the CET marking, which debian/rules says cannot
    # pass on Debian 12; that our code is built for CET shows in the package
    # build's program before stripping, whose main starts with the endbr64
    # that -fcf-protection puts there.
    hardening-check --nocfprotection "$scratch/root/usr/bin/str_to_raw"
    local start_of_main
    start_of_main=$(objdump -d --disassemble=main "$dist"/src/str-to-raw-"$version"/obj-*/converter/str_to_raw)
    grep -q endbr64 <<<"$start_of_main" || { echo "the program is not built with -fcf-protection"; exit 1; }

    echo "== autopkgtest, in a throwaway Debian root"
    autopkgtest_in_a_throwaway_root
}

check_static() { # .tar.gz
    same_list "tarball contents" "$installed" "$(tar -tzf "$1" | LC_ALL=C sort)"
    mkdir "$scratch/prefix-static"
    tar -xzf "$1" -C "$scratch/prefix-static"
    cmp "$scratch/prefix-static/share/man/man1/str_to_raw.1" "$scratch/installed/share/man/man1/str_to_raw.1"
    converts_like_the_tested_build "$scratch/prefix-static/bin/str_to_raw"
    command_tests "the tarball's program" "$scratch/prefix-static/bin/str_to_raw"
    file "$scratch/prefix-static/bin/str_to_raw" | grep -q 'static-pie linked' ||
        { echo "the static program is not a static PIE"; exit 1; }
}

check_windows() { # .zip
    # The very files of the Windows build's cmake --install (the CTest check
    # of that folder, windows_release_folder, says what they must be like).
    unzip_and_compare "$1" windows "$scratch/windows"
    # Address space layout randomisation, above 4 GiB too, and no execution
    # from data pages.
    local exe flags flag
    for exe in str_to_raw.exe str_to_raw_drop.exe; do
        flags=$(x86_64-w64-mingw32-objdump -p "$scratch/windows/$exe")
        for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
            grep -q "$flag" <<<"$flags" || { echo "$exe lacks $flag"; exit 1; }
        done
    done
    # The windows preset's portable command tests, built here like the ci
    # preset's, in wine (Z: is its name for the Unix root).
    local missing
    missing=$(missing_tools windows)
    if [ -n "$missing" ]; then
        echo "skipped: windows: the command tests run under wine with the windows preset, which needs $missing (bash tests/install_tools.sh windows)"
        return
    fi
    cmake --preset windows >/dev/null
    cmake --build --preset windows --target portable_command_test
    echo "== portable_command_test, against the .zip's program, under wine"
    (
        start_wine
        trap stop_wine EXIT
        STR_TO_RAW_PROGRAM="Z:$scratch/windows/str_to_raw.exe" \
            wine "$root/build/windows/tests/portable_command_test.exe" --gtest_brief=1
    )
}

check_web() { # .zip
    # The very files of the page's build.
    unzip_and_compare "$1" web "$scratch/web"
    local site=$scratch/web/$(basename "$1" .zip)
    grep -q "connect-src 'none'" "$site/index.html" || { echo "the page does not forbid connections"; exit 1; }
    grep -Eq "^(const|var) module_hex = [\"']0061736d" "$site/index.html" ||
        { echo "the page carries no WebAssembly module"; exit 1; }
    grep -q "script-src 'sha256-" "$site/index.html" || { echo "the page's script is not bound by its hash"; exit 1; }
    # The page, opened as a file, sends its reader to the text beside it.
    git -C "$root" show HEAD:web/README.md | cmp - "$site/README.md" ||
        { echo "the page's folder does not hold web/README.md as README.md"; exit 1; }
}

for target in "${checked[@]}"; do
    file=$dist/$(release_file "$target" "$version")
    missing=$(missing_tools "release.$target")
    if [ -n "$missing" ]; then
        echo "skipped: $target: needs $missing (bash tests/install_tools.sh release)"
    elif [ ! -f "$file" ]; then
        echo "skipped: $target: no $(basename "$file") in build/dist (bash packaging/release.sh $target)"
    else
        echo "== $target: $file"
        "check_$target" "$file"
    fi
done

if [ -f "$dist/SHA256SUMS" ]; then
    echo "== checksums"
    (cd "$dist" && sha256sum -c SHA256SUMS)
fi

echo "== cmake --install, and its undoing"
converts_like_the_tested_build "$scratch/installed/bin/str_to_raw"
sh tests/check_man_page.sh groff "$scratch/installed/share/man/man1/str_to_raw.1"
xargs rm -- <"$scratch/build/install_manifest.txt"
[ -z "$(find "$scratch/installed" -type f)" ] || { echo "the install manifest missed a file"; exit 1; }
echo "release files and install: ok"
