#!/usr/bin/env bash
# What the page's picture costs in each engine: bench/web_picture.mjs says
# how.
#
#   bash bench/web_picture.sh [scratch-dir]        (default /var/tmp)
#
# SIZE_MIB sets the input (default 256), ROUNDS the rounds of conversions
# with and without the picture (default 5), ENGINES the engines (default
# "chromium firefox webkitgtk"). Needs what the web preset needs (bash
# tests/install_tools.sh page).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cmake --preset web >/dev/null
cmake --build --preset web >/dev/null

work=$(mktemp -d "${1:-/var/tmp}/str_to_raw_web_picture.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c $((${SIZE_MIB:-256} << 20)) /dev/urandom >"$work/input.str"

echo "== load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
MODULE=$root/build/web/web/page_module.wasm NODE_MODULES=$root/build/web/web/tests/node \
    INPUT=$work/input.str ROUNDS=${ROUNDS:-5} ENGINES=${ENGINES:-chromium firefox webkitgtk} \
    node bench/web_picture.mjs 2> >(grep -v -e dbus -e vkCreateInstance >&2)
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
