#!/usr/bin/env bash
# Builds release files from the last commit into build/dist, the same bytes
# wherever and whenever it runs (their names are in release_files.sh):
#   deb      the Debian package, built by Debian's tools from debian/ (its
#            source package, and the tree it was built in, in build/dist/src)
#   static   the static x86-64 Linux program, a .tar.gz
#   windows  the Windows programs, a .zip
#   web      the page (web/), a .zip to serve as it is
#
#   bash packaging/release.sh [deb] [static] [windows] [web]     (default: all four)
#
# Each one replaces only its own file in build/dist; SHA256SUMS then sums
# every release file there. What each holds is what cmake --install puts in
# a folder (packaging/CMakeLists.txt). The tools it needs are the release
# stage's in tests/tools.sh; the package's build dependencies are in
# debian/control, which dpkg-buildpackage checks.
#
# Only committed files go in: the tree is taken with git archive. Every time
# recorded is the last commit's (SOURCE_DATE_EPOCH), archive members are
# sorted, owned by root and given fixed modes, and the build path is mapped
# out of the programs (STR_TO_RAW_MAP_PATHS).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. packaging/release_files.sh
targets=("$@")
((${#targets[@]})) || targets=("${release_targets[@]}")
for target in "${targets[@]}"; do
    [[ " ${release_targets[*]} " == *" $target "* ]] || {
        echo "release.sh: no release file called '$target' (${release_targets[*]})" >&2
        exit 2
    }
done
trap 'echo "release.sh: stopped by the failure above; a missing tool? bash tests/install_tools.sh release" >&2' ERR

export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
umask 022
dist=$root/build/dist
# Scratch for the static, Windows and web builds: their sources, build
# folders and staging folders. Each build replaces only its own folders, so
# that packaging/check.sh finds the staging folder of every file in
# build/dist.
work=$root/build/release-work
mkdir -p "$dist" "$work"
rm -rf "$work/tree" "$work/version"

# The committed tree, and the version its CMakeLists.txt gives.
git archive --prefix=tree/ HEAD | tar -x -C "$work"
cmake -S "$work/tree" -B "$work/version" -G Ninja -DBUILD_TESTING=OFF >/dev/null
version=$(<"$work/version/packaging/version")

# The files under a staging folder, sorted, with the commit's time and fixed
# modes (programs 755, the rest 644).
normalise() {
    find "$1" -type f -exec chmod u=rw,go=r {} + -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
    find "$1" -type f -path '*/bin/*' -exec chmod 755 {} +
    find "$1" -type f -name '*.exe' -exec chmod 755 {} +
}

# A build of the program alone with CMake, installed into a staging folder.
stage() { # name, then configure arguments
    local name=$1
    shift
    rm -rf "$work/build-$name" "$work/stage-$name"
    cmake -S "$work/tree" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DSTR_TO_RAW_WARNINGS_AS_ERRORS=ON -DSTR_TO_RAW_MAP_PATHS=ON "$@" >/dev/null
    cmake --build "$work/build-$name"
    cmake --install "$work/build-$name" --prefix "$work/stage-$name" --strip >/dev/null
    normalise "$work/stage-$name"
}

for target in "${targets[@]}"; do
    case $target in
    deb)
        # debian/ builds it, hardened, as Debian does, in a tree of its own
        # with the Debian changelog made from CHANGELOG.md.
        rm -rf "$dist/src"
        mkdir -p "$dist/src"
        src=$dist/src/str-to-raw-$version
        git archive --prefix="str-to-raw-$version/" HEAD | tar -x -C "$dist/src"
        sh packaging/debian_changelog.sh "$version" "$src/CHANGELOG.md" "$src/debian/control" \
            >"$src/debian/changelog"
        (cd "$src" && dpkg-buildpackage -us -uc)
        rm -f "$dist"/$(release_file deb '*')
        cp "$dist/src/$(release_file deb "$version")" "$dist/"
        ;;
    static)
        # The package's hardening flags, taken from debian/rules, where they
        # are set.
        flags=$(cd "$work/tree" && make -s -f debian/rules --eval 'release-flags: ; @dpkg-buildflags --export=sh' release-flags)
        (
            eval "$flags"
            export CXXFLAGS="$CXXFLAGS $CPPFLAGS"
            stage static -DSTR_TO_RAW_STATIC=ON
        )
        name=$(release_file static "$version")
        rm -f "$dist"/$(release_file static '*')
        files_of "$work/stage-static" |
            tar -C "$work/stage-static" --no-recursion --owner=0 --group=0 --numeric-owner \
                --mtime="@$SOURCE_DATE_EPOCH" --format=gnu -T - -cf - | gzip -9n >"$dist/$name"
        ;;
    windows)
        (stage windows -DCMAKE_TOOLCHAIN_FILE="$work/tree/cmake/x86_64-w64-mingw32.cmake")
        name=$(release_file windows "$version")
        rm -f "$dist"/$(release_file windows '*')
        # -X leaves out the extra fields that would record owners and the
        # change time; zip writes local time, which TZ fixes as UTC.
        (cd "$work/stage-windows" && files_of . | zip -X -D -q -9 "$dist/$name" -@)
        ;;
    web)
        # The page's files in one folder (its text, web/README.md, among
        # them), with the licence.
        rm -rf "$work/build-web" "$work/stage-web"
        cmake -S "$work/tree" -B "$work/build-web" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
            -DSTR_TO_RAW_WEB=ON >/dev/null
        cmake --build "$work/build-web" --target site
        name=$(release_file web "$version")
        folder=${name%.zip}
        mkdir -p "$work/stage-web"
        cp -R "$work/build-web/site" "$work/stage-web/$folder"
        cp "$work/tree/LICENSE" "$work/stage-web/$folder/"
        normalise "$work/stage-web"
        rm -f "$dist"/$(release_file web '*')
        (cd "$work/stage-web" && files_of . | zip -X -D -q -9 "$dist/$name" -@)
        ;;
    esac
done

# Every release file in the folder, whichever run built it.
cd "$dist"
release_files=()
for target in "${release_targets[@]}"; do
    for file in $(release_file "$target" '*'); do
        [ ! -f "$file" ] || release_files+=("$file")
    done
done
sha256sum -- "${release_files[@]}" >SHA256SUMS
echo "== release files in build/dist (check them with: cd build/dist && sha256sum -c SHA256SUMS)"
cat SHA256SUMS
