#!/usr/bin/env bash
# Checks a deken package the way a user's machine will meet it; a package that fails any of
# these is broken:
#   - the archive holds the one folder kolvar~/ and nothing beside it;
#   - FILE.sha256 is the bare hex digest of FILE (what deken 0.10 writes and accepts);
#   - FILE.txt, the objects list, has one "CLASS<TAB>description" line for each class
#     (kolvar~, kolvar-reopen~) and no other;
#   - the patches are there: each class's help patch and the meta patch; kolvar-reopen~ is a
#     library, so no abstraction kolvar-reopen~.pd is;
#   - the platforms in the name, e.g. (Linux-amd64-32), are those of the libraries inside, and
#     every class has a library for each of them;
#   - every Linux library needs at most GLIBC_2.31 and no libstdc++ (GLIBCXX_/CXXABI_), links
#     nothing but the C library, has no run path, is stripped, exports only its class's set-up
#     routine (kolvar_tilde_setup, setup_kolvar0x2dreopen_tilde); the Windows ones of each
#     float size pass scripts/check-dll.sh together;
#   - every macOS library is universal (x86_64 and arm64), each slice a bundle exporting only
#     its class's set-up routine, and passes packaging/check-macho.py; the macOS simulator is a
#     universal program that exports only its Mach-O header and passes its --program checks
#     (PIE, libSystem only, signed);
#   - every version a file in the package states (the patches' VERSION lines, "kolvar~
#     version", project(kolvar VERSION ...), a package name kolvar~[v...]) is the one in the
#     package's name, and the meta patch (or, in the source package, CMakeLists.txt) states it;
#   - every 32-bit ARM file (library or simulator) is ARMv6 code, with VFPv2 and the
#     hard-float ABI, for every Raspberry Pi: its ELF attributes, and a look at its code for
#     Thumb and ARMv7 instructions (packaging/check-armv6-code.py);
#   - kolvar~/sim/SYSTEM/kolvar-sim, the device simulator, is there for every Linux CPU a
#     library is built for (sim/linux-arm for 32-bit ARM), and each is an executable program
#     for the CPU of its folder with the libraries' Linux checks, exporting nothing.
# Prints one line per check, the highest symbol versions each library needs, and exits
# non-zero if any check fails.
#   packaging/check-package.sh PATH/TO/kolvar~[v...](...).dek
set -u -o pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/packaging/package-lib.sh"
. "$repo/scripts/test-counts.sh"
dek=${1:?usage: check-package.sh FILE.dek}
max_glibc=2.31
# One line per check, named Package.NAME (no summary line: the caller counts the package as one).
#   check NAME STATUS DETAILS
check() { result "Package.$1" "$2" "$3"; }
# Highest of the versions (NAME_x.y.z) on stdin for one prefix, or "none".
highest() { grep -o "^$1[0-9.]*\$" | sort -t_ -k2 -V | tail -n 1 | grep . || echo none; }

# The checks a Linux library and a Linux program share: at most GLIBC_2.31, no libstdc++, only
# the C library linked, no run path, stripped.
#   elf_checks NAME ARCH FILE
elf_checks() {
    local name=$1 arch=$2 f=$3 needs glibc cxx abi dyn needed other path
    needs=$(readelf -W -V "$f" | sed -n 's/.*Name: \([A-Z_]*[0-9][0-9.]*\) .*/\1/p' | sort -u)
    glibc=$(printf '%s\n' "$needs" | highest GLIBC_)
    cxx=$(printf '%s\n' "$needs" | highest GLIBCXX_)
    abi=$(printf '%s\n' "$needs" | highest CXXABI_)
    echo "$name ($arch) needs: $glibc, ${cxx/none/no GLIBCXX}, ${abi/none/no CXXABI}"
    [ "$glibc" = none ] || [ "$(printf '%s\n' "${glibc#GLIBC_}" "$max_glibc" | sort -V | tail -n 1)" = "$max_glibc" ]
    check "$name.NeedsAtMostGlibc$max_glibc" $? "needs $glibc"
    [ "$cxx" = none ] && [ "$abi" = none ]
    check "$name.NeedsNoLibstdcxx" $? "needs $cxx $abi"
    dyn=$(readelf -W -d "$f")
    needed=$(printf '%s\n' "$dyn" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    other=$(printf '%s\n' "$needed" |
        grep -vxE 'lib(c|m|pthread|dl|rt)\.so\.[0-9]+|ld-linux[-a-z0-9_]*\.so\.[0-9]+' || true)
    [ -z "$other" ]
    check "$name.LinksOnlyTheCLibrary" $? "links: $(echo $needed)"
    path=$(printf '%s\n' "$dyn" | grep -E '\((RUNPATH|RPATH)\)' || true)
    [ -z "$path" ]
    check "$name.NoRunPath" $? "$path"
    # (grep reads all: with -q, readelf's SIGPIPE would turn a match into a pass.)
    ! readelf -W -S "$f" | grep -E '\] \.(symtab|debug_info) ' >/dev/null
    check "$name.Stripped" $? "has a symbol table or debug information"
}

# A 32-bit ARM file must run on the ARM1176 of a Raspberry Pi 1 or Zero: its ELF attributes
# name ARMv6, Thumb-1 at most and VFPv2, its header the hard-float ABI (Raspberry Pi OS's, and
# Debian armhf's), and its code holds no Thumb and no ARMv7 instruction
# (packaging/check-armv6-code.py).
#   armv6_checks NAME FILE
armv6_checks() {
    local name=$1 f=$2 attrs cpu thumb fp flags out
    attrs=$(readelf -A "$f" 2>&1)
    cpu=$(sed -n 's/^ *Tag_CPU_arch: //p' <<<"$attrs")
    thumb=$(sed -n 's/^ *Tag_THUMB_ISA_use: //p' <<<"$attrs")
    fp=$(sed -n 's/^ *Tag_FP_arch: //p' <<<"$attrs")
    flags=$(readelf -h "$f" | sed -n 's/^ *Flags: *//p')
    [[ $cpu == v6* ]] && [[ $cpu != v6-M* ]] && [[ -z $thumb || $thumb == Thumb-1 ]] &&
        [ "$fp" = VFPv2 ] && [[ $flags == *"hard-float ABI"* ]]
    check "$name.Armv6Attributes" $? "Tag_CPU_arch: $cpu; Tag_THUMB_ISA_use: ${thumb:-none}; Tag_FP_arch: $fp; flags: $flags"
    out=$(python3 "$repo/packaging/check-armv6-code.py" "$f" 2>&1)
    check "$name.OnlyArmv6Code" $? "$out"
}

# The symbols an ELF file exports (defined, global or weak), one a line, sorted.
elf_exports() {
    readelf -W --dyn-syms "$1" |
        awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $4 != "SECTION" {sub(/@.*/, "", $8); print $8}' |
        sort -u
}

# The device simulator for one system, kolvar~/sim/SYSTEM/kolvar-sim: a program (with the
# system's program loader, not a library) for the CPU its folder names, executable as
# unpacked, and for Linux the ELF checks of the libraries. It exports nothing: a symbol of the
# C++ runtime linked in that the C library defines too (armhf's __aeabi_atexit) would
# otherwise be exported to take the C library's place.
#   sim_checks SYSTEM FILE
sim_checks() {
    local system=$1 f=$2 name=sim.$1 mode arch loader loader_of want exports
    mode=$(unzip -Z "$dek" "kolvar~/sim/$system/kolvar-sim" 2>/dev/null | cut -c1-10)
    [[ $mode == -rwx* ]] && [ -x "$f" ]
    check "$name.Executable" $? "mode in the archive: '$mode'"
    case "$system" in
    linux-amd64) want=Linux-amd64 loader=/lib64/ld-linux-x86-64.so.2 ;;
    linux-arm64) want=Linux-arm64 loader=/lib/ld-linux-aarch64.so.1 ;;
    linux-arm) want=Linux-armv6 loader=/lib/ld-linux-armhf.so.3 ;;
    macos)
        macos_simulator_checks "$name" "$f"
        return
        ;;
    *)
        check "$name.KnownSystem" 1 "no checks for a simulator in kolvar~/sim/$system"
        return
        ;;
    esac
    arch=$(lib_arch "$f")
    loader_of=$(readelf -W -l "$f" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
    [ "${arch%-*}" = "$want" ] && [ "$loader_of" = "$loader" ]
    check "$name.ProgramFor${want#Linux-}" $? "machine: ${arch:-not ELF}; program loader: ${loader_of:-none (a library?)}"
    elf_checks "$name" "$want" "$f"
    [ "$want" != Linux-armv6 ] || armv6_checks "$name" "$f"
    # Not counted: the C library's variables (stdout, ...) that a copy relocation places in the
    # program; the C library's own code uses that copy.
    exports=$(comm -23 <(elf_exports "$f") <(readelf -W -r "$f" |
        awk '$3 ~ /_COPY$/ {sub(/@.*/, "", $5); print $5}' | sort -u))
    [ -z "$exports" ]
    check "$name.ExportsNothing" $? "exports: $(echo $exports)"
}

entries=$(unzip -Z1 "$dek" 2>&1)
check ArchiveReadable $? "$entries"
outside=$(printf '%s\n' "$entries" | grep -v '^kolvar~/' || true)
[ -z "$outside" ]
check OnlyTheFolderKolvar $? "outside kolvar~/: $outside"

sum=$dek.sha256
if [ -f "$sum" ]; then
    ref=$(cat "$sum")
    actual=$(sha256sum "$dek" | cut -d' ' -f1)
    grep -qxE '[0-9a-f]{64}' "$sum" && [ "$(wc -l <"$sum")" -le 1 ] && [ "$ref" = "$actual" ]
    check ChecksumIsTheBareDigest $? "$(basename "$sum") holds '$ref'; digest of the file: $actual"
else
    check ChecksumIsTheBareDigest 1 "no $(basename "$sum")"
fi

case "$dek" in
*"(Sources).dek") ;;
*)
    txt=$dek.txt
    bad=$(grep -vP '^[^\t]+\t[^\t]+$' "$txt" 2>&1 || true)
    listed=$(cut -f1 "$txt" 2>/dev/null | sort)
    [ -s "$txt" ] && [ -z "$bad" ] && [ "$listed" = "$(printf '%s\n' "${pd_classes[@]}" | sort)" ]
    check ObjectsList $? "$(basename "$txt") lists: $(echo $listed) (wanted ${pd_classes[*]}); lines not CLASS<TAB>description: '$bad'"
    missing=$(for f in kolvar~-meta.pd "${pd_classes[@]/%/-help.pd}"; do
        grep -qxF "kolvar~/$f" <<<"$entries" || echo "$f"; done)
    [ -z "$missing" ]
    check ThePatches $? "missing: $(echo $missing)"
    ! grep -xF "kolvar~/kolvar-reopen~.pd" <<<"$entries" >/dev/null
    check NoReopenAbstraction $? "kolvar~/kolvar-reopen~.pd is there beside the library"
    ;;
esac

# A Mach-O file's architectures, sorted, on one line.
macho_archs() { llvm-lipo-16 -archs "$1" 2>&1 | tr ' ' '\n' | grep . | sort | tr '\n' ' '; }
# What each slice of a universal file exports, on one line: "x86_64: NAMES... arm64: NAMES...".
macho_exports() {
    local a
    for a in x86_64 arm64; do
        echo -n "$a: $(llvm-objdump-16 --macho --exports-trie --arch="$a" "$1" 2>&1 |
            awk '/^0x/ {print $2}' | tr '\n' ' ')"
    done
}

# The first checks of a macOS library: universal x86_64 and arm64, each slice a bundle that
# exports only the set-up routine; then packaging/check-macho.py's deep ones (imports,
# unwind tables, signature, the set-up routine run in an emulator).
#   macos_library_checks FILE NAME PD_DEF
macos_library_checks() {
    local f=$1 name=$2 def=$3 have a kinds="" exports status
    have=$(macho_archs "$f")
    [ "$have" = "arm64 x86_64 " ]
    check "$name.UniversalX86_64AndArm64" $? "architectures: $have"
    for a in x86_64 arm64; do
        kinds+="$a: $(llvm-objdump-16 --macho --private-header --arch="$a" "$f" 2>&1 |
            awk '/MH_MAGIC/ {print $5}') "
    done
    [ "$kinds" = "x86_64: BUNDLE arm64: BUNDLE " ]
    check "$name.EachSliceIsABundle" $? "file types: $kinds"
    local setup
    setup=_$(pd_setup_of "$(pd_class_of "$f")")
    exports=$(macho_exports "$f")
    [ "$exports" = "x86_64: $setup arm64: $setup " ]
    check "$name.ExportsOnlyTheSetupRoutine" $? "exports: $exports; Pd calls: $setup"
    if [ -f "$repo/packaging/check-macho.py" ]; then
        python3 "$repo/packaging/check-macho.py" --pd-def "$def" --class "$(pd_class_of "$f")" \
            "$f" | sed "s/\] MachO\./] Package.$name./"
        status=${PIPESTATUS[0]}
        check "$name.MachOChecks" "$status" "see above"
    fi
}

# The simulator for macOS (sim/macos/kolvar-sim): a universal x86_64 and arm64 program that
# exports nothing but the Mach-O header every program has (the weak definitions of the C++
# runtime linked in would be bound in the system's place), and packaging/check-macho.py's
# checks of a program (signature, imports, unwind tables, ...).
#   macos_simulator_checks NAME FILE
macos_simulator_checks() {
    local name=$1 f=$2 have kinds="" a exports
    have=$(macho_archs "$f")
    for a in x86_64 arm64; do
        kinds+="$(llvm-objdump-16 --macho --private-header --arch="$a" "$f" 2>&1 |
            awk '/MH_MAGIC/ {print $5}') "
    done
    [ "$have" = "arm64 x86_64 " ] && [ "$kinds" = "EXECUTE EXECUTE " ]
    check "$name.UniversalProgram" $? "architectures: $have; file types: $kinds"
    exports=$(macho_exports "$f")
    [ "$exports" = "x86_64: __mh_execute_header arm64: __mh_execute_header " ]
    check "$name.ExportsOnlyTheHeader" $? "exports: $exports"
    python3 "$repo/packaging/check-macho.py" --program "$f" |
        sed "s/\] MachO\./] Package.$name./"
    check "$name.MachOChecks" "${PIPESTATUS[0]}" "see above"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$dek" -d "$work" 2>/dev/null

# Prints FILE:VERSION for each version a text file in the package states of kolvar~ itself.
# Versions start with a digit, or are the source patches' @PROJECT_VERSION@ (which the build
# fills in); words such as kolvar~[vVERSION] in the documents are no version.
stated_versions() {
    local patterns=('^#X text [0-9]+ [0-9]+ VERSION [0-9@][^;]*' 'kolvar~ version [0-9@][^ ;]*'
                    'project\(kolvar VERSION [0-9][0-9.]*' 'kolvar~\[v[0-9@][^]]*')
    (cd "$work" && grep -rIoE "$(IFS='|' && echo "${patterns[*]}")" kolvar~) |
        sed -E 's/^([^:]*):.*(VERSION |version |\[v)/\1:/'
}
version=$(basename "$dek" | sed -n 's/^kolvar~\[v\([^]]*\)\].*/\1/p')
stated=$(stated_versions)
case "$dek" in
*"(Sources).dek") own=kolvar~/CMakeLists.txt allowed=@PROJECT_VERSION@ ;;
*) own=kolvar~/kolvar~-meta.pd allowed=$version ;;
esac
other=$(awk -F: -v v="$version" -v a="$allowed" '$2 != v && $2 != a' <<<"$stated")
[ -n "$version" ] && [ -z "$other" ] && printf '%s\n' "$stated" | grep -q "^$own:"
check VersionsAgree $? "the name says '$version'; the files say:
$stated"

libs=0
archs=()
classes_of=() # "ARCH CLASS", one per library
windows=()    # "FLOAT FILE", checked together per float size
# Pd's functions a library may import; double precision imports class_new64 where single
# precision imports class_new.
sed 's/^\([ \t]*\)class_new$/\1class_new64/' "$repo/cmake/pd.def" >"$work/pd64.def"
pd_def_for() { if [ "${1##*-}" = 64 ]; then echo "$work/pd64.def"; else echo "$repo/cmake/pd.def"; fi; }
for f in "$work/kolvar~"/*; do
    [ -f "$f" ] || continue
    arch=$(lib_arch "$f") || continue
    libs=$((libs + 1))
    archs+=("$arch")
    name=$(basename "$f")
    # (A universal macOS file is a library for each of its architectures.)
    while read -r a; do classes_of+=("$a $(pd_class_of "$f")"); done <<<"$arch"
    case "$arch" in
    Windows-*)
        windows+=("${arch##*-} $f")
        continue
        ;;
    Darwin-*)
        macos_library_checks "$f" "$name" "$(pd_def_for "$arch")"
        continue
        ;;
    esac
    elf_checks "$name" "$arch" "$f"
    # (every 32-bit ARM library, whatever its attributes claim)
    [[ $arch != Linux-armv* ]] || armv6_checks "$name" "$f"
    setup=$(pd_setup_of "$(pd_class_of "$f")")
    exports=$(elf_exports "$f")
    [ -n "$setup" ] && [ "$exports" = "$setup" ]
    check "$name.ExportsOnlyTheSetupRoutine" $? "exports: $(echo $exports); Pd calls: ${setup:-no class of this package}"
done
# The Windows libraries of one float size share one pd.def, which they import all of together.
for float in $(printf '%s\n' "${windows[@]}" | awk 'NF {print $1}' | sort -u); do
    mapfile -t files < <(printf '%s\n' "${windows[@]}" | awk -v f="$float" '$1 == f {print $2}')
    "$repo/scripts/check-dll.sh" "$(pd_def_for "x-$float")" "${files[@]}" |
        sed -e "s/DllCheck\.LibrariesImport/Package.Windows-$float.LibrariesImport/" \
            -e "s/DllCheck\./Package./"
    check "Windows-$float.WindowsChecks" "${PIPESTATUS[0]}" "see above"
done
for f in "$work/kolvar~/sim"/*/kolvar-sim; do
    [ -f "$f" ] || continue
    sim_checks "$(basename "$(dirname "$f")")" "$f"
done
case "$dek" in
*"(Sources).dek") ;;
*)
    # A user of any Linux library in the package can try it without a sensor.
    missing=
    for cpu in $(printf '%s\n' "${archs[@]}" | sed -n 's/^Linux-\([a-z0-9]*\)-.*/\1/p' | sort -u); do
        [ -f "$work/kolvar~/sim/$(sim_folder "$cpu")/kolvar-sim" ] || missing+=" $(sim_folder "$cpu")"
    done
    [ -z "$missing" ]
    check HoldsTheSimulatorForEachLinuxCpu $? "no kolvar~/sim/SYSTEM/kolvar-sim for:$missing"
    # The one command the helps give: a POSIX sh script, executable as unpacked (in a
    # package with a simulator: one for Linux or macOS; Windows has none yet).
    # (grep -q reads a here-string: on a pipe its early exit can kill the writer, which
    # pipefail takes as no match)
    if grep -qE '^(Linux|Darwin)-' <<<"$(printf '%s\n' "${archs[@]}")"; then
        launcher=$work/kolvar~/sim/kolvar-sim
        mode=$(unzip -Z "$dek" "kolvar~/sim/kolvar-sim" 2>/dev/null | cut -c1-10)
        [[ $mode == -rwx* ]] && [ "$(head -n 1 "$launcher")" = '#!/bin/sh' ] && sh -n "$launcher"
        check HoldsTheSimulatorLauncher $? "kolvar~/sim/kolvar-sim: mode in the archive '$mode'"
    fi
    [ "$libs" -gt 0 ]
    check HoldsALibrary $? "no Pd library file in the package"
    # Each class for every platform of the package, and no library of another name.
    missing=
    for a in $(printf '%s\n' "${archs[@]}" | sort -u); do
        for c in "${pd_classes[@]}"; do
            grep -qxF "$a $c" <<<"$(printf '%s\n' "${classes_of[@]}")" || missing+=" $c for $a;"
        done
    done
    stray=$(printf '%s\n' "${classes_of[@]}" | awk 'NF {print $2}' | sort -u |
        grep -vxF -f <(printf '%s\n' "${pd_classes[@]}") || true)
    [ -z "$missing" ] && [ -z "$stray" ]
    check EveryClassForEveryPlatform $? "no library of:$missing; libraries of no class: $(echo $stray)"
    if [ "$libs" -gt 0 ]; then
        named=$(basename "$dek" | grep -oE '\([A-Za-z0-9_]+-[A-Za-z0-9_]+-[0-9]+\)' | tr -d '()' | sort -u)
        [ "$named" = "$(printf '%s\n' "${archs[@]}" | sort -u)" ]
        check NameListsTheLibraries $? "name: $(echo $named); libraries: $(printf '%s\n' "${archs[@]}" | sort -u | tr '\n' ' ')"
    fi
    ;;
esac
[ "$failed" -eq 0 ]
