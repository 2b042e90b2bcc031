# The test stages and what each needs: the one table, which
# tests/run_all.sh (it runs them), tests/install_tools.sh (it installs their
# packages) and packaging/check.sh (the release files' tools) source.
#
# One stage a row, in the order a whole run takes them:
#   stage NAME TITLE [FIELD=VALUE...]
#     run=        the command line that runs it (words split at spaces, no
#                 quoting): a command, or a function of run_all.sh
#     ctest=      the preset whose CTest results the stage counts, read from
#                 the JUnit file its test step writes (CMakePresets.json);
#                 without it the stage is a script, which counts once
#     packages=   the Debian 12 packages that install_tools.sh installs,
#                 besides those of its libraries
#     commands=   the commands without which the stage is skipped
#     libraries=  the libraries without which it is skipped, each named by
#                 the Debian package of its headers (the names are in
#                 library_names below): CMake would stop at configuring
#                 without them
# The release stage also has entries of its own for each release file and
# for autopkgtest (commands[release.deb] ...): a file whose tools are
# missing is neither built nor checked, and the rest of the stage runs.
stages=()
declare -A titles runs ctest_presets packages commands libraries
stage() { # name, title, then FIELD=VALUE...
    local name=$1 field
    stages+=("$name")
    titles[$name]=$2
    shift 2
    for field; do
        case ${field%%=*} in
        run) runs[$name]=${field#*=} ;;
        ctest) ctest_presets[$name]=${field#*=} ;;
        packages) packages[$name]=${field#*=} ;;
        commands) commands[$name]=${field#*=} ;;
        libraries) libraries[$name]=${field#*=} ;;
        *) echo "tests/tools.sh: stage $name: no field called '${field%%=*}'" >&2; return 1 ;;
        esac
    done
}

# What a skip line calls each library.
declare -A library_names=([libgtest-dev]=GoogleTest [libbenchmark-dev]="Google Benchmark")

build="cmake ninja-build g++"
# The unit and command tests, on a system that runs them natively: an input
# whose reads fail part-way (FUSE; without its headers those tests skip,
# saying so), the input seen through FUSE views (one of them in Python, with
# python3-fusepy) and through sshfs over an sshd of the test's own, the
# manual's commands, the manual page's formatting.
native_tests="pkg-config libfuse3-dev fuse3 bindfs mergerfs python3-fusepy
    openssh-server sshfs parallel progress pv sox groff-base gzip"
# emcc, and the page's browser drivers, run on Node.js; esbuild bundles the
# page's scripts.
node="emscripten esbuild nodejs npm"

stage formatting "the sources' formatting (.clang-format)" \
    run="formatting" \
    packages="clang-format" \
    commands="git clang-format"

stage ci "release build, warnings as errors" \
    run="cmake --workflow --preset ci" ctest=ci \
    packages="$build $native_tests" \
    commands="cmake ninja g++" \
    libraries="libgtest-dev"

stage sanitize "clang, sanitizers and clang-tidy" \
    run="cmake --workflow --preset sanitize" ctest=sanitize \
    packages="cmake ninja-build clang clang-tidy libclang-rt-14-dev $native_tests" \
    commands="cmake ninja clang++ clang-tidy" \
    libraries="libgtest-dev"

stage fuzz "differential fuzzing, ${FUZZ_SECONDS:-60} s" \
    run="fuzzing" ctest=fuzz \
    packages="cmake ninja-build clang libclang-rt-14-dev" \
    commands="cmake ninja clang++" \
    libraries="libgtest-dev"

# Each release file is built (packaging/release.sh) and checked
# (packaging/check.sh) against the ci preset's program, then built once
# more from a fresh clone (packaging/reproducible.sh).
stage release "release files, each built and checked, then built again to the same bytes" \
    run="release" \
    packages="$build groff-base gzip git
        build-essential dpkg-dev debhelper devscripts lintian file zip unzip
        g++-mingw-w64-x86-64-posix $node autopkgtest mmdebstrap mount" \
    commands="cmake ninja g++ git" \
    libraries="libgtest-dev"

# WebKitGTK is driven through WebKitWebDriver in a virtual X display.
stage page "the page, in chromium, firefox-esr and WebKitGTK" \
    run="cmake --workflow --preset web" ctest=web \
    packages="$build $node chromium firefox-esr webkit2gtk-driver xvfb xauth" \
    commands="cmake ninja emcc esbuild node npm chromium firefox-esr WebKitWebDriver xvfb-run xauth"

stage static "static x86-64 Linux" \
    run="cmake --workflow --preset static" ctest=static \
    packages="$build $native_tests" \
    commands="cmake ninja g++" \
    libraries="libgtest-dev"

# For another target GoogleTest is built from the sources libgtest-dev
# ships.
stage windows "Windows x86-64, under wine" \
    run="windows" ctest=windows \
    packages="cmake ninja-build groff-base g++-mingw-w64-x86-64-posix wine wine64" \
    commands="cmake ninja x86_64-w64-mingw32-g++-posix wine wineboot wineserver" \
    libraries="libgtest-dev"

stage aarch64 "aarch64 Linux, under qemu-user" \
    run="cmake --workflow --preset aarch64" ctest=aarch64 \
    packages="cmake ninja-build groff-base g++-aarch64-linux-gnu qemu-user" \
    commands="cmake ninja aarch64-linux-gnu-g++ qemu-aarch64" \
    libraries="libgtest-dev"

stage s390x "s390x Linux (big-endian), under qemu-user" \
    run="cmake --workflow --preset s390x" ctest=s390x \
    packages="cmake ninja-build groff-base g++-s390x-linux-gnu qemu-user" \
    commands="cmake ninja s390x-linux-gnu-g++ qemu-s390x" \
    libraries="libgtest-dev"

commands[release.deb]="dpkg-buildpackage dh lintian hardening-check objdump"
commands[release.static]="file"
commands[release.windows]="x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump groff zip unzip"
commands[release.web]="emcc esbuild node zip unzip"
# The package installed into a throwaway Debian root.
commands[release.autopkgtest]="autopkgtest mmdebstrap unshare"

# Not a stage: what bench/run.sh needs (it builds the static preset's
# program too, whose configuring wants GoogleTest).
packages[bench]="$build hyperfine valgrind time"
libraries[bench]="libgtest-dev libbenchmark-dev"

unset build native_tests node
unset -f stage

# Whether a Debian package is installed here.
installed_package() { # package
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Prints what an entry needs that is not here, its commands and then its
# libraries, as "clang++, clang-tidy, GoogleTest (libgtest-dev)"; nothing
# when all is here. A library is looked for as its Debian package: on a
# system without dpkg none is taken for missing, and CMake says what it
# lacks.
missing_tools() { # entry
    local command package missing=()
    for command in ${commands[$1]:-}; do
        command -v "$command" >/dev/null || missing+=("$command")
    done
    if command -v dpkg-query >/dev/null; then
        for package in ${libraries[$1]:-}; do
            installed_package "$package" ||
                missing+=("${library_names[$package]:+${library_names[$package]} (}$package${library_names[$package]:+)}")
        done
    fi
    local list= item
    for item in "${missing[@]}"; do
        list+=${list:+, }$item
    done
    echo "$list"
}
