#!/usr/bin/env bash
# Builds and runs every test:
#   1. the release build with warnings as errors: unit and command tests;
#   2. clang with AddressSanitizer and UndefinedBehaviorSanitizer: the same
#      tests again, with clang-tidy checking the program's sources;
#   3. the libFuzzer target for FUZZ_SECONDS seconds (default 60);
#   4. the Debian package and cmake --install.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== release build, warnings as errors"
cmake --workflow --preset ci
echo "== clang, sanitizers and clang-tidy"
cmake --workflow --preset sanitize
echo "== differential fuzzing, ${FUZZ_SECONDS:-60} s"
cmake --preset fuzz -DFUZZ_SECONDS="${FUZZ_SECONDS:-60}"
cmake --build --preset fuzz
ctest --preset fuzz
echo "== Debian package and install"
bash tests/package_check.sh
