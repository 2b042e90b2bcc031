#!/usr/bin/env bash
# Builds and runs every test, stage by stage:
#   1. the sources' formatting (.clang-format);
#   2. the release build with warnings as errors: unit and command tests;
#   3. clang with AddressSanitizer and UndefinedBehaviorSanitizer: the same
#      tests again, with clang-tidy checking the program's sources;
#   4. the libFuzzer target for FUZZ_SECONDS seconds (default 60);
#   5. the release files (packaging/check.sh: the Debian package with
#      lintian, hardening-check and autopkgtest in a throwaway Debian root,
#      the static .tar.gz, the Windows .zip) and cmake --install; then one
#      more build of the release files, from a fresh clone, which must give
#      the same bytes;
#   6. the page (web/), its outputs compared with the command's in
#      chromium, firefox-esr and WebKitGTK;
#   7. the other targets, each with its tests: a static x86-64 build, and
#      Windows, aarch64 and s390x through wine and qemu-user.
# A stage that fails does not stop the ones after it. The run ends with one
# line that adds up the results of all stages, and a status of 1 when
# anything failed:
#   all stages: 190 passed, 14 skipped, 0 failed
# Each CTest test counts once, as CTest reported it. A stage that is a
# script counts once, passed or failed, and each part it leaves out counts
# as skipped (the script prints "skipped: " and why). A stage whose tools
# are missing counts as one skipped; a stage that fails outside its tests
# (a build error) as one failed.
set -uo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
log=build/run_all.log
stage_log=build/run_all.stage.log
: >"$log"
passed=0 skipped=0 failed=0

# What one stage's output and status add up to: "PASSED SKIPPED FAILED".
#
# Each CTest run ends with a line such as "67% tests passed, 1 tests failed
# out of 3", in which a skipped test counts as passed; the skipped ones are
# listed after it, under "The following tests did not run:", one a line, as
# "  2 - name (Skipped)". A disabled test is listed there as "(Disabled)"
# but is not in the count at all, so it is left out here too.
count() { # kind (ctest or script), exit status; the output on standard input
    awk -v kind="$1" -v status="$2" '
        kind == "ctest" && / tests passed, [0-9]+ tests failed out of [0-9]+/ {
            counts = $0
            sub(/.* tests passed, /, "", counts)
            split(counts, n, " ")
            failed += n[1]
            total += n[6]
            next
        }
        kind == "ctest" && /^The following tests did not run:/ { listing = 1; next }
        kind == "ctest" && listing && /^[ \t]+[0-9]+ - .* \(Skipped\)$/ { skipped++; next }
        listing && !/^[ \t]+[0-9]+ - / { listing = 0 }
        kind == "script" && /^skipped: / { skipped++ }
        END {
            if (kind == "script")
                total = skipped + 1
            if (status != 0 && failed == 0) {
                failed = 1
                if (kind == "ctest")
                    total++
            }
            printf "%d %d %d\n", total - failed - skipped, skipped, failed
        }'
}

# Runs one stage and counts its results: KIND (ctest or script), TITLE, the
# commands it needs (one word, space-separated), then its command line.
stage() {
    local kind=$1 title=$2 needs=$3 tool
    shift 3
    echo "== $title" | tee -a "$log"
    local missing=()
    for tool in $needs; do
        command -v "$tool" >/dev/null || missing+=("$tool")
    done
    if ((${#missing[@]})); then
        echo "skipped: needs ${missing[*]}, which bash tests/install_tools.sh installs" | tee -a "$log"
        skipped=$((skipped + 1))
        return
    fi
    "$@" 2>&1 | tee "$stage_log"
    local status=${PIPESTATUS[0]} p s f
    cat "$stage_log" >>"$log"
    read -r p s f < <(count "$kind" "$status" <"$stage_log")
    passed=$((passed + p)) skipped=$((skipped + s)) failed=$((failed + f))
    ((status == 0)) || echo "== $title: failed (status $status)" | tee -a "$log"
}

formatting() {
    git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
}

fuzzing() {
    cmake --preset fuzz &&
        cmake --build --preset fuzz &&
        ctest --preset fuzz
}

windows() {
    # One wine prefix and one wine server for the whole stage: each start of
    # a program then takes a fraction of a second instead of several.
    # wine stores Windows names as Unix names in the locale's character
    # set: only a UTF-8 locale holds every name the tests use.
    export WINEPREFIX=$PWD/build/wine WINEDEBUG=-all LC_ALL=C.UTF-8
    # wine's background services start with the first program and keep the
    # output pipes they inherit open, so they are started here, holding
    # none.
    wineboot --init >/dev/null 2>&1 </dev/null
    wineserver --wait
    wineserver --persistent >/dev/null 2>&1 </dev/null
    wine cmd /c exit 0 >/dev/null 2>&1 </dev/null
    trap 'wineserver --kill 2>/dev/null || true' EXIT
    cmake --workflow --preset windows
}

stage script "formatting (.clang-format)" "git clang-format" formatting
stage ctest "release build, warnings as errors" "cmake ninja" cmake --workflow --preset ci
stage ctest "clang, sanitizers and clang-tidy" "cmake ninja clang++ clang-tidy" \
    cmake --workflow --preset sanitize
stage ctest "differential fuzzing, ${FUZZ_SECONDS:-60} s" "cmake ninja clang++" fuzzing
stage script "release files: Debian package, static .tar.gz, Windows .zip; cmake --install" \
    "cmake ninja dpkg-buildpackage" bash packaging/check.sh build/ci/converter/str_to_raw
stage script "release files built once more, from a fresh clone, are byte-identical" \
    "git dpkg-buildpackage" bash packaging/reproducible.sh build/dist
stage ctest "the page, in chromium, firefox-esr and WebKitGTK" \
    "cmake emcc node npm chromium firefox-esr WebKitWebDriver xvfb-run xauth" \
    cmake --workflow --preset web
stage ctest "static x86-64 Linux" "cmake ninja" cmake --workflow --preset static
stage ctest "Windows x86-64, under wine" \
    "cmake ninja x86_64-w64-mingw32-g++-posix wine wineboot wineserver" windows
stage ctest "aarch64 Linux, under qemu-user" "cmake ninja aarch64-linux-gnu-g++ qemu-aarch64" \
    cmake --workflow --preset aarch64
stage ctest "s390x Linux (big-endian), under qemu-user" "cmake ninja s390x-linux-gnu-g++ qemu-s390x" \
    cmake --workflow --preset s390x
rm -f "$stage_log"

echo "all stages: $passed passed, $skipped skipped, $failed failed" | tee -a "$log"
((failed == 0))
