#!/usr/bin/env bash
# Builds and runs every test, after checking the sources' formatting:
#   1. the release build with warnings as errors: unit and command tests;
#   2. clang with AddressSanitizer and UndefinedBehaviorSanitizer: the same
#      tests again, with clang-tidy checking the program's sources;
#   3. the libFuzzer target for FUZZ_SECONDS seconds (default 60);
#   4. the Debian package (contents, lintian) and cmake --install.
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
echo "== Debian package and install"
bash tests/package_check.sh

# "100% tests passed, 0 tests failed out of 22" from each CTest run.
sed -n 's/.* tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$log" |
    awk '{ failed += $1; total += $2 } END { printf "all stages: %d passed, %d failed\n", total - failed, failed }'
