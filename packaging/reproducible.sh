#!/usr/bin/env bash
# Fails unless two builds of the release files from the last commit are
# byte-identical. Where diffoscope is installed it explains any difference.
#   bash packaging/reproducible.sh [DIST] [deb] [static] [windows] [web]
# DIST is a folder of release files already built from the last commit by
# release.sh (build/dist): the same files are built once more, in a fresh
# clone at another path and depth, in a folder whose name holds a space,
# under another umask, time zone and locale, and compared. Without DIST
# the release files are built twice that way, a little apart in time. The
# files named are compared, as release.sh names them; by default every one
# in DIST, or all four.
set -euo pipefail
. "$(dirname "$0")/release_files.sh"
first='' named=()
for argument; do
    if [[ " ${release_targets[*]} " == *" $argument "* ]]; then
        named+=("$argument")
    else
        first=$(realpath -- "$argument")
    fi
done
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if [ -z "$first" ]; then
    git clone -q "$PWD" "$scratch/first"
    (cd "$scratch/first" && umask 022 && TZ=UTC LC_ALL=C.UTF-8 bash packaging/release.sh "${named[@]}" \
        >"$scratch/first.log" 2>&1) || { cat "$scratch/first.log"; exit 1; }
    first=$scratch/first/build/dist
    sleep 2
fi
[ -f "$first/SHA256SUMS" ] || { echo "no release files in $first (SHA256SUMS is missing)"; exit 1; }
# The lines of a SHA256SUMS that sum the files of the targets, in their
# order.
sums_of() { # SHA256SUMS, target...
    local sums=$1 target pattern file line
    shift
    for target; do
        pattern=$(release_file "$target" '*')
        while read -r line; do
            file=${line#*  }
            case $file in
            $pattern) echo "$line" ;;
            esac
        done <"$sums"
    done
}
# The targets named, or those whose files the first build holds.
targets=()
for target in "${release_targets[@]}"; do
    ((${#named[@]} == 0)) || [[ " ${named[*]} " == *" $target "* ]] || continue
    if [ -n "$(sums_of "$first/SHA256SUMS" "$target")" ]; then
        targets+=("$target")
    elif ((${#named[@]})); then
        echo "no $(release_file "$target" '*') in $first (bash packaging/release.sh $target)"
        exit 1
    fi
done
((${#targets[@]})) || { echo "no release files in $first"; exit 1; }
clone="$scratch/second/at another/depth"
git clone -q "$PWD" "$clone"
(cd "$clone" && umask 077 && TZ=Pacific/Kiritimati LC_ALL=C bash packaging/release.sh "${targets[@]}" \
    >"$scratch/second.log" 2>&1) || { cat "$scratch/second.log"; exit 1; }
second=$clone/build/dist

echo "== first build, $first"
sums_of "$first/SHA256SUMS" "${targets[@]}" | tee "$scratch/first.sums"
sums_of "$second/SHA256SUMS" "${targets[@]}" >"$scratch/second.sums"
if cmp -s "$scratch/first.sums" "$scratch/second.sums"; then
    echo "reproducible: both builds gave the same bytes"
    exit 0
fi
echo "== second build, from commit $(git log -1 --format=%h), which differs"
cat "$scratch/second.sums"
[ "$first" = "$scratch/first/build/dist" ] || echo "(were the release files in $first built from that commit?)"
if command -v diffoscope >/dev/null; then
    while read -r _ file; do
        cmp -s "$first/$file" "$second/$file" || diffoscope "$first/$file" "$second/$file" || true
    done <"$scratch/first.sums"
else
    echo "(install diffoscope to see where they differ)"
fi
exit 1
