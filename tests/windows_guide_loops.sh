#!/usr/bin/env bash
# Runs the Windows guide's for loop and batch file, exactly as printed there,
# in wine's cmd, on a folder of stream files with a name with spaces, one
# whose output cannot be made, one named like a device and one in a
# subfolder. The loop must convert the folder's files and name the failed
# one; the batch file must convert the subfolder's file too, name the failed
# one, count it and end with errorlevel 1, and with 0 once nothing fails.
# A file named like a device converts to nothing, as the guide warns.
# Usage: windows_guide_loops.sh WINE PROGRAM_DIR GUIDE
set -euo pipefail
wine=$1 program_dir=$(cd "$2" && pwd) guide=$3

# The guide's commands: the one-line loop at the prompt, and the batch file,
# an indented block that starts with "@echo off"; indented by four spaces.
loop=$(sed -n 's/^    \(for %f in .*\)$/\1/p' "$guide")
batch=$(awk '/^    @echo off/ { inside = 1 } inside && !/^    / { exit } inside { print substr($0, 5) }' "$guide")
[ -n "$loop" ] && [ -n "$batch" ] || { echo "no for loop or batch file found in $guide"; exit 1; }

# The program on cmd's PATH, as the guide asks (Z: is wine's name for /).
export WINEPATH="Z:${program_dir//\//\\}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
size_of() { stat -c %s "$1"; }
converted() { # file: its output is there, of the right size
    [ -f "$1.raw" ] && [ "$(size_of "$1.raw")" = $(($(size_of "$1") / 1024 * 1024)) ]
}

fixture() {
    mkdir -p "$1/sub"
    head -c 3000 /dev/urandom >"$1/a.str"
    head -c 2048 /dev/urandom >"$1/with space.str"
    head -c 5000 /dev/urandom >"$1/sub/deeper.str"
    head -c 1024 /dev/urandom >"$1/bad.str"
    mkdir "$1/bad.str.raw" # the output cannot be made
    head -c 4096 /dev/urandom >"$1/nul.str"
}
# What every run must show: the good files of the folder converted, the
# failed one named after its message, and the device-named one untouched.
check_common() { # what, folder, output
    for good in a.str "with space.str"; do
        converted "$2/$good" || { echo "$1: $good was not converted"; status=1; }
    done
    grep -q 'in .*bad\.str' "$3" || { echo "$1: bad.str failed unnamed"; status=1; }
    if grep -q 'in .*\(a\|space\|deeper\|nul\)\.str' "$3"; then
        echo "$1: a good file was named as failed"
        status=1
    fi
    [ ! -e "$2/nul.str.raw" ] || { echo "$1: nul.str was converted, though its name is a device's"; status=1; }
}

echo "== the loop at the prompt: $loop"
work=$scratch/loop
fixture "$work"
(cd "$work" && printf '%s\r\n' "$loop" exit | "$wine" cmd) >"$scratch/loop.txt" 2>&1
tr -d '\r' <"$scratch/loop.txt"
check_common loop "$work" "$scratch/loop.txt"
[ ! -e "$work/sub/deeper.str.raw" ] || { echo "loop: it went into the subfolder"; status=1; }

echo "== the batch file"
work=$scratch/batch
fixture "$work"
sed 's/$/\r/' <<<"$batch" >"$work/convert.bat"
batch_status=0
(cd "$work" && "$wine" cmd /c convert.bat) >"$scratch/batch.txt" 2>&1 || batch_status=$?
tr -d '\r' <"$scratch/batch.txt"
check_common batch "$work" "$scratch/batch.txt"
converted "$work/sub/deeper.str" || { echo "batch: sub/deeper.str was not converted"; status=1; }
grep -q '^1 failed' "$scratch/batch.txt" || { echo "batch: no count of 1 failed"; status=1; }
[ "$batch_status" = 1 ] || { echo "batch: errorlevel $batch_status with a failed file, not 1"; status=1; }

rmdir "$work/bad.str.raw"
batch_status=0
(cd "$work" && "$wine" cmd /c convert.bat) >"$scratch/batch.txt" 2>&1 || batch_status=$?
grep -q '^0 failed' "$scratch/batch.txt" || { echo "batch: no count of 0 failed once all converted"; status=1; }
[ "$batch_status" = 0 ] || { echo "batch: errorlevel $batch_status with no failed file, not 0"; status=1; }
exit $status
