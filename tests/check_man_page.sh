#!/bin/sh
# Fails, showing the warnings, when groff has anything to say about a page.
# Usage: check_man_page.sh GROFF PAGE
warnings=$("$1" -man -ww -z "$2" 2>&1) || { printf '%s\n' "$warnings"; exit 1; }
[ -z "$warnings" ] || { printf '%s\n' "$warnings"; exit 1; }
