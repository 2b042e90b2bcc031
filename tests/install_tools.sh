#!/usr/bin/env bash
# Installs on Debian 12 what the named stages of tests/run_all.sh need (all
# of them by default), through sudo unless run as root: only the packages
# that are missing, after an apt-get update. "bench" is what bench/run.sh
# needs. The lists are the table in tests/tools.sh: each stage's packages
# and those of its libraries.
#   bash tests/install_tools.sh [STAGE...] [bench]
set -euo pipefail
. "$(dirname "$0")/tools.sh"
names=("$@")
((${#names[@]})) || names=("${stages[@]}")

wanted=()
for name in "${names[@]}"; do
    [ -n "${packages[$name]:-}" ] || {
        echo "usage: bash tests/install_tools.sh [STAGE...] [bench]; the stages: ${stages[*]}" >&2
        exit 2
    }
    for p in ${packages[$name]} ${libraries[$name]:-}; do
        # Node.js and npm: Debian's, unless the machine has a Node.js of its
        # own, whose npm Debian's npm package conflicts with.
        case $p in
        nodejs) command -v node >/dev/null && continue ;;
        npm) command -v npm >/dev/null && continue ;;
        esac
        wanted+=("$p")
    done
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
    installed_package "$p" || missing+=("$p")
done
((${#missing[@]})) || exit 0
sudo=
[ "$(id -u)" = 0 ] || sudo=sudo
echo "installing: ${missing[*]}"
# Another apt at work on this machine (an upgrade, another run of this
# script) is waited for, not taken for a failure.
wait_for_apt=(-o DPkg::Lock::Timeout=600)
$sudo apt-get "${wait_for_apt[@]}" update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get "${wait_for_apt[@]}" install -y --no-install-recommends "${missing[@]}"
