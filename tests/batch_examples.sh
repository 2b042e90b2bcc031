#!/usr/bin/env bash
# Runs the batch examples of the manual page, exactly as printed there, on a
# folder of good stream files with two bad ones among them, and checks that
# the README shows the same commands. Each example must convert every good
# file, name each bad one, and end with a non-zero status. Ends with 77,
# which CTest takes for a skip, when xargs or parallel is not installed and
# nothing failed.
# Usage: batch_examples.sh PROGRAM_DIR MAN_PAGE README
set -euo pipefail
program_dir=$(cd "$1" && pwd) man_page=$2 readme=$3
export PATH="$program_dir:$PATH"

# The examples' text: the .EX blocks of the page, with groff's escapes undone.
examples() {
    awk '/^\.EX/ { block = ""; inside = 1; next }
         /^\.EE/ { print block; print "\x1e"; inside = 0; next }
         inside  { block = block (block == "" ? "" : "\n") $0 }' "$man_page" |
        sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\e/\\/g'
}
pick() { examples | awk -v RS='\x1e\n' -v word="$1" 'index($0, word) { printf "%s", $0 }'; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
missing=() # the commands that are not installed here: their examples are skipped
for tool in xargs parallel; do
    command=$(pick "$tool")
    [ -n "$command" ] || { echo "no $tool example in $man_page"; exit 1; }
    while IFS= read -r line; do
        grep -qF -- "$line" "$readme" || { echo "README lacks this line of the $tool example: $line"; status=1; }
    done <<<"$command"
    if ! command -v "$tool" >/dev/null; then
        missing+=("$tool")
        continue
    fi

    work=$scratch/$tool
    mkdir -p "$work/tracks/deeper"
    for i in $(seq 1 20); do
        head -c $((i * 700)) /dev/urandom >"$work/tracks/t$i.str"
    done
    ln -s nowhere "$work/tracks/lost.str"              # input cannot be opened
    head -c 3000 /dev/urandom >"$work/tracks/deeper/blocked.str"
    mkdir "$work/tracks/deeper/blocked.str.raw"        # output cannot be created

    set +e
    (cd "$work" && bash -c "$command") >"$work/out.txt" 2>&1
    batch_status=$?
    set -e
    echo "== $tool example: status $batch_status"
    cat "$work/out.txt"
    [ "$batch_status" -ne 0 ] || { echo "$tool: a failed file left the status at 0"; status=1; }
    for bad in tracks/lost.str tracks/deeper/blocked.str; do
        grep -qF "$bad" "$work/out.txt" || { echo "$tool: $bad failed unnamed"; status=1; }
    done
    for i in $(seq 1 20); do
        f=$work/tracks/t$i.str
        want=$(( $(stat -c %s "$f") / 1024 * 1024 ))
        [ -f "$f.raw" ] && [ "$(stat -c %s "$f.raw")" = "$want" ] ||
            { echo "$tool: t$i.str was not converted"; status=1; }
    done
done
# A failure counts before a skip; a skip (77 to CTest) before a pass.
if [ "$status" = 0 ] && ((${#missing[@]})); then
    echo "skipped: ${missing[*]} not installed, so its example did not run"
    exit 77
fi
exit $status
