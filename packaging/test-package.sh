#!/usr/bin/env bash
# The package test: the release's .dek installed the way deken installs it, in the Pd of
# several Debian releases, each running on its own release's C library, with the simulator
# shipped in the package as the device, on a pseudo-terminal.
#
#   packaging/test-package.sh [RELEASE_DIR]        default RELEASE_DIR: build-release
#
# RELEASE_DIR is what packaging/release.sh made (deken/*.dek). For each Pd:
#   - the .dek's checksum is checked as deken 0.10 checks it, and the .dek is unzipped into
#     a fresh ~/.local/lib/pd/extra;
#   - the installed folder's kolvar~/sim/linux-<cpu>/kolvar-sim for the Pd's CPU (linux-arm for
#     32-bit ARM: ARMv6 code, in Debian's armhf Pd, which is ARMv7) starts on the
#     same C library as the Pd (the ARM ones under qemu-user, as the ARM Pd);
#   - a patch with [kolvar~ 8 1 <pty>] (found by name) shows the simulator's six values in
#     order, then -2 on all six after the simulator hangs up;
#   - /proc/PID/maps of Pd and of the simulator show the Pd's own release's C library, and no
#     library of the machine.
# The other releases' Pd are unpacked from Debian's packages (puredata-core and what it
# needs) into ~/.cache/kolvar/release/pd/<release>, never installed, and run through that release's
# dynamic loader with --library-path into it: Debian 11's, 13's and unstable's (Pd 0.51 to
# 0.57). Ends with "N passed, M failed".
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/packaging/package-lib.sh"
. "$repo/packaging/reopen-check.sh"
. "$repo/scripts/test-counts.sh"
rel=$(cd "${1:-$repo/build-release}" && pwd) || exit 1
cache=${KOLVAR_CACHE:-$HOME/.cache/kolvar}/release
dek=$(ls "$rel"/deken/*"(Linux-"*".dek" 2>/dev/null | head -n 1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Installs a .dek as deken 0.10 does: the reference digest beside it, lower-cased and
# trimmed, must be 64 hex digits ("Reference checksum looks invalid" otherwise) and match
# the file's; then the archive is unzipped into the externals folder.
deken_install() {
    local file=$1 extra=$2 reference hash
    reference=$(tr 'A-F' 'a-f' <"$file.sha256") || return 1
    reference=${reference#"${reference%%[![:space:]]*}"}
    reference=${reference%"${reference##*[![:space:]]}"}
    [[ $reference =~ ^[0-9a-f]{64}$ ]] || { echo "Reference checksum looks invalid: '$reference'"; return 1; }
    hash=$(sha256sum "$file" | cut -d' ' -f1)
    [ "$hash" = "$reference" ] || { echo "checksum mismatch: $hash, expected $reference"; return 1; }
    mkdir -p "$extra" && unzip -q -o "$file" -d "$extra"
}

# ---- The Pd of each release -----------------------------------------------------------------
# Unpacks RELEASE's PACKAGE (a Pd) for ARCH into the cache (once) and sets pd_root; the
# folder's name ends in -$pd_pin when that is set (see pd_sid). One at a time: two runs of
# this test must not unpack into the same folder, nor refresh the same apt lists.
unpack_pd() {
    local release=$1 arch=$2 package=$3
    pd_root=$cache/pd/$release-$arch-$package${pd_pin:+-$pd_pin}
    [ -f "$pd_root/.packages" ] && return 0
    mkdir -p "$cache/pd" && (
        flock 9
        [ -f "$pd_root/.packages" ] && exit 0
        rm -rf "$pd_root"
        "$repo/packaging/apt-release.sh" "$cache/apt-$release" "$release" "$arch" unpack \
            "$pd_root" "$package" >/dev/null
    ) 9>"$cache/pd/.lock"
}

# Sets pd_cmd to run an unpacked amd64 Pd through its own loader and C library, and sim_cmd
# to run another program so.
#   root_pd_amd64 RELEASE [PACKAGE [PROGRAM]]
root_pd_amd64() {
    local release=$1 package=${2:-puredata-core} program=${3:-pd} loader
    unpack_pd "$release" amd64 "$package" || return 1
    loader=$(find "$pd_root" -path '*/x86_64-linux-gnu/ld-linux-x86-64.so.2' | head -n 1)
    [ -n "$loader" ] || return 1
    sim_cmd=("$loader" --inhibit-cache
             --library-path "$pd_root/lib/x86_64-linux-gnu:$pd_root/usr/lib/x86_64-linux-gnu")
    pd_cmd=("${sim_cmd[@]}" "$pd_root/usr/lib/puredata/bin/$program")
}

# Sets pd_cmd to run an unpacked ARM Pd under qemu-user, on the root's own loader and C
# library (-L: the guest's absolute paths are looked up in the root first), and sim_cmd to run
# another program of that CPU so; under the machine's qemu-user, or pd_qemu when that is set.
#   qemu_pd RELEASE DEBIAN_ARCH [PACKAGE [PROGRAM]]
qemu_pd() {
    local release=$1 arch=$2 package=${3:-puredata-core} program=${4:-pd} qemu triple
    case "$arch" in
    arm64) qemu=qemu-aarch64 triple=aarch64-linux-gnu ;;
    armhf) qemu=qemu-arm triple=arm-linux-gnueabihf ;;
    *) return 1 ;;
    esac
    qemu=${pd_qemu:-$qemu}
    command -v "$qemu" >/dev/null || install_host_packages qemu-user || return 1
    unpack_pd "$release" "$arch" "$package" || return 1
    # -nrt: no pd-watchdog, an ARM program that the machine cannot start without qemu.
    sim_cmd=("$qemu" -L "$pd_root" -E "LD_LIBRARY_PATH=/lib/$triple:/usr/lib/$triple")
    pd_cmd=("${sim_cmd[@]}" "$pd_root/usr/lib/puredata/bin/$program" -nrt)
}

# Prints the path of Debian 13's qemu-CPU (qemu 10.0, a static program), taken out of its
# qemu-user package into the cache once. Debian 12's qemu-user (7.2) has no TCGETS2, which
# sid's tcgetattr uses (glibc 2.43; 2.41 does not): under it, a program on sid's C library
# cannot open a serial line ("function not implemented").
trixie_qemu() {
    local cpu=$1 dir=$cache/qemu-trixie
    if [ ! -x "$dir/qemu-$cpu" ]; then
        mkdir -p "$cache/pd" "$dir" && (
            flock 9
            [ -x "$dir/qemu-$cpu" ] && exit 0
            "$repo/packaging/apt-release.sh" "$cache/apt-trixie" trixie amd64 download qemu-user ||
                exit 1
            deb=$(ls -t "$cache/apt-trixie/amd64/debs/qemu-user_"*_amd64.deb | head -n 1)
            dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/bin/qemu-$cpu" >"$dir/new" &&
                chmod +x "$dir/new" && mv "$dir/new" "$dir/qemu-$cpu" || exit 1
            rm -f "$deb" # 70 MB, for one program of 16 MB
        ) 9>"$cache/pd/.lock" >&2 || return 1
    fi
    echo "$dir/qemu-$cpu"
}

install_host_packages() {
    [ "$(id -u)" -eq 0 ] || { echo "missing $*: apt-get install $*" >&2; return 1; }
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" >&2 ||
        { apt-get update >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" >&2; }
}

# One function per Pd: sets pd_cmd, sim_cmd, pd_root (empty: the machine's own), pd_version,
# pd_arch (deken's CPU name) and pd_file, the library file that Pd must pick from the folder.
pd_arch=amd64
pd_bullseye() { root_pd_amd64 bullseye && pd_version=0.51.4 pd_file=kolvar~.l_amd64; }
pd_system() {
    pd_cmd=(/usr/lib/puredata/bin/pd)
    pd_root=
    pd_version=$(/usr/lib/puredata/bin/pd -version 2>&1 | sed -n 's/^Pd-\([0-9.]*\).*/\1/p')
    pd_file=kolvar~.l_amd64
}
pd_trixie() { root_pd_amd64 trixie && pd_version=0.55.2 pd_file=kolvar~.l_amd64; }
# Double precision: Debian 13's puredata64 (-nrt: its root has no pd-watchdog to complain of).
pd_trixie64() {
    root_pd_amd64 trixie puredata64-core pd64 && pd_cmd+=(-nrt) &&
        pd_version=0.55.2 pd_file=kolvar~.linux-amd64-64.so
}
# Debian 11's own ARM Pd 0.51.4, on its own arm64 / armhf C library (2.31) under qemu-user.
pd_bullseye_arm64() {
    qemu_pd bullseye arm64 && pd_version=0.51.4 pd_arch=arm64 pd_file=kolvar~.l_arm64
}
# Debian's armhf Pd is ARMv7 code on an ARMv7 C library (pd_arch: the CPU of its own files),
# and loads the package's ARMv6 library and simulator as Raspberry Pi OS's Pd does: the same
# hard-float ABI. Raspberry Pi OS's Pd 0.51.4 (bullseye) and 0.53.1 (bookworm) are these
# versions.
pd_bullseye_armhf() {
    qemu_pd bullseye armhf && pd_version=0.51.4 pd_arch=armv7 pd_file=kolvar~.l_arm
}
pd_bookworm_armhf() {
    qemu_pd bookworm armhf && pd_version=0.53.1 pd_arch=armv7 pd_file=kolvar~.l_arm
}
# Double precision on arm64: Debian 13's puredata64 under qemu-user.
pd_trixie64_arm64() {
    qemu_pd trixie arm64 puredata64-core pd64 &&
        pd_version=0.55.2 pd_arch=arm64 pd_file=kolvar~.linux-arm64-64.so
}
# The newest Pd, Debian unstable's, on its newest C library (glibc 2.43 when 0.57.0 came).
# The archive moves on and keeps no old versions, so the root is unpacked once into a folder
# named after the Pd it was meant for. A newer Pd found there passes its IsPd check with a
# note (it is the newest Pd, the one to test); an older one fails.
sid_pd=0.57.0
sid_moved="Debian unstable now has this Pd, not $sid_pd: the checks ran in it; put its \
version in sid_pd (packaging/test-package.sh) and in the README's Tested in"
pd_sid() {
    pd_pin=$sid_pd root_pd_amd64 sid &&
        pd_version=$sid_pd pd_file=kolvar~.l_amd64 pd_moved=$sid_moved
}
pd_sid64() {
    pd_pin=$sid_pd root_pd_amd64 sid puredata64-core pd64 && pd_cmd+=(-nrt) &&
        pd_version=$sid_pd pd_file=kolvar~.linux-amd64-64.so pd_moved=$sid_moved
}
pd_sid_arm64() {
    local qemu
    qemu=$(trixie_qemu aarch64) && pd_pin=$sid_pd pd_qemu=$qemu qemu_pd sid arm64 &&
        pd_version=$sid_pd pd_arch=arm64 pd_file=kolvar~.l_arm64 pd_moved=$sid_moved
}
pds=(pd_bullseye pd_system pd_trixie pd_trixie64 pd_sid pd_sid64 pd_bullseye_arm64
     pd_bullseye_armhf pd_bookworm_armhf pd_trixie64_arm64 pd_sid_arm64)

# ---- One run ------------------------------------------------------------------------------
# The patch: the six outlets sampled five times a second, printed as one "values:" line
# (channel 0 first); Pd quits once -2 shows, or after 15 s at the latest.
write_patch() {
    local port=$1
    cat <<EOF
#N canvas 0 0 700 400 12;
#X obj 10 10 loadbang;
#X msg 10 35 \; pd dsp 1;
#X obj 10 70 kolvar~ 8 1 $port;
#X obj 10 130 snapshot~;
#X obj 90 130 snapshot~;
#X obj 170 130 snapshot~;
#X obj 250 130 snapshot~;
#X obj 330 130 snapshot~;
#X obj 410 130 snapshot~;
#X obj 10 170 pack 0 0 0 0 0 0;
#X obj 10 200 print values;
#X obj 300 10 metro 200;
#X obj 300 35 t b b b b b b;
#X obj 500 10 delay 15000;
#X msg 500 260 \; pd quit;
#X obj 200 200 list split 1;
#X obj 200 230 sel -2;
#X connect 0 0 1 0;
#X connect 0 0 11 0;
#X connect 0 0 13 0;
#X connect 13 0 14 0;
#X connect 11 0 12 0;
#X connect 12 0 3 0;
#X connect 12 1 4 0;
#X connect 12 2 5 0;
#X connect 12 3 6 0;
#X connect 12 4 7 0;
#X connect 12 5 8 0;
#X connect 2 0 3 0;
#X connect 2 1 4 0;
#X connect 2 2 5 0;
#X connect 2 3 6 0;
#X connect 2 4 7 0;
#X connect 2 5 8 0;
#X connect 3 0 9 0;
#X connect 4 0 9 1;
#X connect 5 0 9 2;
#X connect 6 0 9 3;
#X connect 7 0 9 4;
#X connect 8 0 9 5;
#X connect 9 0 10 0;
#X connect 9 0 15 0;
#X connect 15 0 16 0;
#X connect 16 0 14 0;
EOF
}

freqs=(110 220 330 440 550 660)

# Whether a "values:" line carries the six frequencies, each within 0.1 %.
six_values() {
    awk -v want="${freqs[*]}" '{n = split(want, w, " "); if (NF != n + 1) exit 1
        for (i = 1; i <= n; i++) { d = $(i + 1) - w[i]; if (d < 0) d = -d; if (d > w[i] / 1000) exit 1 } }' <<<"$1"
}

# Maps of PID once FILE_PATTERN (an ERE) shows in them, while the process lives (10 s at most).
maps_once() {
    local pid=$1 pattern=$2 i
    for i in $(seq 200); do
        if grep -qE "$pattern" "/proc/$pid/maps" 2>/dev/null; then
            cat "/proc/$pid/maps" 2>/dev/null
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

# Whether the libraries of Pd's architecture mapped in MAPS (under qemu-user the maps also
# show qemu's) are pd_root's (or HOME's), with a C library among them; with the machine's own
# Pd (no pd_root), whether a C library is. Prints the C library and any others.
own_c_library() {
    local maps=$1 home=$2 f libc foreign='' mapped=()
    for f in $(awk '$6 ~ /\.so/ {print $6}' <<<"$maps" | sort -u); do
        [ "$(lib_arch "$f" 2>/dev/null)" = "Linux-$pd_arch-32" ] && mapped+=("$f")
    done
    libc=$(printf '%s\n' "${mapped[@]}" | grep -E '/libc(-[0-9.]+)?\.so' | head -n 1)
    [ -z "$pd_root" ] ||
        foreign=$(printf '%s\n' "${mapped[@]}" | grep -v -e "^$pd_root/" -e "^$home/" | tr '\n' ' ')
    echo "C library ${libc:-none}${foreign:+, libraries from elsewhere: $foreign}"
    [ -n "$libc" ] && { [ -z "$pd_root" ] || { [[ $libc == "$pd_root/"* ]] && [ -z "$foreign" ]; }; }
}

# Starts the simulator shipped in the installed folder, for this Pd's CPU, on the Pd's own C
# library (through its loader, or qemu-user), at DIR/sensor; it hangs up after two seconds'
# readings. Sets simpid and sim_maps.
start_shipped_sim() {
    local dir=$1 i sim=$1/home/.local/lib/pd/extra/kolvar~/sim/$(sim_folder "$pd_arch")/kolvar-sim
    simpid='' sim_maps=''
    [ -x "$sim" ] || { echo "no $sim in the installed folder"; return 1; }
    "${sim_cmd[@]}" "$sim" --link "$dir/sensor" --freq "$(
        IFS=,
        echo "${freqs[*]}"
    )" --hang-up-after 1440 >"$dir/sim.log" 2>&1 &
    simpid=$!
    for i in $(seq 200); do [ -e "$dir/sensor" ] && break; sleep 0.05; done
    sim_maps=$(maps_once "$simpid" '/libc[-.]')
    [ -e "$dir/sensor" ] || { cat "$dir/sim.log"; return 1; }
}

# Runs Pd on DIR/check.pd until it quits (20 s at most); sets pd_maps, once the library is in.
run_pd() {
    local dir=$1 pid i
    (cd "$dir" && HOME="$dir/home" exec "${pd_cmd[@]}" -nogui -nosound -nomidi -noprefs -stderr \
        -open "$dir/check.pd" >"$dir/pd.log" 2>&1) &
    pid=$!
    pd_maps=$(maps_once "$pid" 'kolvar~\.')
    for i in $(seq 400); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$pid" 2>/dev/null; then
        kill "$pid"
        echo "(Pd did not quit within 20 s)" >>"$dir/pd.log"
    fi
    wait "$pid" 2>/dev/null
}

# Runs the checks in one Pd; NAME is the Pd's label in the test names.
run_in_pd() {
    local name=$1 dir=$work/$1 log out seen i
    simpid=''
    mkdir -p "$dir/home"
    local t="PackageIn$name"

    out=$("${pd_cmd[@]}" -version 2>&1 | head -n 1)
    seen=$(sed -n 's/^Pd-\([0-9][0-9.]*\) .*/\1/p' <<<"$out")
    if [ -n "$pd_moved" ] && [ -n "$seen" ] && [ "$seen" != "$pd_version" ] &&
        [ "$(printf '%s\n' "$pd_version" "$seen" | sort -V | head -n 1)" = "$pd_version" ]; then
        # Unstable moved on to a newer Pd: that is the Pd to test, so it passes, and says so.
        echo "NOTE: $t: $pd_moved"
    else
        [ "$seen" = "$pd_version" ]
    fi
    result "$t.IsPd$pd_version" $? "$out${seen:+${pd_moved:+
$pd_moved}}"

    out=$(deken_install "$dek" "$dir/home/.local/lib/pd/extra" 2>&1)
    result "$t.InstallsLikeDeken" $? "$out" && start_shipped_sim "$dir" >"$dir/start.log" 2>&1
    if ! result "$t.StartsTheShippedSimulator" $? "$(cat "$dir/start.log" 2>/dev/null)"; then
        for i in LoadsByName ShowsTheSixValues MinusTwoAfterHangUp RunsOnItsOwnCLibrary; do
            result "$t.$i" 1 "no simulator"
        done
        [ -z "$simpid" ] || { kill "$simpid" 2>/dev/null; wait "$simpid" 2>/dev/null; }
        return
    fi
    write_patch "$dir/sensor" >"$dir/check.pd"
    run_pd "$dir"
    kill "$simpid" 2>/dev/null
    wait "$simpid" 2>/dev/null
    # (Pd 0.51 prints a list after two spaces.)
    log=$(sed 's/^values:  */values: /' "$dir/pd.log")

    grep -q "^kolvar~: device: $dir/sensor\$" <<<"$log" && ! grep -q "couldn't create" <<<"$log" &&
        grep -qF "kolvar~/$pd_file" <<<"$pd_maps"
    result "$t.LoadsByName" $? "$log
maps: $(grep 'kolvar~' <<<"$pd_maps" | head -n 1)"

    local values
    values=$(grep '^values: ' <<<"$log" | grep -v '^values: 0 0 0 0 0 0$' | head -n 1)
    six_values "$values"
    result "$t.ShowsTheSixValues" $? "first values: '$values'
simulator: $(tail -n 3 "$dir/sim.log")"

    grep -q '^values: -2 -2 -2 -2 -2 -2$' <<<"$log"
    result "$t.MinusTwoAfterHangUp" $? "$(tail -n 5 <<<"$log")"

    local pd_libs sim_libs status=0
    pd_libs=$(own_c_library "$pd_maps" "$dir/home") || status=1
    sim_libs=$(own_c_library "$sim_maps" "$dir/home") || status=1
    result "$t.RunsOnItsOwnCLibrary" $status "Pd: $pd_libs; simulator: $sim_libs"
    local glibc
    glibc=$(zcat "$pd_root/usr/share/doc/libc6/changelog.Debian.gz" 2>/dev/null |
        sed -n '1s/^glibc (\([^)]*\)).*/\1/p')
    echo "$name: Pd ${seen:-$pd_version?}, $pd_file, glibc ${glibc:-?}, $pd_libs;" \
        "simulator sim/$(sim_folder "$pd_arch")/kolvar-sim" \
        "(${sim_cmd[0]:+run by ${sim_cmd[0]##*/}, }$sim_libs)"
}

if [ -z "$dek" ]; then
    result PackageTest.ReleaseBuilt 1 "no Linux .dek in $rel/deken (run packaging/release.sh)"
else
    for p in "${pds[@]}"; do
        name=Pd$(sed -E 's/(^|_)([a-z])/\U\2/g' <<<"${p#pd_}")
        pd_cmd=() sim_cmd=() pd_root='' pd_version='' pd_file='' pd_arch=amd64 pd_moved=''
        if ! "$p"; then
            result "PackageIn$name.PdUnpacked" 1 "could not fetch or unpack this Pd"
            continue
        fi
        run_in_pd "$name"
        reopen_check "$name"
    done
fi
suite_summary
