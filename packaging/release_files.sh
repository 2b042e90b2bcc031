# The release files, for the scripts that build, check and compare them
# (release.sh, check.sh, reproducible.sh, tests/run_all.sh), which source
# this file.

release_targets=(deb static windows web)

# The name of a target's file in build/dist; a VERSION of '*' makes it a
# pattern that matches every version's.
release_file() { # target, version
    case $1 in
    deb) echo "str-to-raw_$2_$(dpkg --print-architecture).deb" ;;
    static) echo "str_to_raw-$2-linux-x86_64-static.tar.gz" ;;
    windows) echo "str_to_raw-$2-windows-x86_64.zip" ;;
    web) echo "str_to_raw-$2-web.zip" ;;
    esac
}

# The files under a folder, one a line, sorted, without a leading "./".
files_of() { # folder
    (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
}
