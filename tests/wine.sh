# wine for the Windows programs' tests, sourced by tests/run_all.sh (the
# windows stage) and packaging/check.sh (the .zip's program), run from the
# top of the tree: one wine prefix, build/wine, and one wine server for the
# whole run, so that each start of a program takes a fraction of a second
# instead of several. stop_wine ends the server that start_wine started.
start_wine() {
    # wine stores Windows names as Unix names in the locale's character
    # set: only a UTF-8 locale holds every name the tests use. The windows
    # preset sets the same for the tests; winemenubuilder, which would write
    # menu entries and file types into the user's home, is switched off.
    # Debian's wine keeps its server's folder (wine-XXXXXX) in TMPDIR where
    # the user has no /run/user folder, and leaves it there: in the prefix,
    # it goes with the build tree.
    export WINEPREFIX=$PWD/build/wine TMPDIR=$PWD/build/wine WINEDEBUG=-all LC_ALL=C.UTF-8 \
        WINEDLLOVERRIDES=winemenubuilder.exe=d
    # wine's background services start with the first program and keep the
    # output pipes they inherit open, so they are started here, holding
    # none.
    wineboot --init >/dev/null 2>&1 </dev/null
    wineserver --wait
    wineserver --persistent >/dev/null 2>&1 </dev/null
    wine cmd /c exit 0 >/dev/null 2>&1 </dev/null
    wine_started=1
}

stop_wine() {
    [ -z "${wine_started:-}" ] || wineserver --kill 2>/dev/null || true
}
