#!/bin/sh
# Fails when the program's dynamic section lists the C++ runtime, which the
# program is written not to need: loading it would be most of its start-up.
# Usage: check_no_cxx_runtime.sh READELF PROGRAM
section=$("$1" -d "$2") || exit 1
printf '%s\n' "$section" | grep NEEDED
if printf '%s\n' "$section" | grep -q 'NEEDED.*libstdc++'; then
    echo "$2 needs the C++ runtime"
    exit 1
fi
