# How a stage's results add up, for tests/run_all.sh, which sources this
# file (tests/counts_test.sh checks it against a real CTest run).

# What a stage that is a script adds up to, from its output and status:
# "PASSED SKIPPED FAILED".
count_script() { # exit status; the output on standard input
    local status=$1 skips
    skips=$(grep -c '^skipped: ')
    if ((status == 0)); then
        echo "1 $skips 0"
    else
        echo "0 $skips 1"
    fi
}

# What a CTest run adds up to, from the JUnit file it wrote: "PASSED SKIPPED
# FAILED". Each <testcase> has a status: "run" passed, "fail" failed,
# "disabled" is left out, as CTest leaves it out of its own count. A test
# that skipped itself (its SKIP_RETURN_CODE, its SKIP_REGULAR_EXPRESSION) is
# "notrun" with a <skipped message="SKIP_..."/>; any other "notrun" (its
# program not found, a fixture that failed) CTest counts as failed, and so
# does this. Markup alone holds a raw "<": a test's output in <system-out>
# has its own escaped. Without the file, or with a status that no failed
# test explains (the build failed), the run counts one failure.
count_ctest() { # exit status, JUnit file
    local status=$1 junit=$2
    { [ ! -f "$junit" ] || cat "$junit"; } | awk -v status="$status" '
        function close_case() {
            if (case_status == "run") passed++
            else if (case_status == "fail") failed++
            else if (case_status == "notrun") {
                if (skipped_by_test) skipped++
                else failed++
            }
            case_status = ""
        }
        /<testcase / {
            close_case()
            case_status = $0
            sub(/.* status="/, "", case_status)
            sub(/".*/, "", case_status)
            skipped_by_test = 0
        }
        /<skipped message="SKIP_/ { skipped_by_test = 1 }
        /<\/testcase>/ { close_case() }
        END {
            if (status != 0 && failed == 0)
                failed = 1
            printf "%d %d %d\n", passed, skipped, failed
        }'
}
