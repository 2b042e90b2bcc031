#!/usr/bin/env bash
# Runs the manual page's commands, exactly as printed there, each on a
# fixture that shows what it promises:
#   - the batch commands, on a folder of good stream files with two bad ones
#     among them: every good file converted, each bad one named, and a
#     non-zero status;
#   - the watchers, on a conversion held at its start until the watcher has
#     found it: the watcher names the input, the output is right, and the
#     command line ends with the conversion's status;
#   - the named pipes, from a compressed stream file into a WAV file: sox
#     gets exactly the program's output, and the pipes are gone afterwards.
# Ends with 77, which CTest takes for a skip, when a tool an example needs is
# not installed and nothing failed.
# Usage: batch_examples.sh PROGRAM_DIR MAN_PAGE
set -euo pipefail
program_dir=$(cd "$1" && pwd) man_page=$2
export PATH="$program_dir:$PATH"

# The examples' text: the .EX blocks of the page, with groff's escapes undone.
examples() {
    awk '/^\.EX/ { block = ""; inside = 1; next }
         /^\.EE/ { print block; print "\x1e"; inside = 0; next }
         inside  { block = block (block == "" ? "" : "\n") $0 }' "$man_page" |
        sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\e/\\/g'
}
pick() { examples | awk -v RS='\x1e\n' -v word="$1" 'index($0, word) { printf "%s", $0 }'; }

# The program's own output for a copy of a file, to compare with.
reference() { # file, copy
    cp "$1" "$2"
    rm -f "$2.raw"
    str_to_raw "$2"
}

# Each fixture: prepare_KIND sets up $work; run_KIND runs $command in it and
# leaves its output in $work/out.txt and its status in $command_status;
# check_KIND sets status=1 on each broken promise.
prepare_batch() {
    mkdir -p "$work/tracks/deeper"
    for i in $(seq 1 20); do
        head -c $((i * 700)) /dev/urandom >"$work/tracks/t$i.str"
    done
    ln -s nowhere "$work/tracks/lost.str"              # input cannot be opened
    head -c 3000 /dev/urandom >"$work/tracks/deeper/blocked.str"
    mkdir "$work/tracks/deeper/blocked.str.raw"        # output cannot be created
}
run_batch() {
    command_status=0
    (cd "$work" && timeout 120 bash -c "$command") >"$work/out.txt" 2>&1 || command_status=$?
}
check_batch() {
    [ "$command_status" -ne 0 ] || { echo "$tool: a failed file left the status at 0"; status=1; }
    for bad in tracks/lost.str tracks/deeper/blocked.str; do
        grep -qF "$bad" "$work/out.txt" || { echo "$tool: $bad failed unnamed"; status=1; }
    done
    for i in $(seq 1 20); do
        f=$work/tracks/t$i.str
        want=$(($(stat -c %s "$f") / 1024 * 1024))
        [ -f "$f.raw" ] && [ "$(stat -c %s "$f.raw")" = "$want" ] ||
            { echo "$tool: t$i.str was not converted"; status=1; }
    done
}

# The output path is a FIFO whose reader waits until the watcher shows the
# input, so that the conversion cannot end before it is watched.
prepare_watch() {
    mkdir -p "$work/tracks"
    head -c $((4 * 1024 * 1024 + 100)) /dev/urandom >"$work/tracks/long.str"
    reference "$work/tracks/long.str" "$work/expected.str"
    mkfifo "$work/tracks/long.str.raw"
}
run_watch() {
    command_status=0
    # progress draws with curses, which needs a terminal type.
    (cd "$work" && TERM=xterm timeout 120 bash -c "$command") >"$work/out.txt" 2>&1 &
    local running=$!
    for _ in $(seq 1 600); do
        grep -q long.str "$work/out.txt" && break
        sleep 0.1
    done
    cat "$work/tracks/long.str.raw" >"$work/got.raw"
    wait "$running" || command_status=$?
}
check_watch() {
    [ "$command_status" -eq 0 ] || { echo "$tool: the command line ended with $command_status"; status=1; }
    grep -q long.str "$work/out.txt" || { echo "$tool: the watcher never showed tracks/long.str"; status=1; }
    cmp "$work/got.raw" "$work/expected.str.raw" || { echo "$tool: the watched conversion differs"; status=1; }
}

prepare_stream() {
    mkdir -p "$work/tracks"
    head -c 5000 /dev/urandom >"$work/intro.str.plain"
    gzip -n <"$work/intro.str.plain" >"$work/tracks/intro.str.gz"
    reference "$work/intro.str.plain" "$work/expected.str"
}
run_stream() { run_batch; }
check_stream() {
    [ "$command_status" -eq 0 ] || { echo "$tool: the command lines ended with $command_status"; status=1; }
    if [ -f "$work/intro.wav" ]; then
        sox "$work/intro.wav" -t raw "$work/got.raw"
        cmp "$work/got.raw" "$work/expected.str.raw" || { echo "$tool: the WAV file's samples differ"; status=1; }
    else
        echo "$tool: no intro.wav"
        status=1
    fi
    for left in intro.str intro.str.raw; do
        [ ! -e "$work/$left" ] || { echo "$tool: $left is left behind"; status=1; }
    done
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# GNU parallel keeps files of its own in ~/.parallel unless told otherwise:
# here they go with the scratch folder, and the user's home is left alone.
export PARALLEL_HOME=$scratch/parallel
status=0
missing=() # the tools that are not installed here: their examples are skipped
# The words that pick an example, the tool it needs, and its fixture.
for row in "xargs:xargs:batch" "parallel:parallel:batch" "progress -m:progress:watch" "pv -d:pv:watch" \
    "mkfifo:sox:stream"; do
    IFS=: read -r word tool kind <<<"$row"
    command=$(pick "$word")
    [ -n "$command" ] || { echo "no $word example in $man_page"; exit 1; }
    if ! command -v "$tool" >/dev/null; then
        missing+=("$tool")
        continue
    fi

    work=$scratch/$tool
    mkdir -p "$work"
    "prepare_$kind"
    "run_$kind"
    echo "== $tool example: status $command_status"
    tr '\r\033' '\n~' <"$work/out.txt" | tail -n 20
    "check_$kind"
done
# A failure counts before a skip; a skip (77 to CTest) before a pass.
if [ "$status" = 0 ] && ((${#missing[@]})); then
    echo "skipped: ${missing[*]} not installed, so its example did not run"
    exit 77
fi
exit $status
