# shellcheck shell=bash
# Shared by the test runners (sourced): the counts in the summary line a test run ends with,
# printed as "PASSED FAILED". Each fails (prints nothing) when the log has no such line, which
# the caller counts as a failed run.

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
