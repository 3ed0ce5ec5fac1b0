#!/usr/bin/env bash
# Makes the macOS cross toolchain ready and prints the path of its Zig:
#   - Zig 0.11.0, pinned and fetched from the npm registry by packaging/zig-toolchain.sh;
#   - and checks for Debian 12's lld-16 (ld64.lld) and llvm-16 (llvm-lipo, llvm-ar), which
#     packaging/release.sh installs with apt.
# Nothing comes from anywhere but the npm registry and Debian's archive.
#
#   packaging/macos-toolchain.sh            prints ZIG
set -euo pipefail

debian_packages=(lld-16 llvm-16)

die() {
    printf 'macos-toolchain: %s\n' "$*" >&2
    exit 1
}

# Debian's tools are installed by whoever runs this (packaging/release.sh, or apt-get).
debian_tools() {
    local p missing=()
    for p in ld64.lld-16 llvm-lipo-16 llvm-ar-16 llvm-ranlib-16; do
        command -v "$p" >/dev/null || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] || die "${missing[*]} missing: apt-get install ${debian_packages[*]}"
}

debian_tools
exec "$(dirname "${BASH_SOURCE[0]}")/zig-toolchain.sh"
