#!/usr/bin/env bash
# How tests/run_all.sh counts and skips, checked against the real thing: a
# CTest project of its own in a scratch folder, with a test of each kind
# CTest knows, run by this CMake's ctest into its JUnit file; and a stage
# that needs a command and a library this machine has not got.
#   counts_test.sh CMAKE CTEST SOURCE_DIR
set -uo pipefail
cmake=$1 ctest=$2 source=$3
. "$source/tests/tools.sh"
. "$source/tests/counts.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
expect() { # what, expected, got
    if [ "$2" != "$3" ]; then
        printf '%s: expected "%s", got "%s"\n' "$1" "$2" "$3"
        failures=$((failures + 1))
    fi
}

# Two that pass (one with markup in its name and output), one that fails,
# one that times out, two that skip themselves, one whose program is not
# there (CTest fails the run for it), one disabled (left out of every
# count).
mkdir "$scratch/project"
cat >"$scratch/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(counts NONE)
enable_testing()
add_test(NAME passes COMMAND true)
add_test(NAME "passes <too> & \"so\"" COMMAND sh -c "echo '</testcase> <testcase status=\"fail\">'")
add_test(NAME fails COMMAND false)
add_test(NAME times_out COMMAND sleep 10)
set_tests_properties(times_out PROPERTIES TIMEOUT 1)
add_test(NAME skips_by_status COMMAND sh -c "exit 77")
set_tests_properties(skips_by_status PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME skips_by_output COMMAND sh -c "echo 'skipped: not here'")
set_tests_properties(skips_by_output PROPERTIES SKIP_REGULAR_EXPRESSION "skipped: ")
add_test(NAME has_no_program COMMAND "${CMAKE_CURRENT_BINARY_DIR}/no-such-program")
add_test(NAME disabled COMMAND false)
set_tests_properties(disabled PROPERTIES DISABLED ON)
EOF
"$cmake" -S "$scratch/project" -B "$scratch/build" >/dev/null
"$ctest" --test-dir "$scratch/build" --output-junit junit.xml >/dev/null 2>&1
status=$?
expect "CTest's status" 8 "$status"
expect "the counts of a CTest run" "2 2 3" "$(count_ctest "$status" "$scratch/build/junit.xml")"
# A run that never got to its tests (a build error) leaves no file.
expect "a failed build" "0 0 1" "$(count_ctest 1 "$scratch/build/no-junit.xml")"
expect "a passing script" "1 2 0" "$(printf 'skipped: a\nok\nskipped: b\n' | count_script 0)"
expect "a failing script" "0 0 1" "$(echo fine | count_script 1)"

# A stage whose command and library are missing names both, its library by
# the name a reader knows; one with all it needs names nothing.
commands[made_up]="sh no-such-command-here"
libraries[made_up]="libgtest-dev libno-such-library-dev"
library_names[libno-such-library-dev]="No Such Library"
missing=$(missing_tools made_up)
if command -v dpkg-query >/dev/null && installed_package libgtest-dev; then
    expect "what the stage lacks" "no-such-command-here, No Such Library (libno-such-library-dev)" "$missing"
else
    # The tests' own configuring needed GoogleTest: without dpkg no library
    # is looked for.
    echo "no dpkg here: the libraries' check is left out"
fi
commands[complete]="sh"
expect "what a complete stage lacks" "" "$(missing_tools complete)"

((failures == 0)) || exit 1
echo "counts and skips: ok"
