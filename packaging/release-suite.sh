#!/usr/bin/env bash
# The release's suite for scripts/test.sh: builds the release (packaging/release.sh), checks
# both packages, checks that the checkers reject broken packages and macOS bundles, runs the
# package test in every Pd (0.51 to 0.57, puredata64; arm64 and armhf under qemu-user),
# the simulator's launcher natively and under qemu-user, the package manager's matching on
# ARM in Pd's own pd_deken.tcl, and the Pd-level checks in the arm64 and armhf Pd, runs the
# port and model tests on an ARMv6 CPU (qemu-arm -cpu arm1176) with the ARMv6 and ARMv7
# benchmarks, builds the macOS library twice from
# clean to compare the bytes, cross-builds every program of the ci build for macOS and
# checks each as a Mach-O program, and checks the CI workflow against its schema. Ends with
# "N passed, M failed".
#   packaging/release-suite.sh [RELEASE_DIR]        default RELEASE_DIR: build-release
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/scripts/test-counts.sh"
rel=${1:-$repo/build-release}
count() { # a log with a final "N passed, M failed" line, or the step's status
    local counts ok bad
    if counts=$(suite_counts "$1"); then
        read -r ok bad <<<"$counts"
        passed=$((passed + ok))
        failed=$((failed + bad))
    else
        failed=$((failed + 1))
    fi
}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# The CI workflow against its schema: its jobs run only on a forge's machines.
timeout 300 "$repo/packaging/check-workflows.sh" 2>&1 | tee "$log"
count "$log"
start=$(date +%s)
# A fresh machine makes the build root and fetches Boost's sources first: minutes.
timeout 1800 "$repo/packaging/release.sh" "$rel"
status=$?
result "Release.Builds ($(($(date +%s) - start)) s)" $status
if [ $status -eq 0 ]; then
    # What the macOS library's set-up routine must register (check-macho.py).
    KOLVAR_OBJECT_SIZE=$(. "$repo/packaging/macos-build.sh" &&
        macos_object_size "$rel/macos-fat-32" "$rel/macos-fat-64") && export KOLVAR_OBJECT_SIZE
    for dek in "$rel"/deken/*.dek; do
        timeout 120 "$repo/packaging/check-package.sh" "$dek" >"$log" 2>&1
        status=$?
        grep -v 'OK \]' "$log"
        result "Release.PackagePassesItsChecks: $(basename "$dek")" $status
    done
    # (each case checks a whole package again, macOS emulation included: minutes)
    timeout 600 "$repo/packaging/test-check-package.sh" "$rel" 2>&1 | tee "$log"
    count "$log"
    timeout 300 "$repo/packaging/test-check-macho.sh" "$rel" 2>&1 | tee "$log"; count "$log"
    start=$(date +%s)
    timeout 900 "$repo/packaging/test-package.sh" "$rel" 2>&1 | tee "$log"
    count "$log"
    echo "package test: $(($(date +%s) - start)) s"
    timeout 300 "$repo/packaging/test-sim-launcher.sh" "$rel" 2>&1 | tee "$log"
    count "$log"
    timeout 300 "$repo/packaging/test-deken-match.sh" "$rel" 2>&1 | tee "$log"
    count "$log"
    start=$(date +%s)
    timeout 900 "$repo/packaging/test-pd-checks.sh" "$rel" 2>&1 | tee "$log"
    count "$log"
    echo "ARM Pd checks: $(($(date +%s) - start)) s"
    start=$(date +%s)
    timeout 600 "$repo/packaging/test-macos-reproducible.sh" "$rel" 2>&1 | tee "$log"
    count "$log"
    echo "macOS clean builds: $(($(date +%s) - start)) s"
    timeout 900 "$repo/packaging/test-macos-programs.sh" "$rel" 2>&1 | tee "$log"
    count "$log"
fi
# The port and model tests on an ARMv6 CPU under qemu-arm, and the ARMv6 and ARMv7 builds'
# benchmarks side by side (they need no release, only its toolchain).
timeout 1200 "$repo/packaging/test-arm-programs.sh" "$rel" 2>&1 | tee "$log"
count "$log"
suite_summary
