# shellcheck shell=bash
# Shared by the test runners (sourced): the gtest-style line for each check of a suite script
# and the summary line "N passed, M failed" that it ends with, and reading the counts of such
# a summary (or of ctest's) back from a log.

# The counts of the checks reported so far, which result and suite_end keep.
passed=0
failed=0

# Prints "[       OK ] NAME", or DETAILS indented (when given) and then "[  FAILED  ] NAME",
# and counts it; fails with the check, so that a step can depend on the one before.
#   result NAME STATUS [DETAILS]        STATUS 0 is a pass
result() {
    if [ "$2" -eq 0 ]; then
        echo "[       OK ] $1"
        passed=$((passed + 1))
    else
        [ $# -lt 3 ] || printf '%s\n' "$3" | sed 's/^/    /'
        echo "[  FAILED  ] $1"
        failed=$((failed + 1))
        return 1
    fi
}

# The summary line a suite script ends with, which suite_counts reads; fails if any check
# failed, so that the script's last command gives its exit status.
suite_summary() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

# The counts in the summary line of a run, printed as "PASSED FAILED". Each fails (prints
# nothing) when the log has no such line, which the caller counts as a failed run.

# ctest's "100% tests passed, 0 tests failed out of 42" (the last one in LOG).
ctest_counts() {
    local line total bad
    line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
    [ -n "$line" ] || return 1
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    echo "$((total - bad)) $bad"
}

# A suite script's "N passed, M failed[, K skipped]" (the last one in LOG).
suite_counts() {
    local line
    line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$1" | tail -n 1)
    [ -n "$line" ] || return 1
    sed -E 's/^([0-9]+) passed, ([0-9]+) failed.*/\1 \2/' <<<"$line"
}
