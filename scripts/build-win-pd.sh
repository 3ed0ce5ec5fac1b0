#!/usr/bin/env bash
# Pd for Windows, built from Debian's own Pd source with mingw-w64 and Pd's own
# src/makefile.mingw, for the tests that run kolvar~.dll inside real Pd under Wine.
#
#   scripts/build-win-pd.sh RELEASE FLOATSIZE     prints the folder that holds pd.com
#
# RELEASE: trixie (Pd 0.55.2) or bookworm (Pd 0.53.1); FLOATSIZE: 32 or 64. Built once and
# kept under ${KOLVAR_CACHE:-$HOME/.cache/kolvar}/winpd (Pd-VERSION-FLOATSIZE/bin), behind a
# lock, so parallel runs share one build. The source is Debian's repack of Pd's (keeps
# PortAudio and PortMidi, not the ASIO SDK); Debian's patches adapt Pd to Debian's file layout
# and are not applied. About 10 s per Pd on 15 cores.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage="usage: build-win-pd.sh trixie|bookworm 32|64"
release=${1:?$usage} floatsize=${2:?$usage}
case "$release" in trixie | bookworm) ;; *) echo "$usage" >&2; exit 2 ;; esac
case "$floatsize" in 32 | 64) ;; *) echo "$usage" >&2; exit 2 ;; esac
cache=${KOLVAR_CACHE:-$HOME/.cache/kolvar}/winpd
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

# Debian's source package, through an apt configuration of its own.
src=$cache/apt-$release/amd64/src
if ! ls "$src"/puredata_*.orig.tar.* >/dev/null 2>&1; then
    "$repo/packaging/apt-release.sh" "$cache/apt-$release" "$release" amd64 source puredata \
        >&2 || { echo "build-win-pd: apt-get source puredata ($release) failed" >&2; exit 1; }
fi
orig=$(ls "$src"/puredata_*.orig.tar.* | head -n 1)
version=$(basename "$orig" | sed -E 's/^puredata_([0-9.]+)[+~].*/\1/')
out=$cache/Pd-$version-$floatsize
if [ -f "$out/.built" ]; then
    echo "$out/bin"
    exit 0
fi

work=$cache/build-$version-$floatsize
rm -rf "$work" "$out"
mkdir -p "$work"
tar -xf "$orig" -C "$work" --strip-components=1
flags="-DPD -DPD_INTERNAL -DWINVER=0x0600 -D_WIN32_WINNT=0x0600 -DUSEAPI_MMIO -mms-bitfields"
[ "$floatsize" = 32 ] || flags+=" -DPD_FLOATSIZE=64"
make=(make -f makefile.mingw CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix
      WINDRES=x86_64-w64-mingw32-windres "ARCH_CFLAGS=$flags" PASRC=s_audio_mmio.c ASIOSRC=
      INCPA= PMSRC=s_midi_dummy.c PMINCLUDE=)
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
# pd.dll first: pd.exe and pd.com link the import library its rule makes, and a parallel
# make of everything races for it.
if ! (cd "$work/src" && "${make[@]}" -j"$jobs" ../bin/pd.dll && "${make[@]}" -j"$jobs" all) \
    >"$work/build.log" 2>&1; then
    tail -30 "$work/build.log" >&2
    echo "build-win-pd: Pd $version ($floatsize-bit float) failed to build" >&2
    exit 1
fi
mkdir -p "$out/bin"
cp "$work/bin/pd.com" "$work/bin/pd.exe" "$work/bin/pd.dll" "$out/bin/"
# pd.dll needs the POSIX-threads runtime beside it.
cp "$(x86_64-w64-mingw32-gcc-posix -print-file-name=libwinpthread-1.dll)" "$out/bin/"
cp "$work/LICENSE.txt" "$out/"
rm -rf "$work"
touch "$out/.built"
echo "$out/bin"
