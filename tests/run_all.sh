#!/usr/bin/env bash
# Builds and runs the tests, stage by stage; with no argument every stage,
# as CI does, or only the stages named:
#   bash tests/run_all.sh [STAGE...]
#   formatting  the sources' formatting (.clang-format)
#   ci          the release build with warnings as errors: unit and command
#               tests
#   sanitize    clang with AddressSanitizer and UndefinedBehaviorSanitizer:
#               the same tests again, with clang-tidy checking the program's
#               sources
#   fuzz        the libFuzzer target for FUZZ_SECONDS seconds (default 60)
#   release     each release file (packaging/release.sh) checked as its users
#               meet it (packaging/check.sh), and cmake --install; then
#               built once more, from a fresh clone, to the same bytes
#               (packaging/reproducible.sh)
#   page        the page (web/), its outputs compared with the command's in
#               chromium, firefox-esr and WebKitGTK
#   static, windows, aarch64, s390x
#               the other targets, each with its tests: a static x86-64
#               build, and Windows, aarch64 and s390x through wine and
#               qemu-user
# What each stage needs is in tests/tools.sh (bash tests/install_tools.sh
# [STAGE...] installs it). A stage that fails does not stop the ones after
# it. The run ends with one line that adds up the results of the stages it
# ran, and a status of 1 when anything failed:
#   stages formatting ci: 96 passed, 7 skipped, 0 failed
# Each CTest test counts once, as CTest reported it. A stage that is a
# script counts once, passed or failed, and each part it leaves out counts
# as skipped (the script prints "skipped: " and why). A stage whose tools
# are missing counts as one skipped; a stage that fails outside its tests
# (a build error) as one failed.
set -uo pipefail
cd "$(dirname "$0")/.."
. tests/tools.sh
. packaging/release_files.sh
names=("$@") summary="stages $*"
((${#names[@]})) || names=("${stages[@]}") summary="all stages"
for name in "${names[@]}"; do
    [[ " ${stages[*]} " == *" $name "* ]] || {
        echo "usage: bash tests/run_all.sh [STAGE...]; the stages: ${stages[*]}" >&2
        exit 2
    }
done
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

# Runs one stage, unless a command it needs is missing, and counts its
# results: NAME, KIND (ctest or script), TITLE, then its command line.
stage() {
    local name=$1 kind=$2 title=$3 missing
    shift 3
    echo "== $name: $title" | tee -a "$log"
    missing=$(missing_commands "$name")
    if [ -n "$missing" ]; then
        echo "skipped: needs $missing, which bash tests/install_tools.sh $name installs" | tee -a "$log"
        skipped=$((skipped + 1))
        return
    fi
    local start=$SECONDS
    "$@" 2>&1 | tee "$stage_log"
    local status=${PIPESTATUS[0]} p s f
    cat "$stage_log" >>"$log"
    read -r p s f < <(count "$kind" "$status" <"$stage_log")
    passed=$((passed + p)) skipped=$((skipped + s)) failed=$((failed + f))
    ((status == 0)) || echo "== $name: failed (status $status)" | tee -a "$log"
    # How long each stage took, for choosing which to run (CONTRIBUTING.md).
    echo "== $name: $p passed, $s skipped, $f failed in $((SECONDS - start)) s" | tee -a "$log"
}

formatting() {
    git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
}

fuzzing() {
    cmake --preset fuzz &&
        cmake --build --preset fuzz &&
        ctest --preset fuzz
}

# The release files whose tools are here, each checked on its own (check.sh
# names the others and what they need), then built again elsewhere.
# build/dist is emptied first, so that only this run's files are checked.
release() {
    local targets=() target
    for target in "${release_targets[@]}"; do
        [ -n "$(missing_commands "release.$target")" ] || targets+=("$target")
    done
    rm -rf build/dist
    if ((${#targets[@]})); then
        bash packaging/release.sh "${targets[@]}" || return
    fi
    bash packaging/check.sh || return
    ((${#targets[@]} == 0)) || bash packaging/reproducible.sh build/dist
}

windows() {
    # One wine prefix and one wine server for the whole stage: each start of
    # a program then takes a fraction of a second instead of several.
    # wine stores Windows names as Unix names in the locale's character
    # set: only a UTF-8 locale holds every name the tests use. The preset
    # sets the same for the tests; winemenubuilder, which would write menu
    # entries and file types into the user's home, is switched off.
    # Debian's wine keeps its server's folder (wine-XXXXXX) in TMPDIR where
    # the user has no /run/user folder, and leaves it there: in the prefix,
    # it goes with the build tree.
    export WINEPREFIX=$PWD/build/wine TMPDIR=$PWD/build/wine WINEDEBUG=-all LC_ALL=C.UTF-8 \
        WINEDLLOVERRIDES=winemenubuilder.exe=d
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

run() { # stage name
    case $1 in
    formatting) stage formatting script "the sources' formatting (.clang-format)" formatting ;;
    ci) stage ci ctest "release build, warnings as errors" cmake --workflow --preset ci ;;
    sanitize) stage sanitize ctest "clang, sanitizers and clang-tidy" cmake --workflow --preset sanitize ;;
    fuzz) stage fuzz ctest "differential fuzzing, ${FUZZ_SECONDS:-60} s" fuzzing ;;
    release)
        stage release script "release files, each built and checked, then built again to the same bytes" release
        ;;
    page) stage page ctest "the page, in chromium, firefox-esr and WebKitGTK" cmake --workflow --preset web ;;
    static) stage static ctest "static x86-64 Linux" cmake --workflow --preset static ;;
    windows) stage windows ctest "Windows x86-64, under wine" windows ;;
    aarch64) stage aarch64 ctest "aarch64 Linux, under qemu-user" cmake --workflow --preset aarch64 ;;
    s390x) stage s390x ctest "s390x Linux (big-endian), under qemu-user" cmake --workflow --preset s390x ;;
    esac
}

for name in "${names[@]}"; do
    run "$name"
done
rm -f "$stage_log"

echo "$summary: $passed passed, $skipped skipped, $failed failed" | tee -a "$log"
((failed == 0))
