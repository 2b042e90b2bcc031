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
runs=${RUNS:-15}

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

# Byte-exactness first: all three must write the same raw file.
"$conv" mid.str && mv mid.str.raw conv.raw
"$ref" mid.str && mv mid.str.raw ref.raw
cmp conv.raw ref.raw && echo "str_to_raw and the sample-at-a-time reference agree on 8 MiB"
rm -f conv.raw ref.raw

echo
echo "== wall time, 256 MiB input, $runs runs each, medians"
median() { sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.4f\n", m }'; }
declare -A wall
names=(str_to_raw plain_copy sample_at_a_time)
cmds=("$conv big.str" "$copy big.str" "$ref big.str")
if command -v hyperfine >/dev/null; then
    hyperfine -N --style basic --warmup 3 --runs "$runs" --export-csv times.csv \
        -n str_to_raw "${cmds[0]}" -n plain_copy "${cmds[1]}" -n sample_at_a_time "${cmds[2]}" >/dev/null
    while IFS=, read -r name _ _ med _; do wall[$name]=$med; done < <(tail -n +2 times.csv)
else
    echo "(hyperfine not installed: timing with /usr/bin/time, one command after another)"
    for i in 0 1 2; do
        for ((r = 0; r < runs; r++)); do
            /usr/bin/time -f %e -o t.txt ${cmds[$i]}
            cat t.txt
        done | median >m.txt
        wall[${names[$i]}]=$(cat m.txt)
    done
fi
printf '%-18s %10s %10s\n' program "median s" "× copy"
for n in "${names[@]}"; do
    printf '%-18s %10.4f %10.3f\n' "$n" "${wall[$n]}" "$(echo "${wall[$n]} ${wall[plain_copy]}" | awk '{ print $1 / $2 }')"
done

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
