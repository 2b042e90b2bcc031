#!/usr/bin/env bash
# Fails unless two builds of the release files from the last commit are
# byte-identical. Where diffoscope is installed it explains any difference.
#   bash packaging/reproducible.sh [DIST]
# DIST is a folder of release files already built from the last commit by
# release.sh (build/dist): the same files are built once more, in a fresh
# clone at another path and depth, in a folder whose name holds a space,
# under another umask, time zone and locale, and compared. Without DIST
# every release file is built twice that way, a little apart in time.
set -euo pipefail
first=${1:+$(realpath -- "$1")}
cd "$(dirname "$0")/.."
. packaging/release_files.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if [ -z "$first" ]; then
    git clone -q "$PWD" "$scratch/first"
    (cd "$scratch/first" && umask 022 && TZ=UTC LC_ALL=C.UTF-8 bash packaging/release.sh >"$scratch/first.log" 2>&1) ||
        { cat "$scratch/first.log"; exit 1; }
    first=$scratch/first/build/dist
    sleep 2
fi
[ -f "$first/SHA256SUMS" ] || { echo "no release files in $first (SHA256SUMS is missing)"; exit 1; }
# The targets whose files the first build holds.
targets=()
for target in "${release_targets[@]}"; do
    pattern=$(release_file "$target" '*')
    while read -r _ file; do
        case $file in
        $pattern) targets+=("$target") && break ;;
        esac
    done <"$first/SHA256SUMS"
done
clone="$scratch/second/at another/depth"
git clone -q "$PWD" "$clone"
(cd "$clone" && umask 077 && TZ=Pacific/Kiritimati LC_ALL=C bash packaging/release.sh "${targets[@]}" \
    >"$scratch/second.log" 2>&1) || { cat "$scratch/second.log"; exit 1; }
second=$clone/build/dist

echo "== first build, $first"
cat "$first/SHA256SUMS"
if cmp "$first/SHA256SUMS" "$second/SHA256SUMS"; then
    echo "reproducible: both builds gave the same bytes"
    exit 0
fi
echo "== second build, from commit $(git log -1 --format=%h), which differs"
cat "$second/SHA256SUMS"
[ "$first" = "$scratch/first/build/dist" ] || echo "(were the release files in $first built from that commit?)"
if command -v diffoscope >/dev/null; then
    while read -r _ file; do
        cmp -s "$first/$file" "$second/$file" || diffoscope "$first/$file" "$second/$file" || true
    done <"$first/SHA256SUMS"
else
    echo "(install diffoscope to see where they differ)"
fi
exit 1
