#!/usr/bin/env bash
# Times str_to_raw against a plain copy of the same bytes (the floor no
# converter beats) and a one-sample-at-a-time reading of the format, and
# measures peak memory, instructions per byte and the block rearrangement
# alone. Usage: bash bench/run.sh [scratch-dir]
#
# The scratch directory defaults to /dev/shm, so that the timings measure
# the programs and page-cache copies, not the disk's writeback.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
bin=$root/build/bench
conv=$bin/converter/str_to_raw
copy=$bin/bench/plain_copy
ref=$bin/bench/sample_at_a_time

base=${1:-/dev/shm}
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/str_to_raw_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "== inputs (random bytes) in $work"
head -c $((256 << 20)) /dev/urandom >big.str
head -c $((8 << 20)) big.str >mid.str
head -c $((1 << 20)) big.str >small.str

# Byte-exactness first: the converter and the reference must agree.
"$conv" mid.str && mv mid.str.raw conv.raw
"$ref" mid.str && mv mid.str.raw ref.raw
cmp conv.raw ref.raw && echo "str_to_raw and the sample-at-a-time reference agree on 8 MiB"
rm -f conv.raw ref.raw

echo
echo "== wall time, 256 MiB input, medians"
# The machine's speed drifts, so str_to_raw and the copy are timed in turns,
# round after round, which of the two goes first alternating; the ratio is
# the median of the rounds' ratios.
median() { sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.4f\n", m }'; }
rounds=${ROUNDS:-41}
: >conv.txt
: >copy.txt
: >ratio.txt
: >ref.txt
record() { # converter seconds, copy seconds
    echo "$1" >>conv.txt
    echo "$2" >>copy.txt
    awk -v a="$1" -v b="$2" 'BEGIN { print a / b }' >>ratio.txt
}
if command -v hyperfine >/dev/null; then
    echo "(hyperfine: $rounds rounds of 2 runs each, then 3 runs of the reference)"
    pair() {
        hyperfine -N --style none --warmup 1 --runs 2 --export-csv round.csv "$1" "$2" >/dev/null
        { read -r; IFS=, read -r _ _ _ x _; IFS=, read -r _ _ _ y _; } <round.csv
    }
    for ((r = 0; r < rounds; r++)); do
        if ((r % 2)); then pair "$copy big.str" "$conv big.str" && record "$y" "$x"; else pair "$conv big.str" "$copy big.str" && record "$x" "$y"; fi
    done
    hyperfine -N --style none --runs 3 --export-csv round.csv "$ref big.str" >/dev/null
    { read -r; IFS=, read -r _ _ _ c _; } <round.csv
    echo "$c" >>ref.txt
else
    echo "(hyperfine not installed: /usr/bin/time, $rounds rounds, then 3 runs of the reference)"
    timed() { /usr/bin/time -f %e -o t.txt "$@" && cat t.txt; }
    for ((r = 0; r < rounds; r++)); do
        if ((r % 2)); then b=$(timed "$copy" big.str) a=$(timed "$conv" big.str); else a=$(timed "$conv" big.str) b=$(timed "$copy" big.str); fi
        record "$a" "$b"
    done
    for r in 1 2 3; do timed "$ref" big.str; done >>ref.txt
fi
conv_s=$(median <conv.txt)
copy_s=$(median <copy.txt)
ref_s=$(median <ref.txt)
printf '%-18s %10s %10s\n' program "median s" "× copy"
printf '%-18s %10.4f %10.3f   (median of the rounds\x27 ratios)\n' str_to_raw "$conv_s" "$(median <ratio.txt)"
printf '%-18s %10.4f %10.3f\n' plain_copy "$copy_s" 1
printf '%-18s %10.4f %10.3f\n' sample_at_a_time "$ref_s" "$(awk -v a="$ref_s" -v b="$copy_s" 'BEGIN { print a / b }')"

echo
echo "== peak resident memory of str_to_raw"
for f in small.str big.str; do
    /usr/bin/time -f %M -o m.txt "$conv" "$f"
    printf '%-10s %6s KiB\n' "$f" "$(cat m.txt)"
done

if command -v valgrind >/dev/null; then
    echo
    echo "== user-space instructions per input byte (callgrind, 8 MiB input)"
    valgrind --tool=callgrind --callgrind-out-file=cg.out "$conv" mid.str 2>cg.log
    refs=$(sed -n 's/.*refs: *//p' cg.log | tr -d ,)
    echo "$refs instructions for $((8 << 20)) bytes: $(awk -v r="$refs" 'BEGIN { printf "%.3f", r / (8 * 1048576) }') per byte"
fi

echo
echo "== block rearrangement alone (Google Benchmark)"
"$bin/bench/deinterleave_bench" --benchmark_min_time=0.2
