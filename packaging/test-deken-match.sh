#!/usr/bin/env bash
# Whether Pd's package manager (Help -> Find externals) takes the release's package on ARM:
# the package's name, as the server lists it, against the platform each Pd announces, decided
# by that Pd's own pd_deken.tcl (packaging/deken-match.tcl runs it in tclsh): Pd 0.51's, 0.53's
# and 0.55's, from Debian's puredata-gui packages of bullseye, bookworm and trixie (fetched
# with packaging/apt-release.sh into ~/.cache/kolvar/release, never installed). With "hide
# foreign architectures", the default, a package that does not match is not shown.
#
# Before Pd 0.54 Pd announces the CPU it was compiled for: armv6 for Raspberry Pi OS (built for
# ARMv6), armv7 for Debian armhf. From 0.54 on it announces uname's machine: armv6l on a Pi 1
# or Zero, armv7l on a Pi 2 or later in 32-bit Raspberry Pi OS.
#
#   packaging/test-deken-match.sh [RELEASE_DIR]     default RELEASE_DIR: build-release
# Ends with "N passed, M failed".
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/scripts/test-counts.sh"
rel=$(cd "${1:-$repo/build-release}" && pwd) || exit 1
cache=${KOLVAR_CACHE:-$HOME/.cache/kolvar}/release
dek=$(ls "$rel"/deken/*"(Linux-"*".dek" 2>/dev/null | head -n 1)
if [ -z "$dek" ]; then
    result DekenMatch.ReleaseBuilt 1 "no Linux .dek in $rel/deken (run packaging/release.sh)"
    suite_summary
    exit
fi
command -v tclsh >/dev/null || "$repo/scripts/deps.sh" gui >&2

# Prints the path of pd_deken.tcl of RELEASE's puredata-gui, unpacked into the cache once.
#   deken_file RELEASE
deken_file() {
    local release=$1 dir=$cache/deken/$1 deb
    if [ ! -f "$dir/pd_deken.tcl" ]; then
        mkdir -p "$cache/deken" && (
            flock 9
            [ -f "$dir/pd_deken.tcl" ] && exit 0
            "$repo/packaging/apt-release.sh" "$cache/apt-$release" "$release" amd64 download \
                puredata-gui >&2 || exit 1
            deb=$(ls -t "$cache/apt-$release/amd64/debs/puredata-gui_"*_all.deb | head -n 1)
            rm -rf "$dir.new" && mkdir -p "$dir.new" &&
                dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/puredata/tcl/pd_deken.tcl \
                    >"$dir.new/pd_deken.tcl" && echo "$(basename "$deb")" >"$dir.new/from" &&
                rm -rf "$dir" && mv "$dir.new" "$dir"
        ) 9>"$cache/deken/.lock" || return 1
    fi
    echo "$dir/pd_deken.tcl"
}

name=$(basename "$dek")
# The name's 32-bit ARM entry, alone in the package's name (its version kept).
arm32=$(grep -oE '\(Linux-armv[0-9]+-32\)' <<<"$name" | tr -d '\n')
# Each case: the Pd, the release its GUI comes from, the machine it announces, whether the
# package must be shown (the whole name, as the server lists it) and whether its 32-bit ARM
# entry alone must match (the arm64 Pd takes the package by its arm64 entry, not this one).
while read -r pd release machine whole arm_entry why; do
    file=$(deken_file "$release")
    if [ -z "$file" ]; then
        result "DekenMatch.Pd$pd.$machine" 1 "no pd_deken.tcl of $release's puredata-gui"
        continue
    fi
    got_whole=$(tclsh "$repo/packaging/deken-match.tcl" "$file" "$name" Linux "$machine" 32 2>&1)
    got_arm=$(tclsh "$repo/packaging/deken-match.tcl" "$file" "${name%%(*}$arm32.dek" Linux \
        "$machine" 32 2>&1)
    [[ $got_whole == "$whole:"* ]] && [[ $got_arm == "$arm_entry:"* ]] && [ -n "$arm32" ]
    result "DekenMatch.Pd$pd.$machine ($why)" $? \
        "whole name: '$got_whole' (want $whole); 32-bit ARM entry $arm32: '$got_arm' (want $arm_entry)"
done <<'CASES'
0.51 bullseye armv6 match    match    Raspberry-Pi-OS-bullseye
0.51 bullseye arm64 match    no-match 64-bit-Pd
0.53 bookworm armv6 match    match    Raspberry-Pi-OS-bookworm
0.53 bookworm armv7 match    match    Debian-armhf
0.53 bookworm arm64 match    no-match 64-bit-Pd
0.55 trixie   armv6l match   match    Pi-1-or-Zero
0.55 trixie   armv7l match   match    Pi-2-or-later
0.55 trixie   arm64 match    no-match 64-bit-Pd
0.51 bullseye armv7 no-match no-match Debian-armhf:-0.51-takes-no-armv6-package
CASES
suite_summary
