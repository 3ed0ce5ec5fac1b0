#!/usr/bin/env bash
# The double-precision kolvar~ (KOLVAR_PD_FLOATSIZE 64, kolvar~.linux-amd64-64.so) in
# Debian 13's own puredata64 0.55: that Pd and its release's libraries are unpacked into a
# cached folder and run through the folder's dynamic loader, and the end-to-end tests run
# against it, with the simulator on ptys of this machine. This machine's own Pd (Debian 12's,
# single precision) is the Pd of the other float size, which must refuse the library.
#
#   tests/double/run-double-tests.sh [build dir]     (default build-double)
#
# The Pd folder is cached under ~/.cache/kolvar/double (KOLVAR_CACHE moves ~/.cache/kolvar).
# Ends with the line "N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
. scripts/test-counts.sh
build=${1:-build-double}
cache=${KOLVAR_CACHE:-$HOME/.cache/kolvar}/double

fail() {
    echo "run-double-tests: $*" >&2
    echo "0 passed, 1 failed"
    exit 1
}

scripts/deps.sh build test || fail "missing Debian packages"
# Debian 13's puredata64-core and the libraries it needs, unpacked once.
root=$cache/puredata64-trixie
if [ ! -f "$root/.packages" ]; then
    rm -rf "$root"
    timeout 900 packaging/apt-release.sh "$cache/apt-trixie" trixie amd64 unpack "$root" \
        puredata64-core >/dev/null || fail "cannot unpack Debian 13's puredata64"
fi
lib=$root/usr/lib/x86_64-linux-gnu
[ -x "$root/usr/lib/puredata/bin/pd64" ] && [ -x "$lib/ld-linux-x86-64.so.2" ] ||
    fail "no pd64 or dynamic loader in $root"

# Pd as the tests run it: through the root's loader, which ignores the machine's library
# cache, with -nrt (this root has no pd-watchdog, about which Pd would print a line).
mkdir -p "$build"
cat >"$build/pd64" <<EOF
#!/bin/sh
exec "$lib/ld-linux-x86-64.so.2" --inhibit-cache --library-path "$lib" \\
    "$root/usr/lib/puredata/bin/pd64" -nrt "\$@"
EOF
chmod +x "$build/pd64"
"$build/pd64" -version 2>&1 | grep -q '^Pd-0\.55' || fail "$build/pd64 does not run"

cmake -S . -B "$build" -DKOLVAR_PD_FLOATSIZE=64 -DKOLVAR_WERROR=ON -DKOLVAR_BENCH=OFF \
    -DPD_PROGRAM="$build/pd64" -DKOLVAR_E2E_PD_ROOT="$root" \
    -DKOLVAR_E2E_OTHER_PD="$(command -v pd)" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; fail "configure"; }
cmake --build "$build" -j"$(nproc)" --target kolvar_tilde kolvar_reopen_tilde kolvar_e2e_tests ||
    fail "build"
for f in "kolvar~" "kolvar-reopen~"; do
    [ -f "$build/host/$f.linux-amd64-64.so" ] || fail "no $f.linux-amd64-64.so built"
done

# The installed-folder test looks for the single-precision file in this machine's Pd; the
# package tests cover the installed -64 folder.
log=$(mktemp)
ctest --test-dir "$build" -L e2e -E '^InstalledFolder' -j"$(nproc)" --timeout 60 \
    --output-on-failure 2>&1 | tee "$log"
counts=$(ctest_counts "$log") || { rm -f "$log"; fail "no test summary from ctest"; }
rm -f "$log"
read -r ok bad <<<"$counts"
echo "$ok passed, $bad failed"
[ "$bad" -eq 0 ]
