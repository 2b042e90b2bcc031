#!/usr/bin/env bash
# What the same-file guard costs, paired against other builds: a fresh
# conversion (no earlier output), converting again over an earlier output,
# and a run through a view whose x.str.raw leads back to the input, on
# random bytes and on silence, in each scratch folder given.
#
#   NEW=path/to/str_to_raw OLD=path/to/older/str_to_raw [BASE=path/to/another] \
#       bash bench/guard_cost.sh [scratch-dir ...]
#
# NEW defaults to this tree's release build (built first). The folders
# default to /dev/shm (tmpfs) and /var/tmp. SIZES_MIB (default "256 1024")
# and ROUNDS (default 11) set the sizes and the paired rounds; DROP=1 drops
# the whole page cache before each run (root), for cold figures; VIEW=0
# leaves out the run through a view (which needs bindfs). Then, in each
# folder and its view, size_check_bench: the size check before each write
# against the calls it makes and one batch's write (SIZE_CHECK=0: not).
#
# Over random bytes the earlier output is the conversion, which differs
# from the input in its first block, so the run empties it and writes it
# again; over silence the conversion is silence, the output already holds
# it, and the run compares both files whole and writes nothing. Through the
# view (bindfs, x.str.raw a symbolic link to the input's real path) the
# output is the input: random bytes are refused (status 255), silence is
# found already converted (status 0); the comparison reads both whole.
#
# One round runs every program on every case once, in an order that
# rotates from round to round, each run after a `sync` (and after deleting
# the output, for a fresh conversion): every file is in the page cache,
# clean, unless DROP=1. Prints median seconds and, for each pair, the median
# of the rounds' own ratios with their middle half.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
command -v hyperfine >/dev/null || { echo "needs hyperfine: bash tests/install_tools.sh bench"; exit 1; }
if [ -z "${NEW:-}" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target str_to_raw >/dev/null
    NEW=$root/build/release/converter/str_to_raw
fi
[ -n "${OLD:-}" ] || { echo "OLD=path/to/older/str_to_raw is needed"; exit 1; }
# The runs take place in the scratch folders.
NEW=$(realpath "$NEW") OLD=$(realpath "$OLD")
[ -z "${BASE:-}" ] || BASE=$(realpath "$BASE")
names=(new old)
progs=("$NEW" "$OLD")
if [ -n "${BASE:-}" ]; then
    names+=(base)
    progs+=("$BASE")
fi
# The size check's own benchmark, unless SIZE_CHECK=0 (needs Google
# Benchmark).
size_check=
if [ "${SIZE_CHECK:-1}" = 1 ]; then
    cmake --preset bench >/dev/null
    cmake --build --preset bench --target size_check_bench >/dev/null
    size_check=$root/build/bench/bench/size_check_bench
fi
rounds=${ROUNDS:-11}
sizes=(${SIZES_MIB:-256 1024})
dirs=("$@")
((${#dirs[@]})) || dirs=(/dev/shm /var/tmp)
settle=sync
[ "${DROP:-0}" = 1 ] && settle="sh -c 'sync && echo 3 >/proc/sys/vm/drop_caches'"

work_dirs=()
mounts=()
cleanup() {
    for m in "${mounts[@]}"; do fusermount -u "$m" 2>/dev/null || true; done
    rm -rf "${work_dirs[@]}"
}
trap cleanup EXIT

# The median and the middle half of a column of numbers.
stats() { sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f (%.2f-%.2f)", m, v[int(NR / 4) + 1], v[int(3 * NR / 4) + 1] }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f", m }'; }
col() { awk -v c="$1" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == c) k = i; next } { print $k }' times.txt; }
ratio() { awk -v a="$1" -v b="$2" 'NR == 1 { for (i = 1; i <= NF; i++) { if ($i == a) x = i; if ($i == b) y = i }; next } { print $x / $y }' times.txt | stats; }

printf '%-9s %-6s %-8s %5s %-8s' folder fs content MiB case
for n in "${names[@]}"; do printf ' %7s' "$n"; done
printf '   %-18s %-18s %s\n' "new ÷ old" "new ÷ new fresh" "load average"

for dir in "${dirs[@]}"; do
    work=$(realpath "$(mktemp -d "$dir/str_to_raw_guard.XXXXXX")")
    work_dirs+=("$work")
    cd "$work"
    fs=$(df --output=fstype . | tail -n 1)
    view=0
    if [ "${VIEW:-1}" = 1 ] && command -v bindfs >/dev/null; then
        mkdir real view
        bindfs --no-allow-other real view && mounts+=("$work/view") && view=1
    fi
    for content in random silence; do
        for size in "${sizes[@]}"; do
            if [ "$content" = random ]; then
                head -c $((size << 20)) /dev/urandom >data.str
            else
                head -c $((size << 20)) /dev/zero >data.str
            fi
            # Each program converts files of its own, hard links to the
            # same bytes, so that one's output is never another's.
            cmds=() preps=() ids=()
            for i in "${!names[@]}"; do
                n=${names[i]}
                ln -f data.str "fresh_$n.str"
                ln -f data.str "again_$n.str"
                "${progs[i]}" "again_$n.str"
                ids+=("fresh_$n" "again_$n")
                cmds+=("${progs[i]} fresh_$n.str" "${progs[i]} again_$n.str")
                preps+=("sh -c 'rm -f fresh_$n.str.raw && $settle'" "$settle")
                if [ "$view" = 1 ]; then
                    ids+=("view_$n")
                    cmds+=("${progs[i]} view/x.str")
                    preps+=("$settle")
                fi
            done
            if [ "$view" = 1 ]; then
                ln -f data.str real/x.str
                ln -sfn "$work/real/x.str" real/x.str.raw
            fi
            load_before=$(cut -d' ' -f1 /proc/loadavg)
            echo "${ids[*]}" >times.txt
            k=${#ids[@]}
            for ((r = 0; r < rounds; r++)); do
                args=()
                for ((i = 0; i < k; i++)); do
                    j=$(((i + r) % k))
                    args+=(--prepare "${preps[j]}" -n "${ids[j]}" "${cmds[j]}")
                done
                # -i: through the view, random bytes are refused (255).
                hyperfine -N -i --style none --runs 1 --export-csv round.csv "${args[@]}" >/dev/null 2>&1
                for id in "${ids[@]}"; do
                    awk -F, -v c="$id" '$1 == c { print $2 }' round.csv
                done | paste -sd' ' >>times.txt
            done
            load=$load_before-$(cut -d' ' -f1 /proc/loadavg)
            cases=(fresh again)
            [ "$view" = 1 ] && cases+=(view)
            for c in "${cases[@]}"; do
                printf '%-9s %-6s %-8s %5s %-8s' "$dir" "$fs" "$content" "$size" "$c"
                for n in "${names[@]}"; do printf ' %7s' "$(col "${c}_$n" | median)"; done
                printf '   %-18s' "$(ratio "${c}_new" "${c}_old")"
                if [ "$c" = fresh ]; then printf ' %-18s' -; else printf ' %-18s' "$(ratio "${c}_new" fresh_new)"; fi
                [ -z "${BASE:-}" ] || printf ' new ÷ base %s' "$(ratio "${c}_new" "${c}_base")"
                printf ' %s\n' "$load"
            done
            [ "$view" = 0 ] || cmp -s real/x.str data.str || echo "the input through the view changed"
            rm -f ./*.str ./*.str.raw real/x.str real/x.str.raw
        done
    done
    if [ -n "$size_check" ]; then
        echo "== $dir ($fs): the size check before each write"
        views=()
        [ "$view" = 0 ] || views=("$work/view")
        "$size_check" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
            --benchmark_report_aggregates_only=true "$work" "${views[@]}" 2>&1 | grep -E '_(median|cv) ' | sort
    fi
    cd "$root"
done
