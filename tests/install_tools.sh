#!/usr/bin/env bash
# Installs on Debian 12 what building and running every test needs, through
# sudo unless run as root: only the packages that are missing, after an
# apt-get update. With "bench", also what bench/run.sh needs.
#   bash tests/install_tools.sh [bench]
set -euo pipefail

packages=(
    cmake ninja-build g++                     # the build
    libgtest-dev                              # unit and command tests
    clang clang-tidy clang-format             # sanitizer build, lint, formatting
    libclang-rt-14-dev                        # sanitizer and libFuzzer runtimes
    pkg-config libfuse3-dev fuse3             # an input whose reads fail part-way
    bindfs mergerfs                           # the input seen through FUSE views
    openssh-server sshfs                      # the input seen through sshfs, over an sshd of the test's own
    parallel progress pv sox                  # the manual's commands
    groff-base gzip                           # manual page
    build-essential dpkg-dev debhelper file lintian devscripts autopkgtest zip unzip # release files, checks
    mmdebstrap mount                          # the throwaway Debian root autopkgtest runs in
    g++-mingw-w64-x86-64-posix wine wine64    # Windows, tested under wine
    g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user # ARM and big-endian Linux
    emscripten chromium firefox-esr webkit2gtk-driver xvfb xauth # the page, and the browsers it is tested in
)
# Node.js and npm (emcc, the browser drivers): Debian's, unless the machine
# has a Node.js of its own, whose npm Debian's npm package conflicts with.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
if [ "${1:-}" = bench ]; then
    packages+=(libbenchmark-dev hyperfine valgrind time)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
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
