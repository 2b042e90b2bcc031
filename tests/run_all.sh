#!/usr/bin/env bash
# Builds and runs every test, after checking the sources' formatting:
#   1. the release build with warnings as errors: unit and command tests;
#   2. clang with AddressSanitizer and UndefinedBehaviorSanitizer: the same
#      tests again, with clang-tidy checking the program's sources;
#   3. the libFuzzer target for FUZZ_SECONDS seconds (default 60);
#   4. the release files (packaging/check.sh: the Debian package with
#      lintian, hardening-check and autopkgtest, the static .tar.gz, the
#      Windows .zip) and cmake --install; then the release files built
#      twice, which must be byte-identical;
#   5. the page (web/), its outputs compared with the command's in
#      chromium and firefox-esr;
#   6. the other targets, each with its tests: a static x86-64 build, and
#      Windows, aarch64 and s390x through wine and qemu-user.
# Ends with one line that adds up the CTest results of all stages.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
log=build/run_all.log
: >"$log"

echo "== formatting (.clang-format)"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
echo "== release build, warnings as errors"
cmake --workflow --preset ci 2>&1 | tee -a "$log"
echo "== clang, sanitizers and clang-tidy"
cmake --workflow --preset sanitize 2>&1 | tee -a "$log"
echo "== differential fuzzing, ${FUZZ_SECONDS:-60} s"
cmake --preset fuzz -DFUZZ_SECONDS="${FUZZ_SECONDS:-60}"
cmake --build --preset fuzz
ctest --preset fuzz 2>&1 | tee -a "$log"
echo "== release files: Debian package, static .tar.gz, Windows .zip; cmake --install"
bash packaging/check.sh build/ci/converter/str_to_raw
echo "== release files built twice are byte-identical"
bash packaging/reproducible.sh

echo "== the page, in chromium and firefox-esr"
cmake --workflow --preset web 2>&1 | tee -a "$log"

echo "== static x86-64 Linux"
cmake --workflow --preset static 2>&1 | tee -a "$log"
echo "== Windows x86-64, under wine"
# One wine prefix and one wine server for the whole stage: each start of a
# program then takes a fraction of a second instead of several.
# wine stores Windows names as Unix names in the locale's character set:
# only a UTF-8 locale holds every name the tests use.
export WINEPREFIX=$PWD/build/wine WINEDEBUG=-all LC_ALL=C.UTF-8
# wine's background services start with the first program and keep the
# output pipes they inherit open, so they are started here, holding none.
wineboot --init >/dev/null 2>&1
wineserver --wait
wineserver --persistent
wine cmd /c exit 0 >/dev/null 2>&1 </dev/null
trap 'wineserver --kill 2>/dev/null || true' EXIT
cmake --workflow --preset windows 2>&1 | tee -a "$log"
wineserver --kill
echo "== aarch64 Linux, under qemu-user"
cmake --workflow --preset aarch64 2>&1 | tee -a "$log"
echo "== s390x Linux (big-endian), under qemu-user"
cmake --workflow --preset s390x 2>&1 | tee -a "$log"

# Each CTest run ends with a line such as "67% tests passed, 1 tests failed
# out of 3", in which a skipped test counts as passed; the skipped ones are
# listed after it, under "The following tests did not run:", one a line, as
# "  2 - name (Skipped)". A disabled test is listed there as "(Disabled)"
# but is not in the count at all, so it is left out here too.
awk '
    / tests passed, [0-9]+ tests failed out of [0-9]+/ {
        counts = $0
        sub(/.* tests passed, /, "", counts)
        split(counts, n, " ")
        failed += n[1]
        total += n[6]
        next
    }
    /^The following tests did not run:/ { listing = 1; next }
    listing && /^[ \t]+[0-9]+ - .* \(Skipped\)$/ { skipped++; next }
    listing && !/^[ \t]+[0-9]+ - / { listing = 0 }
    END { printf "all stages: %d passed, %d skipped, %d failed\n", total - failed - skipped, skipped, failed }
' "$log"
