#!/bin/sh
# Installs the Windows build into a scratch folder, as release.sh does before
# it zips that folder, and checks what a Windows user unpacks: Windows
# programs, and text files with CR LF line ends (older Notepads show bare LF
# ends as one long line) and no template placeholder left in them; every
# file the guide names is there. What the folder holds is the install
# rules' to say, not this script's.
# Usage: check_windows_folder.sh CMAKE BUILD_DIR
set -eu
cmake=$1
build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$cmake" --install "$build" --prefix "$scratch" >/dev/null

status=0
cr=$(printf '\r')
for file in "$scratch"/*; do
    name=${file##*/}
    case $name in
    *.exe)
        [ "$(head -c 2 "$file")" = MZ ] || { echo "$name is not a Windows program"; status=1; }
        ;;
    *)
        lines=$(wc -l <"$file")
        crlf=$(grep -c "$cr\$" "$file" || true)
        if [ "$lines" -eq 0 ] || [ "$crlf" -ne "$lines" ] ||
            [ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" != '\n' ]; then
            echo "$name: $crlf of $lines lines end in CR LF, or its last line has no end"
            status=1
        fi
        if grep -q '@[A-Za-z_]*@' "$file"; then
            echo "$name: a placeholder was left in:"
            grep '@[A-Za-z_]*@' "$file"
            status=1
        fi
        ;;
    esac
done

# The names of files in the folder that the guide gives its reader.
for name in $(grep -o '\(str_to_raw\|README\|CHANGELOG\)[A-Za-z_-]*\.\(exe\|txt\|md\)' "$scratch/README-Windows.txt" |
    sort -u); do
    [ -f "$scratch/$name" ] || { echo "README-Windows.txt names $name, which is not in the folder"; status=1; }
done
[ "$status" = 0 ] && echo "the Windows folder holds: $(cd "$scratch" && ls -A | tr '\n' ' ')"
exit $status
