#!/usr/bin/env bash
# Builds the release: the Pd library files for every architecture shipped, linked against
# the oldest C library supported (Debian 11's glibc 2.31), and the deken packages.
#
#   packaging/release.sh [OUT_DIR]        default OUT_DIR: build-release
#
# Result in OUT_DIR/deken: kolvar~[vVERSION](Linux-amd64-32)(...)(Windows-amd64-32).dek with
# its .sha256 and .dek.txt, and kolvar~[vVERSION](Sources).dek with its .sha256. The folder
# packed is OUT_DIR/stage/kolvar~: the libraries, and the device simulator for Linux in
# kolvar~/sim/linux-<cpu>/kolvar-sim.
#
# The Linux libraries are built in a Debian 11 (bullseye) root made with debootstrap and
# cached in ~/.cache/kolvar/release (KOLVAR_CACHE moves ~/.cache/kolvar), never touching the machine's own
# packages; the Windows one with the machine's mingw-w64. Run as root on a fresh machine, it
# installs what it needs (debootstrap, mingw-w64, zip) with apt-get.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/packaging/package-lib.sh"
out=$(mkdir -p "${1:-$repo/build-release}" && cd "${1:-$repo/build-release}" && pwd)
cache=${KOLVAR_CACHE:-$HOME/.cache/kolvar}/release
jobs=$(nproc)
mkdir -p "$cache"

say() { printf '== %s\n' "$*" >&2; }
die() {
    printf 'release: %s\n' "$*" >&2
    exit 1
}

# ---- Host tools ---------------------------------------------------------------------------
host_packages() {
    local need=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
            need+=("$p")
    done
    [ ${#need[@]} -eq 0 ] && return 0
    [ "$(id -u)" -eq 0 ] || die "missing packages; run: sudo apt-get install ${need[*]}"
    say "installing ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends "${need[@]}" >&2 ||
        { apt-get update >&2 && apt-get install -y --no-install-recommends "${need[@]}" >&2; }
}

# ---- The bullseye build root ----------------------------------------------------------------
# What the root holds: the compilers (native and the ARM cross compilers, whose C libraries
# are bullseye's too), Boost's and Pd's headers, and Pd 0.51.4 itself for the package test.
root_packages=(g++ make cmake libboost1.74-dev puredata-dev puredata-core
               g++-aarch64-linux-gnu g++-arm-linux-gnueabihf)
root=$cache/roots/bullseye

# Runs a command in the root, with /proc mounted in a mount namespace of its own, so that
# nothing stays mounted when it ends, however it ends. Where no private namespace can be made
# (unshare refuses when / is not a mount point, as in a plain chroot), /proc is mounted for
# the command and unmounted after it.
in_root() {
    local cmd=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@")
    if unshare -m true 2>/dev/null; then
        unshare -m -- sh -c 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' "$root" \
            "${cmd[@]}"
        return
    fi
    mount -t proc proc "$root/proc" || return
    local rc=0
    chroot "$root" "${cmd[@]}" || rc=$?
    umount "$root/proc" || umount -l "$root/proc"
    return $rc
}

ensure_root() {
    local want
    want="bullseye ${root_packages[*]}"
    if [ -f "$root/.kolvar-root" ] && [ "$(cat "$root/.kolvar-root")" = "$want" ]; then
        return 0
    fi
    [ "$(id -u)" -eq 0 ] || die "making the build root needs root (debootstrap, chroot)"
    host_packages debootstrap debian-archive-keyring
    say "making the Debian 11 build root in $root (once)"
    rm -rf "$root" "$root.new"
    mkdir -p "$(dirname "$root")"
    debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
        bullseye "$root.new" http://deb.debian.org/debian >"$cache/debootstrap.log" 2>&1 ||
        { tail -n 30 "$cache/debootstrap.log" >&2; die "debootstrap failed"; }
    local final=$root
    root=$root.new
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        "${root_packages[@]}" >"$cache/root-install.log" 2>&1 ||
        { tail -n 30 "$cache/root-install.log" >&2; die "installing into the build root failed"; }
    in_root apt-get clean
    echo "$want" >"$root/.kolvar-root"
    mv "$root" "$final"
    root=$final
}

# ---- Boost.Thread's sources -------------------------------------------------------------------
# Debian's source package of the Boost headers in the root, unpacked (Boost.Thread only) into
# the root's /opt/boost-src, once per version.
ensure_boost_source() {
    local version src=$root/opt/boost-src
    version=$(in_root dpkg-query -W -f='${source:Package}=${source:Version}' libboost1.74-dev)
    [ -f "$src/.fetched" ] && [ "$(cat "$src/.fetched")" = "$version" ] &&
        [ -L "$root/opt/boost-include/boost" ] && return 0
    say "fetching Boost.Thread's sources ($version) from Debian"
    local apt=$cache/apt-bullseye
    rm -rf "$apt/amd64/src"
    "$repo/packaging/apt-release.sh" "$apt" bullseye amd64 source "$version"
    apt=$apt/amd64
    local orig debian
    orig=$(ls "$apt"/src/*.orig.tar.* | head -n 1)
    debian=$(ls "$apt"/src/*.debian.tar.* | head -n 1)
    # Only Boost.Thread's sources are unpacked; Debian's patches must leave them alone for
    # that to be Debian's source: checked, not assumed.
    if tar -xOf "$debian" --wildcards 'debian/patches/*' 2>/dev/null | grep -q '^+++ .*libs/thread/src/'; then
        die "a Debian patch of $version changes Boost.Thread's sources; not supported yet"
    fi
    rm -rf "$src"
    mkdir -p "$src"
    tar -xf "$orig" -C "$src" --strip-components=1 --wildcards '*/libs/thread/src/*'
    echo "$version" >"$src/.fetched"
    mkdir -p "$root/opt/boost-include"
    ln -sfn /usr/include/boost "$root/opt/boost-include/boost"
    rm -rf "$apt/src"
}

# ---- Zig in the root ---------------------------------------------------------------------------
# The pinned Zig (packaging/zig-toolchain.sh), copied into the root's /opt once per version; its
# cache of runtimes built for ARMv6 stays beside it in the root. Sets root_zig.
root_zig=
ensure_root_zig() {
    local zig dir
    command -v npm >/dev/null || host_packages npm || return 1
    zig=$("$repo/packaging/zig-toolchain.sh") || return 1
    dir=$(dirname "$zig")
    root_zig=/opt/$(basename "$dir")/zig
    if ! cmp -s "$dir/.integrity" "$root/opt/$(basename "$dir")/.integrity"; then
        say "copying Zig into the build root"
        rm -rf "$root/opt/$(basename "$dir")"
        cp -a "$dir" "$root/opt/" || return 1
    fi
}

# The source tree as it stands (tracked files and new ones not ignored), copied into the root.
copy_sources() {
    rm -rf "$root/kolvar/src"
    copy_tree "$repo" "$root/kolvar/src"
}

stage=$out/stage
release_cmake_args=(-DKOLVAR_RELEASE=ON -DKOLVAR_TESTS=OFF -DKOLVAR_BENCH=OFF
                    -DCMAKE_BUILD_TYPE=Release)

# The build targets of the package's libraries, one per class (pd_classes).
library_targets=$(for c in "${pd_classes[@]}"; do pd_target_of "$c"; done | tr '\n' ' ')

# Builds TARGETS in the tree NAME in the root, from a fresh build folder (the root is shared by
# every checkout, and CMake keeps a folder's first toolchain file), and installs it (stripped)
# into the stage: what every install rule names, or only COMPONENT's.
#   root_build NAME "TARGET..." COMPONENT|"" [CMAKE ARGS...]
root_build() {
    local name=$1 targets component=()
    read -r -a targets <<<"$2"
    [ -z "$3" ] || component=(--component "$3")
    shift 3
    say "building $name"
    rm -rf "$root/kolvar/stage/$name" "$root/kolvar/build/$name"
    { in_root cmake -S /kolvar/src -B "/kolvar/build/$name" "${release_cmake_args[@]}" \
        -DKOLVAR_BOOST_THREAD_SOURCE_DIR=/opt/boost-src "$@" &&
        in_root cmake --build "/kolvar/build/$name" -j"$jobs" --target "${targets[@]}" &&
        in_root cmake --install "/kolvar/build/$name" --strip --prefix "/kolvar/stage/$name" \
            "${component[@]}"
    } >"$out/$name.log" 2>&1 || { tail -n 30 "$out/$name.log" >&2; return 1; }
    cp -a "$root/kolvar/stage/$name/kolvar~/." "$stage/kolvar~/"
}

# Builds one Linux flavour of the libraries (the simulator has builds of its own).
#   linux_flavour NAME [CMAKE ARGS...]
linux_flavour() {
    local name=$1
    shift
    root_build "$name" "$library_targets" "" -DKOLVAR_SIM_INSTALL=OFF "$@"
}

# One function per flavour; the package holds what they install.
build_linux_amd64_32() { linux_flavour linux-amd64-32; }
build_linux_amd64_64() { linux_flavour linux-amd64-64 -DKOLVAR_PD_FLOATSIZE=64; }
# The ARM builds, with the root's cross compilers and their bullseye C libraries; Boost's
# headers (the same for every architecture) from a folder holding only boost/. Sets cross.
cross_args() {
    cross=(-DCMAKE_TOOLCHAIN_FILE=/kolvar/src/cmake/linux-cross.cmake
           -DKOLVAR_CROSS_TRIPLE="$1" -DKOLVAR_BOOST_INCLUDE_DIR=/opt/boost-include)
}
arm_flavour() {
    local name=$1 cross
    cross_args "$2"
    shift 2
    linux_flavour "$name" "${cross[@]}" "$@"
}
build_linux_arm64_32() { arm_flavour linux-arm64-32 aarch64-linux-gnu; }
build_linux_arm64_64() { arm_flavour linux-arm64-64 aarch64-linux-gnu -DKOLVAR_PD_FLOATSIZE=64; }
# 32-bit ARM: ARMv6 code (VFPv2, hard-float), which every Raspberry Pi runs and which
# Raspberry Pi OS's own Pd takes, built in the root with Zig (cmake/linux-armv6-zig.cmake,
# against Zig's glibc 2.31; the root's armhf binutils strip). Debian's armhf compilers and
# their static C++ runtime are ARMv7 code. Sets cross.
armv6_args() {
    cross=(-DCMAKE_TOOLCHAIN_FILE=/kolvar/src/cmake/linux-armv6-zig.cmake
           -DKOLVAR_ZIG="$root_zig" -DKOLVAR_BOOST_INCLUDE_DIR=/opt/boost-include)
}
build_linux_armv6_32() {
    local cross
    armv6_args && linux_flavour linux-armv6-32 "${cross[@]}"
}

# (Both on the Boost.Thread sources in the download cache, cmake/BoostThreadSource.cmake.)
build_windows_amd64_32() {
    say "building windows-amd64-32"
    windows_flavour windows-amd64-32
}
build_windows_amd64_64() {
    say "building windows-amd64-64"
    windows_flavour windows-amd64-64 -DKOLVAR_PD_FLOATSIZE=64
}

# Builds one Windows flavour of the libraries with the machine's mingw-w64 and installs it
# into the stage.
#   windows_flavour NAME [CMAKE ARGS...]
windows_flavour() {
    local name=$1 b=$out/$1 targets
    shift
    read -r -a targets <<<"$library_targets"
    host_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libboost-thread-dev \
        puredata-dev dpkg-dev || return 1
    rm -rf "$b/stage"
    { cmake -S "$repo" -B "$b" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
        "${release_cmake_args[@]}" "$@" &&
        cmake --build "$b" -j"$jobs" --target "${targets[@]}" &&
        cmake --install "$b" --strip --prefix "$b/stage"
    } >"$out/$name.log" 2>&1 || { tail -n 30 "$out/$name.log" >&2; return 1; }
    cp -a "$b/stage/kolvar~/." "$stage/kolvar~/"
}

# kolvar-sim for each Linux CPU, in the root like the libraries (the same compilers and C
# library), each in a tree of its own (it does not depend on Pd's float size), installed into
# the stage's kolvar~/sim/linux-<cpu>/.
#   linux_simulator CPU [CMAKE ARGS...]
linux_simulator() {
    local cpu=$1
    shift
    root_build "sim-linux-$cpu" kolvar-sim simulator -DKOLVAR_SIM_INSTALL=ON "$@"
}
build_sim_linux_amd64() { linux_simulator amd64; }
build_sim_linux_arm64() {
    local cross
    cross_args aarch64-linux-gnu && linux_simulator arm64 "${cross[@]}"
}
build_sim_linux_arm() {
    local cross
    armv6_args && linux_simulator arm "${cross[@]}"
}

# ---- macOS -----------------------------------------------------------------------------------
# Universal files for macOS 11 and later (packaging/macos-build.sh), cross-built on this
# machine with the pinned toolchain, on the Boost.Thread sources and headers folder in the
# download cache (Debian's source of this machine's Boost headers, fetched once by
# cmake/BoostThreadSource.cmake for every build that needs it).
. "$repo/packaging/macos-build.sh"
macos_zig=
macos_boost=

# Builds NAME's TARGETS for both architectures in OUT/NAME, logged in OUT/NAME.log.
#   macos_flavour NAME "TARGET..." [CMAKE ARGS...]
macos_flavour() {
    local name=$1
    shift
    say "building $name"
    # python3-unicorn: check-macho.py runs the setup routine of each slice in an emulator.
    host_packages lld-16 llvm-16 python3-unicorn libboost-thread-dev puredata-dev || return 1
    # (any npm client: a machine's Node.js may bring its own, which Debian's npm conflicts with)
    command -v npm >/dev/null || host_packages npm || return 1
    if [ -z "$macos_zig" ]; then
        macos_zig=$("$repo/packaging/macos-toolchain.sh") || return 1
    fi
    if [ -z "$macos_boost" ]; then
        macos_boost=$(cmake -P "$repo/cmake/BoostThreadSource.cmake") || return 1
    fi
    # The log names the tools, whose versions decide the bytes.
    { echo "zig $("$macos_zig" version)" && dpkg-query -W -f='${Package} ${Version}\n' lld-16 llvm-16 &&
        macos_build "$out/$name" "$macos_zig" "$macos_boost" "$@"; } >"$out/$name.log" 2>&1 ||
        { tail -n 30 "$out/$name.log" >&2; return 1; }
}

# Each class's universal file, NAME's slices joined, into the stage under CLASS.EXT.
#   macos_libraries NAME EXT
macos_libraries() {
    local c
    for c in "${pd_classes[@]}"; do
        macos_join "$out/$1" "host/$c$2" "$stage/kolvar~/$c$2" || return 1
    done
}
# Pd 0.51 on tries kolvar~.d_fat on macOS; the simulator goes to sim/macos.
build_macos_fat_32() {
    macos_flavour macos-fat-32 "$library_targets kolvar-sim" &&
        macos_libraries macos-fat-32 .d_fat &&
        macos_join "$out/macos-fat-32" tools/kolvar-sim "$stage/kolvar~/sim/macos/kolvar-sim"
}
# Pd 0.55's double-precision build tries kolvar~.darwin-fat-64.so.
build_macos_fat_64() {
    macos_flavour macos-fat-64 "$library_targets" -DKOLVAR_PD_FLOATSIZE=64 &&
        macos_libraries macos-fat-64 .darwin-fat-64.so
}

flavours=(build_linux_amd64_32 build_linux_amd64_64 build_linux_arm64_32 build_linux_arm64_64
          build_linux_armv6_32 build_windows_amd64_32 build_windows_amd64_64)
flavours+=(build_sim_linux_amd64 build_sim_linux_arm64 build_sim_linux_arm)
flavours+=(build_macos_fat_32 build_macos_fat_64)

host_packages zip unzip binutils
exec 9>"$cache/.lock"
flock 9
# (Each step checks its own failures: a function called in a condition runs without set -e.)
ensure_root
ensure_boost_source
ensure_root_zig || die "no Zig for the ARMv6 builds"
copy_sources || die "copying the sources into the build root failed"
rm -rf "$stage" "$out/deken"
mkdir -p "$stage/kolvar~"
for f in "${flavours[@]}"; do
    "$f" || die "$f failed (log in $out)"
done
"$repo/packaging/make-deken.sh" "$stage" "$out/deken"
# Each macOS library registers the object size its builds' compiler gave.
KOLVAR_OBJECT_SIZE=$(macos_object_size "$out/macos-fat-32" "$out/macos-fat-64") ||
    die "no one object size per class from the macOS builds"
export KOLVAR_OBJECT_SIZE
for dek in "$out/deken/"*.dek; do
    "$repo/packaging/check-package.sh" "$dek" >&2 || die "$(basename "$dek") fails its checks"
done
