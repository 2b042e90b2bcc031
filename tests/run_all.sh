#!/usr/bin/env bash
# Builds and runs the tests, stage by stage; with no argument every stage,
# as CI does, or only the stages named:
#   bash tests/run_all.sh [STAGE...]
# The stages, their titles, their commands and what each needs are the table
# in tests/tools.sh (bash tests/install_tools.sh [STAGE...] installs it). A
# stage whose commands or libraries are missing is skipped before it starts,
# on one line that names them and the command that installs them. A stage
# that fails does not stop the ones after it. The run ends with one line
# that adds up the results of the stages it ran, and a status of 1 when
# anything failed (a skip is no failure):
#   stages formatting ci: 96 passed, 7 skipped, 0 failed
# Each CTest test counts once, as CTest reported it in its JUnit file. A
# stage that is a script counts once, passed or failed, and each part it
# leaves out counts as skipped (the script prints "skipped: " and why). A
# stage whose tools are missing counts as one skipped; a stage that fails
# outside its tests (a build error) as one failed.
set -uo pipefail
cd "$(dirname "$0")/.."
. tests/tools.sh
. tests/counts.sh
. packaging/release_files.sh
. tests/wine.sh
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

# Runs one stage of the table, unless a command or library it needs is
# missing, and counts its results.
run_stage() { # name
    local name=$1 missing
    echo "== $name: ${titles[$name]}" | tee -a "$log"
    missing=$(missing_tools "$name")
    if [ -n "$missing" ]; then
        echo "skipped: needs $missing, which bash tests/install_tools.sh $name installs" | tee -a "$log"
        skipped=$((skipped + 1))
        return
    fi
    local preset=${ctest_presets[$name]:-} junit= command_line
    if [ -n "$preset" ]; then
        # CTest's results, written by the preset's test step: a file left by
        # an earlier run must not stand for this one.
        junit=build/$preset/ctest-junit.xml
        rm -f "$junit"
    fi
    read -ra command_line <<<"${runs[$name]}"
    local start=$SECONDS
    "${command_line[@]}" 2>&1 | tee "$stage_log"
    local status=${PIPESTATUS[0]} p s f
    cat "$stage_log" >>"$log"
    if [ -n "$junit" ]; then
        read -r p s f < <(count_ctest "$status" "$junit")
    else
        read -r p s f < <(count_script "$status" <"$stage_log")
    fi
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
        [ -n "$(missing_tools "release.$target")" ] || targets+=("$target")
    done
    rm -rf build/dist
    if ((${#targets[@]})); then
        bash packaging/release.sh "${targets[@]}" || return
    fi
    bash packaging/check.sh || return
    ((${#targets[@]} == 0)) || bash packaging/reproducible.sh build/dist
}

windows() {
    start_wine
    trap stop_wine EXIT
    cmake --workflow --preset windows
}

for name in "${names[@]}"; do
    run_stage "$name"
done
rm -f "$stage_log"

echo "$summary: $passed passed, $skipped skipped, $failed failed" | tee -a "$log"
((failed == 0))
