#!/usr/bin/env bash
# Builds and runs every test: the release build with warnings as errors, the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer (with
# clang-tidy on the program's sources).
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== release build, warnings as errors"
cmake --workflow --preset ci
echo "== clang, sanitizers and clang-tidy"
cmake --workflow --preset sanitize
