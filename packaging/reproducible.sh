#!/usr/bin/env bash
# Builds every release file twice from the last commit, in two clones at
# different paths, a little apart in time, under a different umask, time
# zone and locale, and fails unless the two sets are byte-identical. Where
# diffoscope is installed it explains any difference.
#   bash packaging/reproducible.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
git clone -q "$PWD" "$scratch/first"
git clone -q "$PWD" "$scratch/second/at/another/depth"
(cd "$scratch/first" && umask 022 && TZ=UTC LC_ALL=C.UTF-8 bash packaging/release.sh >"$scratch/first.log" 2>&1) ||
    { cat "$scratch/first.log"; exit 1; }
sleep 2
(cd "$scratch/second/at/another/depth" && umask 077 && TZ=Pacific/Kiritimati LC_ALL=C bash packaging/release.sh \
    >"$scratch/second.log" 2>&1) || { cat "$scratch/second.log"; exit 1; }

first=$scratch/first/build/dist
second=$scratch/second/at/another/depth/build/dist
echo "== first build"
cat "$first/SHA256SUMS"
if cmp "$first/SHA256SUMS" "$second/SHA256SUMS"; then
    echo "reproducible: both builds gave the same bytes"
    exit 0
fi
echo "== second build, which differs"
cat "$second/SHA256SUMS"
if command -v diffoscope >/dev/null; then
    while read -r _ file; do
        cmp -s "$first/$file" "$second/$file" || diffoscope "$first/$file" "$second/$file" || true
    done <"$first/SHA256SUMS"
else
    echo "(install diffoscope to see where they differ)"
fi
exit 1
