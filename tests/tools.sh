# The one list of tools, by stage of tests/run_all.sh, which sources this
# file, as do tests/install_tools.sh and packaging/check.sh:
#   packages[STAGE]  the Debian 12 packages that install_tools.sh installs
#   commands[STAGE]  the commands without which the stage is skipped
# The release stage also has one entry for each release file and one for
# autopkgtest (commands[release.deb] ...): a file whose commands are missing
# is neither built nor checked, and the rest of the stage runs.

stages=(formatting ci sanitize fuzz release page static windows aarch64 s390x)
declare -A packages commands

build="cmake ninja-build g++"
# The unit and command tests, on a system that runs them natively: an input
# whose reads fail part-way (FUSE), the input seen through FUSE views (one
# of them in Python, with python3-fusepy) and through sshfs over an sshd of
# the test's own, the manual's commands, the manual page's formatting.
native_tests="libgtest-dev pkg-config libfuse3-dev fuse3 bindfs mergerfs python3-fusepy
    openssh-server sshfs parallel progress pv sox groff-base gzip"
# emcc, and the page's browser drivers, run on Node.js.
node="emscripten nodejs npm"

packages[formatting]="clang-format"
commands[formatting]="git clang-format"

packages[ci]="$build $native_tests"
commands[ci]="cmake ninja g++"

packages[sanitize]="cmake ninja-build clang clang-tidy libclang-rt-14-dev $native_tests"
commands[sanitize]="cmake ninja clang++ clang-tidy"

packages[fuzz]="cmake ninja-build clang libclang-rt-14-dev libgtest-dev"
commands[fuzz]="cmake ninja clang++"

# Each release file is built (packaging/release.sh) and checked
# (packaging/check.sh) against the ci preset's program, then built once
# more from a fresh clone (packaging/reproducible.sh).
packages[release]="$build libgtest-dev groff-base gzip git
    build-essential dpkg-dev debhelper devscripts lintian file zip unzip
    g++-mingw-w64-x86-64-posix $node esbuild autopkgtest mmdebstrap mount"
commands[release]="cmake ninja g++ git"
commands[release.deb]="dpkg-buildpackage dh lintian hardening-check objdump"
commands[release.static]="file"
commands[release.windows]="x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump groff zip unzip"
commands[release.web]="emcc esbuild node zip unzip"
# The package installed into a throwaway Debian root.
commands[release.autopkgtest]="autopkgtest mmdebstrap unshare"

# WebKitGTK is driven through WebKitWebDriver in a virtual X display.
packages[page]="$build $node esbuild chromium firefox-esr webkit2gtk-driver xvfb xauth"
commands[page]="cmake ninja emcc esbuild node npm chromium firefox-esr WebKitWebDriver xvfb-run xauth"

packages[static]="$build $native_tests"
commands[static]="cmake ninja g++"

packages[windows]="cmake ninja-build libgtest-dev groff-base g++-mingw-w64-x86-64-posix wine wine64"
commands[windows]="cmake ninja x86_64-w64-mingw32-g++-posix wine wineboot wineserver"

packages[aarch64]="cmake ninja-build libgtest-dev groff-base g++-aarch64-linux-gnu qemu-user"
commands[aarch64]="cmake ninja aarch64-linux-gnu-g++ qemu-aarch64"

packages[s390x]="cmake ninja-build libgtest-dev groff-base g++-s390x-linux-gnu qemu-user"
commands[s390x]="cmake ninja s390x-linux-gnu-g++ qemu-s390x"

# Not a stage: what bench/run.sh needs (it builds the static preset's
# program too, whose configuring wants GoogleTest).
packages[bench]="$build libgtest-dev libbenchmark-dev hyperfine valgrind time"

unset build native_tests node

# Prints the commands of an entry that are not installed here.
missing_commands() { # entry
    local command missing=()
    for command in ${commands[$1]}; do
        command -v "$command" >/dev/null || missing+=("$command")
    done
    echo "${missing[*]}"
}
