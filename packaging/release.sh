#!/usr/bin/env bash
# Builds the release files from the last commit into build/dist, the same
# bytes wherever and whenever it runs:
#   str-to-raw_<version>_<arch>.deb           Debian package (with its source
#                                             package in build/dist/src)
#   str_to_raw-<version>-linux-x86_64-static.tar.gz
#   str_to_raw-<version>-windows-x86_64.zip
#   str_to_raw-<version>-web.zip              the page, to serve as it is
#   SHA256SUMS                                checked with sha256sum -c
#
#   bash packaging/release.sh [deb] [static] [windows] [web]     (default: all four)
#
# Only committed files go in: the tree is taken with git archive. Every time
# recorded is the last commit's (SOURCE_DATE_EPOCH), archive members are
# sorted, owned by root and given fixed modes, and the build path is mapped
# out of the programs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
targets=("$@")
((${#targets[@]})) || targets=(deb static windows web)

# What each release file needs, named before anything starts: a missing tool
# stops the build here instead of giving a weaker file.
declare -A needs=(
    [deb]="dpkg-buildpackage:dpkg-dev dh:debhelper -:build-essential cmake:cmake ninja:ninja-build"
    [static]="dpkg-buildflags:dpkg-dev make:make cmake:cmake ninja:ninja-build g++:g++"
    [windows]="x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix groff:groff-base cmake:cmake ninja:ninja-build zip:zip"
    [web]="em++:emscripten cmake:cmake ninja:ninja-build g++:g++ zip:zip"
)
missing=()
for target in "${targets[@]}"; do
    [ -n "${needs[$target]+x}" ] || { echo "release.sh: no release file called '$target' (deb, static, windows, web)" >&2; exit 2; }
    for pair in ${needs[$target]}; do
        # A command, or "-" for a package that is needed as a whole.
        if [ "${pair%%:*}" = - ]; then
            dpkg-query -W -f='${Status}' "${pair#*:}" 2>/dev/null | grep -q 'install ok installed' ||
                missing+=("${pair#*:}")
        else
            command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
        fi
    done
done
if ((${#missing[@]})); then
    echo "release.sh needs: $(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')" >&2
    echo "install them with: sudo apt-get install --no-install-recommends $(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')" >&2
    exit 1
fi

export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
umask 022
version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt | head -n 1)
dist=$root/build/dist
rm -rf "$dist"
mkdir -p "$dist/src"
src=$dist/src/str-to-raw-$version
git archive --prefix="str-to-raw-$version/" HEAD | tar -x -C "$dist/src"

# The files under a staging folder, sorted, with the commit's time and fixed
# modes (programs 755, the rest 644).
normalise() {
    find "$1" -type f -exec chmod u=rw,go=r {} + -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
    find "$1" -type f -path '*/bin/*' -exec chmod 755 {} +
    find "$1" -type f -name '*.exe' -exec chmod 755 {} +
}
files_of() { (cd "$1" && find . -type f | LC_ALL=C sort | sed 's|^\./||'); }

# A build of the program alone with CMake, installed into a staging folder.
stage() { # name, then configure arguments
    local name=$1
    shift
    # Sources and build folder both lie under build/dist: mapped to ".",
    # no path of this clone reaches the program or its build id.
    export CXXFLAGS="${CXXFLAGS:-} -ffile-prefix-map=$dist=."
    cmake -S "$src" -B "$dist/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DSTR_TO_RAW_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
    cmake --build "$dist/build-$name"
    cmake --install "$dist/build-$name" --prefix "$dist/stage-$name" --strip >/dev/null
    normalise "$dist/stage-$name"
}

for target in "${targets[@]}"; do
    case $target in
    deb)
        # debian/ builds it, hardened, as Debian does.
        (cd "$src" && dpkg-buildpackage -us -uc)
        cp "$dist"/src/str-to-raw_"$version"_*.deb "$dist/"
        ;;
    static)
        # The package's hardening flags, taken from debian/rules, where they
        # are set.
        (
            cd "$src"
            eval "$(make -s -f debian/rules --eval 'release-flags: ; @dpkg-buildflags --export=sh' release-flags)"
            export CXXFLAGS="$CXXFLAGS $CPPFLAGS"
            stage static -DSTR_TO_RAW_STATIC=ON
        )
        name=str_to_raw-$version-linux-x86_64-static.tar.gz
        files_of "$dist/stage-static" |
            tar -C "$dist/stage-static" --no-recursion --owner=0 --group=0 --numeric-owner \
                --mtime="@$SOURCE_DATE_EPOCH" --format=gnu -T - -cf - | gzip -9n >"$dist/$name"
        ;;
    windows)
        (stage windows -DCMAKE_TOOLCHAIN_FILE="$src/cmake/x86_64-w64-mingw32.cmake")
        name=str_to_raw-$version-windows-x86_64.zip
        # -X leaves out the extra fields that would record owners and the
        # change time; zip writes local time, which TZ fixes as UTC.
        (cd "$dist/stage-windows" && files_of . | zip -X -D -q -9 "$dist/$name" -@)
        ;;
    web)
        # The page's files in one folder, with the licence.
        cmake -S "$src" -B "$dist/build-web" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
            -DSTR_TO_RAW_WEB=ON >/dev/null
        cmake --build "$dist/build-web" --target site
        folder=str_to_raw-$version-web
        mkdir -p "$dist/stage-web"
        cp -R "$dist/build-web/site" "$dist/stage-web/$folder"
        cp "$src/LICENSE" "$dist/stage-web/$folder/"
        normalise "$dist/stage-web"
        (cd "$dist/stage-web" && files_of . | zip -X -D -q -9 "$dist/$folder.zip" -@)
        ;;
    esac
done

shopt -s nullglob
cd "$dist"
sha256sum -- *.deb *.tar.gz *.zip >SHA256SUMS
echo "== release files in build/dist (check them with: cd build/dist && sha256sum -c SHA256SUMS)"
cat SHA256SUMS
