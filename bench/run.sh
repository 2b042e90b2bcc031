#!/usr/bin/env bash
# Times str_to_raw where users' files live, against the floor for any
# converter that must see every byte (bench/rw_copy: read() and write()
# through one 256 KiB buffer) and against cp, an in-kernel copy; converting
# again over an earlier output against a fresh conversion; then many
# small files (the static build too), peak memory, instructions per byte, a one-sample-at-a-time
# reading of the format, and the block rearrangement alone.
#
#   bash bench/run.sh [scratch-dir ...]
#
# The scratch folders default to /dev/shm (tmpfs) and /var/tmp (on most
# machines the root disk). Needs hyperfine, valgrind, GNU time and Google
# Benchmark: bash tests/install_tools.sh bench. ROUNDS sets the rounds per
# folder and output kind (default 21). BASELINE=path/to/another/str_to_raw
# times that program too when converting again over an earlier output.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
command -v hyperfine >/dev/null || { echo "needs hyperfine: bash tests/install_tools.sh bench"; exit 1; }

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
cmake --preset static >/dev/null
cmake --build --preset static --target str_to_raw >/dev/null
bin=$root/build/bench
conv=$bin/converter/str_to_raw
conv_static=$root/build/static/converter/str_to_raw
copy=$bin/bench/rw_copy
copy_static=$bin/bench/rw_copy_static
ref=$bin/bench/sample_at_a_time
rounds=${ROUNDS:-21}
dirs=("$@")
((${#dirs[@]})) || dirs=(/dev/shm /var/tmp)

median() { sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.4f\n", m }'; }

scratch=()
trap 'rm -rf "${scratch[@]}"' EXIT
summary=$(mktemp)
again_summary=$(mktemp)
scratch+=("$summary" "$again_summary")

# One round: the three programs once each, in the order given, each after
# the outputs are deleted (new) or with its own last output still there
# (overwritten). Each writes a file of its own: the copy's and cp's are
# byte-for-byte twins of the input, which the converter rightly refuses to
# take for an earlier output of its own. hyperfine runs the deletion
# outside the timing.
round() { # mode, then the three commands in this round's order
    local mode=$1
    shift
    local prepare=()
    [ "$mode" = new ] && prepare=(--prepare "rm -f big.str.raw copy.str.raw cp.raw")
    hyperfine -N --style none --runs 1 "${prepare[@]}" --export-csv round.csv "$@" >/dev/null 2>&1
    # Means by command, in the fixed order converter, copy, cp.
    for c in "$conv big.str" "$copy copy.str" "cp big.str cp.raw"; do
        awk -F, -v c="$c" '$1 == c { print $2 }' round.csv
    done | paste -sd' '
}

# Converting again over an existing output, the program's own earlier
# conversion of the same input, against a fresh conversion, and against
# the program $BASELINE when it is given, each with outputs of its own
# (base.str is a hard link to big.str). Before each run the file system
# writes back what it holds, so that the earlier output lies on the disk,
# as one from an earlier session does. One round runs each once, in an
# order that rotates; prints the median seconds and the medians of the
# rounds' own ratios, with their middle half.
again() { # dir, fs
    local names=(fresh again) cmds=("$conv big.str" "$conv big.str")
    local preps=("sh -c 'rm -f big.str.raw && sync'" "sync")
    if [ -n "${BASELINE:-}" ]; then
        ln -f big.str base.str
        names+=(base_fresh base_again)
        cmds+=("$BASELINE base.str" "$BASELINE base.str")
        preps+=("sh -c 'rm -f base.str.raw && sync'" "sync")
    fi
    "$conv" big.str
    [ -z "${BASELINE:-}" ] || "$BASELINE" base.str
    local n=${#names[@]} r i j args
    : >again.txt
    for ((r = 0; r < rounds; r++)); do
        args=()
        for ((i = 0; i < n; i++)); do
            j=$(((i + r) % n))
            args+=(--prepare "${preps[j]}" -n "${names[j]}" "${cmds[j]}")
        done
        hyperfine -N --style none --runs 1 --export-csv again.csv "${args[@]}" >/dev/null 2>&1
        for name in "${names[@]}"; do
            awk -F, -v c="$name" '$1 == c { print $2 }' again.csv
        done | paste -sd' ' >>again.txt
    done
    ratio() { awk "{ print $1 }" again.txt | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f (%.2f-%.2f)", m, v[int(NR / 4) + 1], v[int(3 * NR / 4) + 1] }'; }
    local line
    line=$(printf '%-10s %-6s %8.4f %8.4f %-18s' "$1" "$2" "$(awk '{ print $1 }' again.txt | median)" \
        "$(awk '{ print $2 }' again.txt | median)" "$(ratio '$2 / $1')")
    if [ -n "${BASELINE:-}" ]; then
        line+=$(printf ' %8.4f %8.4f %-18s %-18s' "$(awk '{ print $3 }' again.txt | median)" \
            "$(awk '{ print $4 }' again.txt | median)" "$(ratio '$1 / $3')" "$(ratio '$2 / $4')")
    fi
    echo "$line" | tee -a "$again_summary"
    rm -f big.str.raw base.str base.str.raw
}

for dir in "${dirs[@]}"; do
    work=$(mktemp -d "$dir/str_to_raw_bench.XXXXXX")
    scratch+=("$work")
    first_work=${first_work:-$work}
    cd "$work"
    fs=$(df --output=fstype . | tail -n 1)
    echo "== $dir ($fs): 256 MiB of random bytes, $rounds rounds per output kind"
    head -c $((256 << 20)) /dev/urandom >big.str
    ln big.str copy.str
    for mode in new overwritten; do
        # So that the first overwritten round finds an output for each.
        "$conv" big.str && "$copy" copy.str && cp big.str cp.raw
        : >times.txt
        orders=("$conv big.str|$copy copy.str|cp big.str cp.raw"
                "$copy copy.str|cp big.str cp.raw|$conv big.str"
                "cp big.str cp.raw|$conv big.str|$copy copy.str")
        for ((r = 0; r < rounds; r++)); do
            IFS='|' read -r a b c <<<"${orders[r % 3]}"
            round "$mode" "$a" "$b" "$c" >>times.txt
        done
        conv_s=$(awk '{ print $1 }' times.txt | median)
        copy_s=$(awk '{ print $2 }' times.txt | median)
        cp_s=$(awk '{ print $3 }' times.txt | median)
        vs_copy=$(awk '{ print $1 / $2 }' times.txt | median)
        vs_cp=$(awk '{ print $1 / $3 }' times.txt | median)
        spread=$(awk '{ print $1 / $2 }' times.txt | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f-%.2f", v[int(NR / 4) + 1], v[int(3 * NR / 4) + 1] }')
        printf '%-10s %-6s %-12s %8.4f %8.4f %8.4f %8.3f %10s %8.3f\n' "$dir" "$fs" "$mode" \
            "$conv_s" "$copy_s" "$cp_s" "$vs_copy" "$spread" "$vs_cp" | tee -a "$summary"
    done
    rm -f big.str.raw copy.str copy.str.raw cp.raw

    echo "== $dir ($fs): converting again over the earlier output, $rounds rounds"
    again "$dir" "$fs"

    echo "== $dir: 2000 files of 16 KiB, one process each"
    mkdir small
    head -c $((2000 * 16384)) /dev/urandom | split -b 16384 -a 4 -d --additional-suffix=.str - small/f
    find small -name '*.str' -print0 >list
    hyperfine -N --style basic --runs 5 --prepare "find small -name *.raw -delete" \
        --export-csv small.csv \
        "xargs -0 -n 1 -a list $conv" "xargs -0 -n 1 -a list $conv_static" \
        "xargs -0 -n 1 -a list $copy" "xargs -0 -n 1 -a list $copy_static" >/dev/null
    awk -F, 'NR > 1 { n = split($1, w, "/"); printf "  %-22s %7.1f us a file\n", w[n - 2] "/" w[n], $2 / 2000 * 1e6 }' small.csv
    cd "$root"
done

echo
echo "== median seconds and ratios (ratio: median of the rounds' own ratios; spread: their middle half)"
printf '%-10s %-6s %-12s %8s %8s %8s %8s %10s %8s\n' folder fs output str_to_raw rw_copy cp "÷ copy" spread "÷ cp"
cat "$summary"
echo
echo "== converting again over the earlier output (median seconds; ratios: median of the rounds' own, middle half)"
header=$(printf '%-10s %-6s %8s %8s %-18s' folder fs fresh again "again ÷ fresh")
[ -z "${BASELINE:-}" ] || header+=$(printf ' %8s %8s %-18s %-18s' "base fresh" "base again" "fresh ÷ base" "again ÷ base")
echo "$header"
cat "$again_summary"

cd "$first_work"
head -c $((8 << 20)) /dev/urandom >mid.str
head -c $((1 << 20)) mid.str >small.str

echo
echo "== byte-exactness: str_to_raw against the one-sample-at-a-time reading, 8 MiB"
"$conv" mid.str && mv mid.str.raw conv.raw
"$ref" mid.str && mv mid.str.raw ref.raw
cmp conv.raw ref.raw && echo "identical"
echo "== the one-sample-at-a-time reading, 8 MiB, 3 runs"
hyperfine -N --style basic --runs 3 "$ref mid.str" "$conv mid.str" 2>/dev/null | grep -E 'Time|±' || true

echo
echo "== peak resident memory of str_to_raw"
head -c $((256 << 20)) /dev/urandom >big.str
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
echo "== block rearrangement alone (Google Benchmark; G/s here means GiB/s)"
"$bin/bench/deinterleave_bench" --benchmark_min_time=0.2 --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
