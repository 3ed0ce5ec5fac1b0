#!/usr/bin/env bash
# The Pd-level end-to-end checks (tests/e2e: settings bytes, six values in channel order, a
# text device, -1 after undecodable data, -2 after a hang-up, a port in use, sixteen ports,
# deleting an object whose device is silent) in Debian's own arm64 and armhf Pd under
# qemu-user, on the release's library for each, picked by name from the package folder.
#
#   packaging/test-pd-checks.sh [RELEASE_DIR]       default RELEASE_DIR: build-release
#
# The test programs are built once for this machine (RELEASE_DIR/e2e-arm) with PD_PROGRAM set
# to a script that runs Debian 12's Pd 0.53.1 of the architecture named by KOLVAR_ARM_PD
# (unpacked as packaging/test-package.sh does, into ~/.cache/kolvar/release/pd) through qemu. The console
# lines the tests read are those of Pd 0.53 and later (Pd 0.51 prints lists differently); the
# package test covers Debian 11's ARM Pd. Ends with "N passed, M failed".
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/scripts/test-counts.sh"
rel=$(cd "${1:-$repo/build-release}" && pwd) || exit 1
cache=${KOLVAR_CACHE:-$HOME/.cache/kolvar}/release
folder=$rel/stage/kolvar~
build=$rel/e2e-arm
fail() {
    echo "test-pd-checks: $*" >&2
    failed=$((failed + 1))
    suite_summary
    exit
}
"$repo/scripts/deps.sh" build test || fail "missing Debian packages"
if ! command -v qemu-aarch64 >/dev/null || ! command -v qemu-arm >/dev/null; then
    [ "$(id -u)" -eq 0 ] || fail "qemu-user missing: apt-get install qemu-user"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends qemu-user >&2 ||
        fail "cannot install qemu-user"
fi
for arch in arm64 armhf; do
    root=$cache/pd/bookworm-$arch-puredata-core
    if [ ! -f "$root/.packages" ]; then
        rm -rf "$root"
        timeout 600 "$repo/packaging/apt-release.sh" "$cache/apt-bookworm" bookworm "$arch" \
            unpack "$root" puredata-core >/dev/null || fail "cannot unpack Debian 12's $arch Pd"
    fi
done

# Pd as the tests run it (-nrt: no pd-watchdog, an ARM program this machine cannot start).
mkdir -p "$build"
cat >"$build/pd-arm" <<WRAP
#!/bin/sh
case "\${KOLVAR_ARM_PD:-arm64}" in
arm64) qemu=qemu-aarch64 triple=aarch64-linux-gnu ;;
armhf) qemu=qemu-arm triple=arm-linux-gnueabihf ;;
*) echo "pd-arm: KOLVAR_ARM_PD is arm64 or armhf" >&2; exit 2 ;;
esac
root=$cache/pd/bookworm-\${KOLVAR_ARM_PD:-arm64}-puredata-core
exec \$qemu -L "\$root" -E LD_LIBRARY_PATH=/lib/\$triple:/usr/lib/\$triple \\
    "\$root/usr/lib/puredata/bin/pd" -nrt "\$@"
WRAP
chmod +x "$build/pd-arm"
for arch in arm64 armhf; do
    KOLVAR_ARM_PD=$arch "$build/pd-arm" -version 2>&1 | grep -q '^Pd-0\.53' ||
        fail "$arch Pd does not run under qemu"
done

cmake -S "$repo" -B "$build" -DKOLVAR_BENCH=OFF -DPD_PROGRAM="$build/pd-arm" \
    -DKOLVAR_TEST_EXTERNAL_DIR="$folder" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; fail "configure"; }
cmake --build "$build" -j"$(nproc)" --target kolvar_e2e_tests >"$build/build.log" 2>&1 ||
    { tail -n 30 "$build/build.log"; fail "build"; }

log=$(mktemp)
trap 'rm -f "$log"' EXIT
for arch in arm64 armhf; do
    case "$arch" in arm64) file=kolvar~.l_arm64 ;; armhf) file=kolvar~.l_arm ;; esac
    if [ ! -f "$folder/$file" ]; then
        result "PdChecks.$arch: no $folder/$file (run packaging/release.sh)" 1
        continue
    fi
    echo "== the Pd checks in Debian 12's $arch Pd under qemu-user, on $file"
    start=$(date +%s)
    KOLVAR_ARM_PD=$arch ctest --test-dir "$build" \
        -R '^(DeviceTest\.|LifecycleTest\.DeletingAnObjectWhoseDeviceIsSilent)' \
        -j"$(nproc)" --timeout 120 --output-on-failure 2>&1 | tee "$log"
    if ! counts=$(ctest_counts "$log"); then
        result "PdChecks.$arch: no test summary from ctest" 1
        continue
    fi
    read -r ok bad <<<"$counts"
    passed=$((passed + ok))
    failed=$((failed + bad))
    echo "$arch Pd checks: $ok of $((ok + bad)) passed in $(($(date +%s) - start)) s"
done
suite_summary
