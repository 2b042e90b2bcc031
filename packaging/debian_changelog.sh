#!/bin/sh
# Writes the Debian changelog of the package on standard output, made from
# CHANGELOG.md, the project's one history: an entry for each
# "## VERSION (YYYY-MM-DD)" heading, its "- " items as "  * " items, signed
# by the maintainer debian/control names. The newest entry is dated with
# SOURCE_DATE_EPOCH, the time of the commit the package is built from; each
# older one with midnight UTC of its day, so that every entry is newer than
# the one before it. Fails unless the newest entry is VERSION.
#   debian_changelog.sh VERSION CHANGELOG.md debian/control
set -eu
version=$1 history=$2 control=$3
package=$(sed -n 's/^Source: *//p' "$control")
maintainer=$(sed -n 's/^Maintainer: *//p' "$control")
newest=$(sed -n 's/^## \([^ ]*\) .*/\1/p' "$history" | head -n 1)
if [ "$newest" != "$version" ]; then
    echo "$history: the newest entry is '$newest', but the project's version is $version" >&2
    exit 1
fi
dates=$(sed -n 's/^## [^ ]* (\([0-9-]*\))$/\1/p' "$history" | {
    read -r _
    date -u -d "@$SOURCE_DATE_EPOCH" -R
    while read -r day; do date -u -d "$day" -R; done
})
[ "$(printf '%s\n' "$dates" | wc -l)" = "$(grep -c '^## ' "$history")" ] ||
    { echo "$history: every entry's heading must read '## VERSION (YYYY-MM-DD)'" >&2; exit 1; }

awk -v package="$package" -v maintainer="$maintainer" -v dates="$dates" '
    BEGIN { split(dates, date, "\n") }
    function sign() { if (entries) printf "\n -- %s  %s\n", maintainer, date[entries] }
    /^## / {
        sign()
        if (entries++) print ""
        printf "%s (%s) unstable; urgency=medium\n\n", package, $2
        next
    }
    !entries || /^$/ { next }
    /^- / { print "  * " substr($0, 3); next }
    { print "  " $0 }
    END { sign() }
' "$history"
