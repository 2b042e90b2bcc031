#!/usr/bin/env bash
# Times the page in Debian's chromium, and in WebKitGTK's MiniBrowser when
# webkit2gtk-driver is installed, against an in-browser copy of the same
# file (bench/web_bench.mjs says how), and the command on that file;
# measures the browser's memory on a smaller and a larger input.
#
#   bash bench/web_run.sh [scratch-dir]        (default /var/tmp)
#
# SIZE_MIB and SMALL_MIB set the two inputs (default 1024 and 256), ROUNDS
# the rounds of page and copy per output route (default 5), ROUTES
# chromium's output routes (default "writable private memory").
# Needs hyperfine (bash tests/install_tools.sh bench) and what the web
# preset needs (bash tests/install_tools.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
command -v hyperfine >/dev/null || { echo "needs hyperfine: bash tests/install_tools.sh bench"; exit 1; }
[ -x /usr/bin/chromium ] || { echo "needs chromium: bash tests/install_tools.sh"; exit 1; }
cmake --preset web >/dev/null
cmake --build --preset web >/dev/null

work=$(mktemp -d "${1:-/var/tmp}/str_to_raw_web_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c $((${SIZE_MIB:-1024} << 20)) /dev/urandom >"$work/big.str"
head -c $((${SMALL_MIB:-256} << 20)) "$work/big.str" >"$work/small.str"

echo "== load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
MODULE=$root/build/web/web/page_module.wasm NODE_MODULES=$root/build/web/web/tests/node SITE=$root/build/web/site \
    INPUT=$work/big.str SMALL_INPUT=$work/small.str ROUNDS=${ROUNDS:-5} ROUTES=${ROUTES:-} \
    node bench/web_bench.mjs 2> >(grep -v -e dbus -e vkCreateInstance >&2)

echo "== the command on the same file"
hyperfine -N --style basic --runs 5 --prepare "rm -f $work/big.str.raw" \
    "$root/build/web/converter/str_to_raw $work/big.str"
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
