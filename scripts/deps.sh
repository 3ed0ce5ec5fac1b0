#!/usr/bin/env bash
# Installs the Debian packages that are missing, and only those.
# Usage: scripts/deps.sh build|test|demo|fuzz|vm|gui|ci|arm ...   (sets of packages, see below)
# As root it runs apt-get; otherwise it prints the apt-get line to run and fails.
set -euo pipefail

installed() {
    dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q '^install ok installed$'
}

need=()
want() {
    installed "$1" || need+=("$1")
}

for set in "$@"; do
    case "$set" in
    build)
        for p in cmake make g++ puredata-dev; do want "$p"; done
        # Any installed Boost.Thread will do: Debian's Boost versions conflict with each
        # other, so forcing the default one could remove another the machine relies on.
        if ! dpkg-query -W -f='${Package} ${Status}\n' 'libboost-thread*-dev' 2>/dev/null |
            grep -q 'install ok installed$'; then
            need+=(libboost-thread-dev)
        fi
        ;;
    test) for p in libgtest-dev puredata-core pd-comport; do want "$p"; done ;;
    fuzz) for p in clang libclang-rt-14-dev; do want "$p"; done ;;
    demo) want puredata-core ;;
    vm) for p in qemu-system-x86 busybox-static kmod socat; do want "$p"; done ;;
    gui) want puredata-gui ;;
    ci) for p in npm ca-certificates; do want "$p"; done ;; # the workflow check's validator
    # The 32-bit ARM checks: tests under qemu-user, fixtures and an ARMv7 build with Debian's
    # armhf compiler, GoogleTest's sources for both, LLVM's disassembler.
    arm) for p in qemu-user g++-arm-linux-gnueabihf googletest llvm-16; do want "$p"; done ;;
    *)
        echo "deps.sh: unknown package set '$set'" >&2
        exit 2
        ;;
    esac
done

[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y --no-install-recommends ${need[*]}" >&2
    exit 1
fi
echo "Installing: ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
# A fresh machine may have empty package lists; refresh them only when an install fails.
if ! apt-get install -y --no-install-recommends "${need[@]}"; then
    apt-get update
    apt-get install -y --no-install-recommends "${need[@]}"
fi
