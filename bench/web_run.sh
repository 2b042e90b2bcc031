#!/usr/bin/env bash
# The page's benchmarks, each in Debian's browsers on a bench page of its
# own (bench/bench_page.mjs):
#
#   bash bench/web_run.sh [speed] [scratch-dir]     (default /var/tmp)
#     times the page in chromium, and in WebKitGTK's MiniBrowser, against
#     an in-browser copy of the same file (bench/web_bench.mjs says how),
#     and the command on that file; measures the browser's memory on a
#     smaller and a larger input, and the page's own on the memory route.
#     SIZE_MIB and SMALL_MIB set the two inputs (default 1024 and 256),
#     ROUNDS the rounds of page and copy per output route (default 5),
#     ROUTES chromium's output routes (default "writable private memory").
#     Needs hyperfine too (bash tests/install_tools.sh bench).
#
#   bash bench/web_run.sh picture [scratch-dir]
#     what the page's picture costs in each engine (bench/web_picture.mjs
#     says how). SIZE_MIB sets the input (default 256), ROUNDS the rounds
#     of conversions with and without the picture (default 5), ENGINES the
#     engines (default "chromium firefox webkitgtk").
#
# Both need what the web preset needs: bash tests/install_tools.sh page.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
what=speed
case "${1:-}" in
speed | picture) what=$1; shift ;;
esac
[ -x /usr/bin/chromium ] || { echo "needs chromium: bash tests/install_tools.sh page"; exit 1; }
if [ "$what" = speed ]; then
    command -v hyperfine >/dev/null || { echo "needs hyperfine: bash tests/install_tools.sh bench"; exit 1; }
fi
cmake --preset web >/dev/null
cmake --build --preset web >/dev/null

work=$(mktemp -d "${1:-/var/tmp}/str_to_raw_web_$what.XXXXXX")
trap 'rm -rf "$work"' EXIT
export MODULE=$root/build/web/web/page_module.wasm NODE_MODULES=$root/build/web/web/tests/node
quiet() { "$@" 2> >(grep -v -e dbus -e vkCreateInstance >&2); }

echo "== load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
if [ "$what" = picture ]; then
    head -c $((${SIZE_MIB:-256} << 20)) /dev/urandom >"$work/input.str"
    INPUT=$work/input.str ROUNDS=${ROUNDS:-5} ENGINES=${ENGINES:-chromium firefox webkitgtk} \
        quiet node bench/web_picture.mjs
else
    head -c $((${SIZE_MIB:-1024} << 20)) /dev/urandom >"$work/big.str"
    head -c $((${SMALL_MIB:-256} << 20)) "$work/big.str" >"$work/small.str"
    SITE=$root/build/web/site INPUT=$work/big.str SMALL_INPUT=$work/small.str ROUNDS=${ROUNDS:-5} \
        ROUTES=${ROUTES:-} quiet node bench/web_bench.mjs

    echo "== the command on the same file"
    hyperfine -N --style basic --runs 5 --prepare "rm -f $work/big.str.raw" \
        "$root/build/web/converter/str_to_raw $work/big.str"
fi
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
