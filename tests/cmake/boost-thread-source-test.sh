#!/usr/bin/env bash
# cmake/BoostThreadSource.cmake against stand-ins for dpkg-query and apt-get (a Debian
# archive that serves one small Boost source package and counts its downloads), in a cache
# of its own: builds started at once share one fetch, a later one fetches nothing, a failed
# or interrupted fetch leaves nothing that a later run takes for the sources, and a new Boost
# version gets a folder of its own.
#   tests/cmake/boost-thread-source-test.sh REPO WORK
# Ends with "N passed, M failed".
set -uo pipefail
repo=$1
work=$2
. "$repo/scripts/test-counts.sh"
rm -rf "$work" && mkdir -p "$work/bin" "$work/include/boost" || exit 1
export KOLVAR_CACHE=$work/cache PATH=$work/bin:$PATH FAKE=$work
echo '#define BOOST_VERSION 107400' >"$work/include/boost/version.hpp"
echo 1.74.0+ds1-21 >"$work/version"

# dpkg-query: the headers belong to libboost1.74-dev, of the source version in $FAKE/version.
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
case "$1" in
-S) echo "libboost1.74-dev: $2" ;;
-W) printf 'boost1.74=%s' "$(cat "$FAKE/version")" ;;
esac
SH
# apt-get: the archive. "source" writes the tarballs into the current folder, slowly enough
# for runs started together to overlap, and notes each download; with $FAKE/fail it fails
# half-way, after the orig tarball.
cat >"$work/bin/apt-get" <<'SH'
#!/bin/bash
set -e
case " $* " in
*" indextargets "*) echo "http://archive.invalid/debian bookworm main" ;;
*" update "*) ;;
*" source "*)
    pkg=${*: -1}
    echo "$pkg" >>"$FAKE/downloads"
    t=$(mktemp -d)
    mkdir -p "$t/boost_1_74_0/libs/thread/src/win32" "$t/boost_1_74_0/libs/other" "$t/debian/patches"
    echo "// $pkg" >"$t/boost_1_74_0/libs/thread/src/win32/thread.cpp"
    echo "// not Boost.Thread" >"$t/boost_1_74_0/libs/other/x.cpp"
    echo "--- a/libs/other/x.cpp" >"$t/debian/patches/other.patch"
    echo "+++ b/libs/other/x.cpp" >>"$t/debian/patches/other.patch"
    sleep 1
    tar -cJf boost1.74_1.74.0.orig.tar.xz -C "$t" boost_1_74_0
    [ ! -e "$FAKE/fail" ] || exit 100
    tar -cJf boost1.74_1.74.0-21.debian.tar.xz -C "$t" debian
    rm -rf "$t"
    ;;
*) exit 1 ;;
esac
SH
chmod +x "$work/bin/dpkg-query" "$work/bin/apt-get"

fetch() { cmake -DKOLVAR_BOOST_INCLUDE_DIR="$work/include" -P "$repo/cmake/BoostThreadSource.cmake"; }
downloads() { [ -f "$work/downloads" ] && wc -l <"$work/downloads" || echo 0; }
dir=$work/cache/boost/boost1.74_1.74.0+ds1-21

# What a build finds in FOLDER: Boost.Thread's sources of SOURCE, only those, and the headers.
#   complete FOLDER SOURCE
complete() {
    [ "$(cat "$1/src/libs/thread/src/win32/thread.cpp")" = "// $2" ] &&
        [ ! -e "$1/src/libs/other" ] && [ "$(readlink "$1/include/boost")" = "$work/include/boost" ]
}

# Four builds started together on an empty cache: one download, one folder, all name it.
for i in 1 2 3 4; do fetch >"$work/out.$i" 2>"$work/err.$i" & done
wait
same=1
for i in 1 2 3 4; do [ "$(cat "$work/out.$i")" = "$dir" ] || same=0; done
[ "$(downloads)" -eq 1 ] && [ $same -eq 1 ] && complete "$dir" boost1.74=1.74.0+ds1-21 &&
    [ ! -e "$dir.new" ]
result BoostThreadSource.BuildsAtOnceShareOneFetch $? "$(downloads) downloads; printed: $(cat "$work"/out.*); $(cat "$work"/err.*)"

out=$(fetch 2>"$work/err")
[ "$(downloads)" -eq 1 ] && [ "$out" = "$dir" ]
result BoostThreadSource.ALaterBuildFetchesNothing $? "$(downloads) downloads; $out"

# A fetch that fails half-way (as one cut off would) leaves no folder a build would use, and
# the next run fetches again. So does a folder whose stamp is gone.
mv "$dir" "$work/saved" && touch "$work/fail"
fetch >/dev/null 2>&1
status=$?
rm "$work/fail"
[ $status -ne 0 ] && [ ! -e "$dir" ]
result BoostThreadSource.AFailedFetchLeavesNoSources $? "status $status; $(ls "$work/cache/boost")"
out=$(fetch 2>"$work/err")
[ "$out" = "$dir" ] && [ "$(downloads)" -eq 3 ] && complete "$dir" boost1.74=1.74.0+ds1-21 &&
    [ ! -e "$dir.new" ]
result BoostThreadSource.TheNextRunFetchesAgain $? "$(downloads) downloads; $out"
rm "$dir/.fetched"
out=$(fetch 2>"$work/err")
[ "$(downloads)" -eq 4 ] && complete "$dir" boost1.74=1.74.0+ds1-21
result BoostThreadSource.AFolderWithoutItsStampIsFetchedAgain $? "$(downloads) downloads; $out"

# Debian's next Boost package: a folder of its own beside the first, which stays.
echo 1.74.0+ds1-22 >"$work/version"
out=$(fetch 2>"$work/err")
[ "$out" = "$work/cache/boost/boost1.74_1.74.0+ds1-22" ] &&
    complete "$out" boost1.74=1.74.0+ds1-22 && complete "$dir" boost1.74=1.74.0+ds1-21
result BoostThreadSource.ANewVersionHasAFolderOfItsOwn $? "$out"
suite_summary
