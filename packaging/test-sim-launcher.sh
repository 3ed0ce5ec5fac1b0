#!/usr/bin/env bash
# The package's one simulator command, kolvar~/sim/kolvar-sim, on each Linux CPU the package
# has a simulator for: natively on this machine, and under qemu-user for arm64 and 32-bit
# ARM. There uname and getconf are the ARM system's own programs under qemu (qemu-user tells
# a program the CPU it emulates), and the ARM simulator that the launcher picks is started
# through qemu, as binfmt_misc starts a foreign program on a machine set up for it; each runs
# on Debian 11's C library of its CPU (the oldest the package supports).
#   packaging/test-sim-launcher.sh [RELEASE_DIR]        default RELEASE_DIR: build-release
# Ends with "N passed, M failed".
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/scripts/test-counts.sh"
rel=$(cd "${1:-$repo/build-release}" && pwd) || exit 1
cache=${KOLVAR_CACHE:-$HOME/.cache/kolvar}/release
dek=$(ls "$rel"/deken/*"(Linux-"*".dek" 2>/dev/null | head -n 1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Debian 11's uname, getconf and C library for DEBIAN_ARCH, unpacked into the cache once;
# prints the root.
arm_root() {
    local arch=$1 root=$cache/sim-launcher/bullseye-$1
    if [ ! -f "$root/.packages" ]; then
        mkdir -p "$cache/sim-launcher" && (
            flock 9
            [ -f "$root/.packages" ] && exit 0
            rm -rf "$root"
            "$repo/packaging/apt-release.sh" "$cache/apt-bullseye" bullseye "$arch" unpack \
                "$root" coreutils libc-bin >/dev/null
        ) 9>"$cache/sim-launcher/.lock" >&2 || return 1
    fi
    echo "$root"
}

# Lays out a copy of the installed folder's sim/ in DIR for an ARM CPU: uname and getconf on
# DIR/bin run the root's under QEMU, and the folder's program is started through QEMU.
#   under_qemu DIR QEMU ROOT FOLDER
under_qemu() {
    local dir=$1 qemu=$2 root=$3 folder=$4 p
    mkdir -p "$dir/bin"
    for p in bin/uname usr/bin/getconf; do
        printf '#!/bin/sh\nexec "%s" -L "%s" "%s" "$@"\n' "$qemu" "$root" "$root/$p" \
            >"$dir/bin/${p##*/}"
        chmod +x "$dir/bin/${p##*/}"
    done
    mv "$dir/sim/$folder/kolvar-sim" "$dir/sim/$folder/kolvar-sim.elf" || return 1
    printf '#!/bin/sh\nexec "%s" -L "%s" "$0.elf" "$@"\n' "$qemu" "$root" \
        >"$dir/sim/$folder/kolvar-sim"
    chmod +x "$dir/sim/$folder/kolvar-sim"
}

# The launcher in DIR/sim, with DIR/bin first on the PATH: it must say which machine it is
# on (uname -m as given), start the simulator of FOLDER, which makes its port and link, and
# end with it.
#   check_launcher NAME DIR MACHINE FOLDER
check_launcher() {
    local name=$1 dir=$2 machine=$3 folder=$4 out status seen
    seen=$(PATH="$dir/bin:$PATH" uname -m)
    [ "$seen" = "$machine" ]
    result "SimLauncher.$name.MachineIs$machine" $? "uname -m says $seen"
    out=$(PATH="$dir/bin:$PATH" "$dir/sim/kolvar-sim" --link "$dir/sensor" --duration 0.5 2>&1)
    status=$?
    [ $status -eq 0 ] && [ "$(head -n 1 <<<"$out")" = "port: $dir/sensor" ]
    result "SimLauncher.$name.StartsThe${folder}Simulator" $? "status $status: $out"
}

if [ -z "$dek" ]; then
    result SimLauncher.ReleaseBuilt 1 "no Linux .dek in $rel/deken (run packaging/release.sh)"
    suite_summary
    exit
fi
mkdir -p "$work/pkg" && unzip -q "$dek" -d "$work/pkg"
sim=$work/pkg/kolvar~/sim

# Natively: this machine's uname, getconf and program.
mkdir -p "$work/native/bin" && cp -a "$sim" "$work/native/sim"
check_launcher Native "$work/native" "$(uname -m)" linux-amd64

if ! command -v qemu-aarch64 >/dev/null || ! command -v qemu-arm >/dev/null; then
    [ "$(id -u)" -eq 0 ] && DEBIAN_FRONTEND=noninteractive apt-get install -y \
        --no-install-recommends qemu-user >&2
fi
for row in "arm64 qemu-aarch64 aarch64 linux-arm64" "armhf qemu-arm armv7l linux-arm"; do
    read -r arch qemu machine folder <<<"$row"
    name=Qemu$arch dir=$work/$arch
    root=$(arm_root "$arch") || root=
    mkdir -p "$dir" && cp -a "$sim" "$dir/sim"
    if [ -z "$root" ] || ! command -v "$qemu" >/dev/null ||
        ! under_qemu "$dir" "$(command -v "$qemu")" "$root" "$folder"; then
        result "SimLauncher.$name.SetUp" 1 "no $arch root, no $qemu, or no sim/$folder in the package"
        continue
    fi
    check_launcher "$name" "$dir" "$machine" "$folder"
done
suite_summary
