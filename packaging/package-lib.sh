# shellcheck shell=bash
# Shared by the packaging scripts (sourced): what a library file in the package is for, and
# the copy of the source tree that the build root and the source package are made from.

# Prints deken's name of the platform a Pd library file is built for (Linux-amd64-32,
# Linux-arm64-32, Linux-armv6-32, Windows-amd64-32, Darwin-arm64-32, ... -64 for double
# precision), from the file's machine (for 32-bit ARM, the architecture version its ELF
# attributes name: armv6, armv7) and its name's float size, one line per architecture of a
# universal macOS file; fails for a file that is no library.
lib_arch() {
    local f=$1 os cpu float machine lfanew
    [ -f "$f" ] || return 1
    case "$(head -c 4 "$f" | od -An -c | tr -d ' ')" in
    312376272276 | 317372355376) # Mach-O: universal, or one 64-bit architecture
        cpu=$(macho_cpus "$f") || return 1
        os=Darwin
        ;;
    177ELF)
        machine=$(readelf -h "$f" 2>/dev/null | sed -n 's/^ *Machine: *//p')
        case "$machine" in
        *X86-64*) os=Linux cpu=amd64 ;;
        AArch64) os=Linux cpu=arm64 ;;
        ARM)
            os=Linux
            cpu=armv$(readelf -A "$f" 2>/dev/null | sed -n 's/^ *Tag_CPU_arch: v\([0-9]*\).*/\1/p')
            [ "$cpu" != armv ] || return 1
            ;;
        *) return 1 ;;
        esac
        ;;
    MZ*)
        lfanew=$(od -An -t u4 -j 60 -N 4 "$f" | tr -d ' ')
        machine=$(od -An -t x2 -j $((lfanew + 4)) -N 2 "$f" | tr -d ' ')
        [ "$machine" = 8664 ] || return 1
        os=Windows cpu=amd64
        ;;
    *) return 1 ;;
    esac
    case "$(basename "$f")" in
    *-64.so | *-64.dll) float=64 ;;
    *-0.so | *-0.dll) float=0 ;;
    *) float=32 ;;
    esac
    local c
    for c in $cpu; do echo "$os-$c-$float"; done
}

# The folder of kolvar~/sim that holds the simulator for a Linux CPU of deken's names: one
# for every 32-bit ARM (sim/linux-arm), as sim/kolvar-sim picks it on armv6l and armv7l.
sim_folder() {
    case "$1" in
    armv*) echo linux-arm ;;
    *) echo "linux-$1" ;;
    esac
}

# The CPUs of a Mach-O file in deken's names (amd64, arm64; another as cpuTYPE, so that
# the checks meet it), universal or not. A universal header is big-endian: its count, then
# 20 bytes per slice starting with the CPU type.
macho_cpus() {
    local f=$1 n i types=() t
    if [ "$(head -c 4 "$f" | od -An -t x1 | tr -d ' ')" = cafebabe ]; then
        n=$(od -An -t u1 -j 4 -N 4 "$f" | awk '{print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4}')
        [ "$n" -ge 1 ] && [ "$n" -le 8 ] || return 1
        for ((i = 0; i < n; i++)); do
            types+=("$(od -An -t x1 -j $((8 + 20 * i)) -N 4 "$f" | tr -d ' ')")
        done
    else
        types+=("$(od -An -t x1 -j 4 -N 4 "$f" | tr -d ' ' | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/')")
    fi
    for t in "${types[@]}"; do
        case "$t" in
        01000007) echo amd64 ;;
        0100000c) echo arm64 ;;
        *) echo "cpu$t" ;;
        esac
    done
}

# Copies the source tree as it stands from REPO into DEST: in a git checkout the tracked
# files and the new ones not ignored; elsewhere (an unpacked source package) every file but
# the build folders and .git.
copy_tree() {
    local repo=$1 dst=$2
    mkdir -p "$dst" || return 1
    if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
        git -C "$repo" ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' f; do [ -f "$repo/$f" ] && printf '%s\0' "$f"; done |
            tar -C "$repo" --null -T - -cf - | tar -C "$dst" -xf -
    else
        (cd "$repo" && find . -path './build*' -prune -o -path './.git' -prune -o -type f -print0 |
            tar --null -T - -cf -) | tar -C "$dst" -xf -
    fi
}

# The classes the package ships, each in library files of its own: the class, its build
# target (host/TARGET.size holds its object size) and the set-up routine that Pd's loader
# calls in it (Pd's rule: a trailing ~ is _tilde, another character outside [A-Za-z0-9_] is
# 0x and two hex digits, and such a name is setup_NAME; the build applies it in
# cmake/PdSetupName.cmake, and the checks hold it to this table).
pd_class_table="kolvar~ kolvar_tilde kolvar_tilde_setup
kolvar-reopen~ kolvar_reopen_tilde setup_kolvar0x2dreopen_tilde"
mapfile -t pd_classes < <(awk '{print $1}' <<<"$pd_class_table")
# The table's column N (2: target, 3: set-up routine) for CLASS; fails for another class.
pd_class_field() { awk -v c="$1" -v n="$2" '$1 == c {print $n; f = 1} END {exit !f}' <<<"$pd_class_table"; }
pd_setup_of() { pd_class_field "$1" 3; }
pd_target_of() { pd_class_field "$1" 2; }
# The class a library file is for: its name up to the first dot (kolvar-reopen~.l_arm64).
pd_class_of() {
    local name
    name=$(basename "$1")
    echo "${name%%.*}"
}

# GoogleTest built from Debian's source (package googletest, /usr/src/googletest) with a cross
# toolchain, once per GoogleTest version and KEY (a digest of the toolchain's files), into
# CACHE/googletest-VERSION-NAME-KEY; prints the folder of its CMake package. Builds for one
# CACHE wait for each other on a lock there.
#   cross_googletest CACHE NAME KEY [CMAKE ARGS...]
cross_googletest() {
    local cache=$1 name=$2 key=$3 version prefix
    shift 3
    version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null)
    [ -n "$version" ] && [ -f /usr/src/googletest/CMakeLists.txt ] ||
        { echo "no /usr/src/googletest: apt-get install googletest" >&2; return 1; }
    prefix=$cache/googletest-$version-$name-$key
    mkdir -p "$cache"
    (
        flock 9
        [ -f "$prefix/.done" ] && exit 0
        work=$(mktemp -d "$cache/googletest.XXXXXX")
        # shellcheck disable=SC2064 # the folder is known now
        trap "rm -rf '$work'" EXIT
        cmake -S /usr/src/googletest -B "$work/build" -DBUILD_GMOCK=OFF \
            -DCMAKE_INSTALL_PREFIX="$work/prefix" "$@" >"$work/log" 2>&1 &&
            cmake --build "$work/build" -j"$(nproc)" >>"$work/log" 2>&1 &&
            cmake --install "$work/build" >>"$work/log" 2>&1 || { tail -n 20 "$work/log" >&2; exit 1; }
        touch "$work/prefix/.done"
        rm -rf "$prefix"
        mv "$work/prefix" "$prefix"
    ) 9>"$cache/.googletest.lock" || return 1
    echo "$prefix/lib/cmake/GTest"
}
