#!/bin/sh
# Installs the Windows build into a scratch folder, as release.sh does before it
# zips that folder, and checks what a Windows user unpacks: the two
# programs, the guide with CR LF line ends, the manual as text, the README,
# the licence and the changelog, and nothing else.
# Usage: check_windows_folder.sh CMAKE BUILD_DIR
set -eu
cmake=$1
build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$cmake" --install "$build" --prefix "$scratch" >/dev/null

expected="CHANGELOG.md LICENSE README-Windows.txt README.md str_to_raw.exe str_to_raw.txt str_to_raw_drop.exe"
found=$(cd "$scratch" && ls -A | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
if [ "$found" != "$expected" ]; then
    echo "the folder holds: $found"
    echo "expected:         $expected"
    exit 1
fi

# Windows text files end their lines in CR LF; older Notepads show a file
# with bare LF ends as one long line.
guide=$scratch/README-Windows.txt
cr=$(printf '\r')
lines=$(wc -l <"$guide")
crlf=$(grep -c "$cr\$" "$guide" || true)
if [ "$lines" -eq 0 ] || [ "$crlf" -ne "$lines" ] || [ "$(tail -c 1 "$guide" | od -An -c | tr -d ' ')" != '\n' ]; then
    echo "README-Windows.txt: $crlf of $lines lines end in CR LF, or its last line has no end"
    exit 1
fi
if grep -q '@[A-Z_]*@' "$guide"; then
    echo "README-Windows.txt: a placeholder was left in:"
    grep '@[A-Z_]*@' "$guide"
    exit 1
fi
echo "the Windows folder holds $expected"
