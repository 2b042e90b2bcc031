#!/usr/bin/env bash
# The Windows program under wine, given files that only a Unix system
# under it can make, through Z:, wine's name for the Unix root:
#   bash wine_unix_files.sh WINE PROGRAM VIEW CASE
# WINE starts Windows programs, PROGRAM is str_to_raw.exe's Unix path and
# VIEW is float_time_view.py. CASE is one of:
#   fifo            the input a FIFO, which the program sees as a pipe:
#                   over an earlier, longer output it converts and the
#                   output holds the conversion alone; and another program
#                   writing into the output between two of the run's
#                   batches (read as they come through the FIFO) stops the
#                   run before its next write
#   zero_size_view  the input and output seen through VIEW --zero-sizes, a
#                   FUSE view that shows every size as 0: the output holds
#                   the whole conversion, a new one or over an earlier one,
#                   shorter or longer, which the run read and so emptied
# Ends 77, after a line "skipped: " and why, when the machine cannot make
# the files; with 1 and what differed when the program fails a case.
set -uo pipefail
wine=$1 program=$(realpath "$2") view=$(realpath "$3") case=$4

skip() {
    echo "skipped: $*"
    exit 77
}

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

python=/usr/bin/python3 # Debian's own, where Debian's python3-fusepy is
[ -x "$python" ] || skip "needs python3, which computes the expected conversion"

# A scratch folder of this run's own, removed with everything in it, the
# view unmounted first.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/str_to_raw_test.XXXXXX") || exit 1
server=
cleanup() {
    if [ -n "$server" ]; then
        if [ "$(id -u)" = 0 ]; then
            umount -l "$scratch/view" 2>/dev/null
        else
            fusermount3 -u -z "$scratch/view" 2>/dev/null
        fi
        kill "$server" 2>/dev/null
        wait "$server" 2>/dev/null
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
cd "$scratch" || exit 1

# The conversion, the slow, obvious way: in each block of 1024 bytes, the
# first 512 bytes' 2-byte samples alternate with the last 512's; a short
# block at the end is left out.
convert() { # input, output
    "$python" - "$1" "$2" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()
out = bytearray()
for base in range(0, len(data) // 1024 * 1024, 1024):
    a, b = data[base:base + 512], data[base + 512:base + 1024]
    for i in range(0, 512, 2):
        out += a[i:i + 2] + b[i:i + 2]
open(sys.argv[2], 'wb').write(out)
EOF
}

# Runs the program on the Unix path $1 through Z:; its standard output goes
# to out.txt and its error stream to err.txt. Returns its status.
run() {
    "$wine" "$program" "Z:$1" >out.txt 2>err.txt </dev/null
}

expect_run() { # what, status, standard output
    local what=$1 status=$2 out=$3 got=$4
    [ "$got" = "$status" ] || fail "$what: status $got, not $status; output $(cat out.txt), error $(cat err.txt)"
    [ "$(cat out.txt)" = "$out" ] || fail "$what: the output line is \"$(cat out.txt)\", not \"$out\""
}

same_bytes() { # what, file, expected file
    cmp -s "$2" "$3" || fail "$1: $2 holds $(stat -c %s "$2") bytes, not the $(stat -c %s "$3") expected"
}

size_of() {
    stat -c %s "$1" 2>/dev/null
}

# Ends a writer into the FIFO that may still wait for a reader, when the run
# failed before it opened its input.
stop() {
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

shared_line=$(printf 'Error: another program writes the output file\r')

fifo() {
    # 2 batches of 256 KiB and a part, and its conversion.
    head -c $((2 * 262144 + 5 * 1024 + 77)) /dev/urandom >recording
    convert recording expected
    mkfifo x.str || skip "cannot make a FIFO here"

    head -c $((3 * 262144)) /dev/urandom >x.str.raw
    cat recording >x.str &
    run "$scratch/x.str"
    expect_run "a FIFO over an earlier, longer output" 0 "" $?
    stop $!
    same_bytes "a FIFO over an earlier, longer output" x.str.raw expected

    # The first batch goes through the FIFO alone, and once the run has
    # written it another program adds a byte to the output; then the rest.
    rm x.str.raw
    (
        exec 3>x.str
        head -c 262144 recording >&3
        for _ in $(seq 6000); do
            [ "$(size_of x.str.raw)" = 262144 ] && break
            sleep 0.01
        done
        printf x >>x.str.raw
        tail -c +262145 recording >&3 2>/dev/null
    ) &
    run "$scratch/x.str"
    expect_run "another program writing the output" 255 "$shared_line" $?
    stop $!
    { head -c 262144 expected && printf x; } >expected.first
    same_bytes "another program writing the output: the first batch and its byte" x.str.raw expected.first
}

zero_size_view() {
    "$python" -c 'import fusepy' 2>/dev/null || skip "needs Debian's python3-fusepy (bash tests/install_tools.sh)"
    [ -r /dev/fuse ] && [ -w /dev/fuse ] || skip "cannot open /dev/fuse"
    if [ "$(id -u)" != 0 ] && ! command -v fusermount3 >/dev/null; then
        skip "the run is not root, and fusermount3 (fuse3), which mounts FUSE for users, is not installed"
    fi
    mkdir real view
    head -c $((3 * 262144 + 5 * 1024 + 333)) /dev/urandom >real/x.str
    convert real/x.str expected
    cp real/x.str input
    "$python" "$view" "$scratch/real" "$scratch/view" --zero-sizes >server.log 2>&1 &
    server=$!
    local outside
    outside=$(stat -c %d .)
    for _ in $(seq 1000); do
        [ "$(stat -c %d view 2>/dev/null)" != "$outside" ] && break
        kill -0 "$server" 2>/dev/null || skip "the view did not mount: $(head -n 1 server.log)"
        sleep 0.01
    done
    [ "$(stat -c %d view)" != "$outside" ] || skip "the view did not mount in ten seconds"

    local what earlier
    for earlier in none $((2 * 1024)) $((3 * 262144 + 25000)); do
        rm -f real/x.str.raw
        what="a new output"
        if [ "$earlier" != none ]; then
            head -c "$earlier" /dev/urandom >real/x.str.raw
            what="over an earlier output of $earlier bytes"
        fi
        run "$scratch/view/x.str"
        expect_run "$what" 0 "" $?
        same_bytes "$what" real/x.str.raw expected
        same_bytes "$what: the input" real/x.str input
        # What the run saw of its output: no size.
        [ "$(size_of view/x.str.raw)" = 0 ] || fail "$what: the view shows the output's size"
    done
}

case $case in
fifo) fifo ;;
zero_size_view) zero_size_view ;;
*)
    echo "usage: bash wine_unix_files.sh WINE PROGRAM VIEW fifo|zero_size_view" >&2
    exit 2
    ;;
esac
((failures == 0)) || exit 1
echo "passed: $case"
