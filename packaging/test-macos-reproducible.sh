#!/usr/bin/env bash
# Two clean builds of the macOS library give the same bytes, and those of the shipped file:
# anyone can rebuild the file no Mac here has run and compare it. The 32-bit-float universal
# library is built twice from empty build trees in two other places, the second with
# Boost's folders at another path too (so a path that reaches the code shows) and with an
# empty Zig cache, so that Zig builds its runtime again, as on a fresh machine.
#
#   packaging/test-macos-reproducible.sh [RELEASE_DIR]     default RELEASE_DIR: build-release
# RELEASE_DIR is what packaging/release.sh made (stage/); Boost's folders are the download
# cache's (cmake/BoostThreadSource.cmake), as the release's.
# Ends with "N passed, M failed".
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rel=$(cd "${1:-$repo/build-release}" && pwd) || exit 1
. "$repo/packaging/macos-build.sh"
. "$repo/scripts/test-counts.sh"
lib="kolvar~.d_fat"
shipped=$rel/stage/kolvar~/$lib
boost=$(cmake -P "$repo/cmake/BoostThreadSource.cmake") || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Builds the library from clean in DIR with Boost's folders BOOST (and CMAKE ARGS); the
# universal file is DIR/$lib.
clean_build() {
    local dir=$1 b=$2 start=$SECONDS
    shift 2
    macos_build "$dir" "$zig" "$b" kolvar_tilde "$@" >"$dir.log" 2>&1 &&
        macos_join "$dir" "host/$lib" "$dir/$lib" ||
        { tail -n 20 "$dir.log"; return 1; }
    echo "clean build in $((SECONDS - start)) s" >&2
}

# Where two files differ: the first bytes, and how many.
differences() {
    cmp "$1" "$2" | head -n 3
    cmp -l "$1" "$2" | wc -l | sed 's/$/ bytes differ/'
}

zig=$("$repo/packaging/macos-toolchain.sh") || exit 1
[ -f "$shipped" ] || { result MacOS.ReleaseBuilt 1 "no $shipped (run packaging/release.sh)"; exit 1; }
# The second build's Boost: the same files, under another path.
mkdir -p "$work/elsewhere/boost/src/libs/thread" "$work/elsewhere/boost/include"
cp -a "$boost/src/libs/thread/src" "$work/elsewhere/boost/src/libs/thread/"
ln -s "$(readlink -f "$boost/include/boost")" "$work/elsewhere/boost/include/boost"

if clean_build "$work/a" "$boost" &&
    clean_build "$work/elsewhere/b" "$work/elsewhere/boost" -DKOLVAR_ZIG_CACHE="$work/zig-cache"; then
    cmp -s "$work/a/$lib" "$work/elsewhere/b/$lib"
    result MacOS.TwoCleanBuildsGiveTheSameBytes $? "$(differences "$work/a/$lib" "$work/elsewhere/b/$lib")"
    cmp -s "$work/a/$lib" "$shipped"
    result MacOS.TheShippedFileIsACleanBuild $? "$(differences "$work/a/$lib" "$shipped")"
else
    result MacOS.TwoCleanBuildsGiveTheSameBytes 1 "a clean build failed"
fi
suite_summary
