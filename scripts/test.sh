#!/usr/bin/env bash
# Builds and runs every test, in the steps docs/DEVELOPING.md numbers ("Tests"): 1. unit
# tests on real ptys and threads, end-to-end tests in real Pd, the 60-second time-out tests,
# the benchmarks briefly; 2. the unit tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer; 3. the decoder fuzzer for a minute;
# 4. the end-to-end tests in double-precision Pd; 5. kolvar~ on real serial drivers in a
# virtual machine; 6. the Windows builds' tests under Wine, also on the release package's own
# DLLs; 7. the release, its checks and its package test in every Pd it supports
# (packaging/release-suite.sh), run before step 6, which takes its package.
#
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   the native build's tests without the 60-second ones
#
# Ends with the line "N passed, M failed" over all suites.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# Logs and the fuzzer's working corpus live here, gone however the run ends.
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs=$(nproc)

scripts/deps.sh build test || exit 1
[ $quick -eq 1 ] || scripts/deps.sh fuzz || exit 1

. scripts/test-counts.sh
passed=0
failed=0
summary=()
prefix=() # a command that ctest runs under, for one suite

# Adds the counts "PASSED FAILED" to the totals and to the summary under NAME.
add_counts() {
    local name=$1 p f
    read -r p f <<<"$2"
    passed=$((passed + p))
    failed=$((failed + f))
    summary+=("$name: $p passed, $f failed")
}

step_failed() {
    summary+=("$1: FAILED ($2)")
    failed=$((failed + 1))
}

# Runs one of CMakePresets.json's test presets; adds its counts to the totals.
run_ctest() {
    local name=$1 preset=$2
    local log=$tmp/ctest-$name.log counts
    "${prefix[@]}" ctest --preset "$preset" -j"$jobs" 2>&1 | tee "$log"
    if counts=$(ctest_counts "$log"); then
        add_counts "$name" "$counts"
    else
        # No summary: ctest itself failed (or found no tests); count the suite as one failure.
        step_failed "$name" "no test summary"
    fi
}

# Runs a suite script that ends with a line "N passed, M failed[, K skipped]"; adds its counts.
# A suite that fails without that line counts as one failure.
run_suite() {
    local name=$1
    shift
    local log=$tmp/suite-$name.log status counts
    "$@" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    if counts=$(suite_counts "$log"); then
        add_counts "$name" "$counts"
    elif [ "$status" -ne 0 ]; then
        step_failed "$name" "exit status $status"
    fi
}

build() {
    local preset=$1
    shift
    cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j"$jobs" "$@"
}

# 1. The native build (warnings are errors) and all its tests.
if build ci; then
    if [ $quick -eq 1 ]; then
        run_ctest native quick
    else
        run_ctest native ci
    fi
else
    step_failed native "build"
fi

if [ $quick -eq 0 ]; then
    # 2. The unit tests under the sanitizers (Pd itself is not instrumented, so the
    #    end-to-end tests run in the native build only). The port's tests run over each way a
    #    read can wait (serial_poll_tests, serial_select_tests).
    unit_targets=(serial_tests serial_call_tests serial_poll_tests serial_select_tests sensor_tests
                  devsim_tests support_tests)
    for preset in asan tsan; do
        if build "$preset" --target "${unit_targets[@]}"; then
            prefix=()
            # ThreadSanitizer needs the classic address-space layout; newer kernels
            # randomise more of it than gcc 12's runtime can map.
            if [ "$preset" = tsan ] && setarch "$(uname -m)" -R true 2>/dev/null; then
                prefix=(setarch "$(uname -m)" -R)
            fi
            run_ctest "$preset" "$preset"
        else
            step_failed "$preset" "build"
        fi
    done
    prefix=()

    # 3. The decoder fuzzer, for about a minute from the seed corpus.
    if build fuzz --target decoders_fuzz; then
        corpus=$tmp/corpus
        mkdir -p "$corpus" && cp fuzz/corpus/* "$corpus"/
        if build-fuzz/fuzz/decoders_fuzz -max_total_time=60 -max_len=4096 "$corpus" \
            >build-fuzz/fuzz.log 2>&1; then
            passed=$((passed + 1))
            summary+=("fuzz: $(grep -E '^Done [0-9]+ runs' build-fuzz/fuzz.log)")
        else
            tail -n 40 build-fuzz/fuzz.log
            step_failed fuzz "crash or sanitizer report, see build-fuzz/fuzz.log"
        fi
    else
        step_failed fuzz "build"
    fi

    # 4. The double-precision build in Debian 13's puredata64.
    run_suite double tests/double/run-double-tests.sh build-double

    # 5. kolvar~ on real serial drivers (cdc-acm, ftdi_sio) in a virtual machine.
    run_suite vm tests/vm/run-vm-tests.sh build-ci

    # 7. (first, for step 6) The release: glibc-2.31 libraries, deken packages, the package
    #    test in Pd 0.51-0.57.
    rm -rf build-release/deken
    run_suite release packaging/release-suite.sh build-release
    # The release's binary package, whose own DLLs real Pd for Windows runs too (if it built).
    release_dek=()
    for dek in build-release/deken/*"(Windows-amd64-32)"*.dek; do
        [ -f "$dek" ] && release_dek=(KOLVAR_WIN_RELEASE_DEK="$PWD/$dek")
    done
    # 6. The Windows build under Wine, and the double-precision DLL in Pd for Windows' double
    #    build and in a stand-in host with a double t_float (both on the Boost.Thread sources
    #    in the download cache).
    run_suite windows env KOLVAR_NATIVE_BUILD=build-ci "${release_dek[@]}" \
        scripts/run-windows-tests.sh build-win
    # With the single-precision DLL beside it, laid out as the package lays them out, each
    # Pd for Windows must find its own.
    run_suite windows-64 env KOLVAR_PD_FLOATSIZE=64 "${release_dek[@]}" \
        KOLVAR_WIN_OTHER_DLL="$PWD/build-win/host/kolvar~.dll" \
        scripts/run-windows-tests.sh build-win-64
fi

echo
echo "Summary:"
printf '  %s\n' "${summary[@]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
