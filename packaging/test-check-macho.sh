#!/usr/bin/env bash
# Bad input is a broken bundle: packaging/check-macho.py must reject each of these and name
# the check that fails, and only that one. Each is the release's macOS file changed in one
# way: its arm64 slice linked again from the release's own objects, with the build's own
# link line and compiler driver plus one change (lld 14, an extra export, a run path, ...),
# or the shipped file itself changed (one byte, one slice left out). The simulator program
# (sim/macos/kolvar-sim, checked with --program) is broken the same ways, from its own
# objects and link line.
#
#   packaging/test-check-macho.sh [RELEASE_DIR]      default RELEASE_DIR: build-release
# Needs the release's macOS build trees (RELEASE_DIR/macos-fat-32/{x86_64,arm64}) and
# Debian's lld-14 for the lld 14 case (installed with apt-get when run as root). The object
# size the checks expect is the one the build trees wrote (host/kolvar_tilde.size). Each case is
# kolvar~'s library; the kolvar-reopen~ one passes as shipped and is told from kolvar~'s.
# Ends with "N passed, M failed".
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rel=$(cd "${1:-$repo/build-release}" && pwd) || exit 1
build=$rel/macos-fat-32
lipo=llvm-lipo-16
good_name='kolvar~.d_fat'
. "$repo/scripts/test-counts.sh"
. "$repo/packaging/macos-build.sh"
started=$(date +%s)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
finish() {
    echo "test-check-macho: $(($(date +%s) - started)) s"
    suite_summary
    exit
}
# (The fixtures' file names are no class's: each is kolvar~'s library.)
check_macho() { python3 "$repo/packaging/check-macho.py" --class "kolvar~" "$@"; }

deks=("$rel"/deken/*"(Darwin-"*".dek")
dek=${deks[0]}
if [ ! -f "$dek" ] || [ ! -f "$build/arm64/host/CMakeFiles/kolvar_tilde.dir/link.txt" ] ||
    [ ! -f "$build/arm64/tools/CMakeFiles/kolvar-sim.dir/link.txt" ]; then
    result CheckMachO.ReleaseBuilt 1 "no Darwin .dek in $rel/deken or no macOS build tree in $build (run packaging/release.sh)"
    finish
fi
if ! size=$(macos_class_size "kolvar~" "$build" 2>&1) ||
    ! sizes=$(macos_object_size "$build" 2>&1); then
    result CheckMachO.BuildWroteTheObjectSize 1 "$size"
    finish
fi
export KOLVAR_OBJECT_SIZE=$size
good=$work/good
unzip -p "$dek" "kolvar~/$good_name" >"$good"
"$lipo" "$good" -thin x86_64 -output "$work/good.x86_64" &&
    "$lipo" "$good" -thin arm64 -output "$work/good.arm64" || exit 1

# Case NAME (a file) must fail exactly the checks WANT... (MachO.WANT lines), no other.
#   expect_fail NAME FILE WANT... [-- CHECK-MACHO ARGS...]
expect_fail() {
    local name=$1 file=$2 want=() args=() out status got
    shift 2
    while [ $# -gt 0 ] && [ "$1" != -- ]; do want+=("MachO.$1") && shift; done
    [ $# -gt 0 ] && shift && args=("$@")
    out=$(check_macho "${args[@]}" "$file" 2>&1)
    status=$?
    got=$(sed -n 's/^\[  FAILED  \] //p' <<<"$out" | sort)
    [ "$status" -eq 1 ] && [ "$got" = "$(printf '%s\n' "${want[@]}" | sort)" ]
    result "CheckMachO.Rejects$name" $? "expected ${want[*]} to fail; got (status $status):
$(grep -v 'OK \]' <<<"$out")"
}

# The compiler driver of ARCH's build tree, with another linker (LD64) or libSystem stub
# (LIBSYSTEM) where those are set, copied to $work/c++.ARCH.
driver() {
    local edits=(-e 's/^//')
    [ -n "${LD64:-}" ] && edits+=(-e "s|^ld64=.*|ld64='$LD64'|")
    [ -n "${LIBSYSTEM:-}" ] && edits+=(-e "s|'[^']*/libSystem\.[0-9]*\.tbd'|'$LIBSYSTEM'|")
    sed "${edits[@]}" "$build/$1/macos-driver/c++" >"$work/c++.$1" && chmod +x "$work/c++.$1"
}

# Links ARCH's library (or, with TARGET=kolvar-sim, the simulator) again into OUT with the
# build's own link line and driver (see driver), OBJECT (if set) for kolvar_tilde.cpp's, and
# the extra link arguments.
#   [TARGET=kolvar-sim] relink ARCH OUT [ARGS...]
relink() {
    local arch=$1 out=$2 target=${TARGET:-kolvar_tilde} dir=$build/$1/host words=() cmd=() i
    shift 2
    [ "$target" = kolvar-sim ] && dir=$build/$arch/tools
    driver "$arch" || return 1
    eval "words=($(cat "$dir/CMakeFiles/$target.dir/link.txt"))"
    cmd=("$work/c++.$arch")
    for ((i = 1; i < ${#words[@]}; i++)); do
        case "${words[i]}" in
        -o) cmd+=(-o "$out") && i=$((i + 1)) ;;
        CMakeFiles/kolvar_tilde.dir/kolvar_tilde.cpp.o) cmd+=("${OBJECT:-${words[i]}}") ;;
        *) cmd+=("${words[i]}") ;;
        esac
    done
    (cd "$dir" && "${cmd[@]}" "$@") >"$work/link.log" 2>&1 || { cat "$work/link.log"; return 1; }
}

# Compiles SOURCE for ARCH into OBJECT with the flags of kolvar_tilde.cpp, warnings not
# errors (the fixtures are wrong on purpose), and FLAGS....
#   compile ARCH SOURCE OBJECT [FLAGS...]
compile() {
    local flags
    flags=$(sed -n 's/^CXX_\(DEFINES\|INCLUDES\|FLAGS\) = //p' \
        "$build/$1/host/CMakeFiles/kolvar_tilde.dir/flags.make" | tr '\n' ' ')
    eval "flags=($flags)"
    # (host/ for the headers beside the class's file, which a fixture is a changed copy of)
    "$build/$1/macos-driver/c++" "${flags[@]/-Werror/-w}" -I"$repo/host" "${@:4}" -c "$2" -o "$3"
}

# The universal file NAME of the good x86_64 slice (the library's, or X86_64) and this arm64
# one.
#   with_arm64 NAME ARM64 [X86_64]
with_arm64() { "$lipo" -create "${3:-$work/good.x86_64}" "$2" -output "$work/$1"; }

# A copy OUT of the slice IN with one bit changed halfway through __text (code that no check
# runs).
#   change_a_bit IN OUT
change_a_bit() {
    cp "$1" "$2" && python3 -c '
import sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from macho.image import Image
with open(sys.argv[2], "r+b") as f:
    t = Image(f.read()).section("__TEXT", "__text")
    at = t.offset + t.size // 2
    f.seek(at); b = f.read(1); f.seek(at); f.write(bytes([b[0] ^ 1]))
' "$repo/packaging" "$2"
}

# The good file passes: the base every case changes one thing of.
out=$(check_macho "$good" 2>&1)
result CheckMachO.AcceptsTheShippedFile $? "$out"

# kolvar-reopen~'s library passes as its own class, with the sizes the builds wrote; kolvar~'s
# under its name exports and registers the wrong class.
unzip -p "$dek" "kolvar~/kolvar-reopen~.d_fat" >"$work/kolvar-reopen~.d_fat"
out=$(python3 "$repo/packaging/check-macho.py" --object-size "$sizes" "$work/kolvar-reopen~.d_fat" 2>&1)
result CheckMachO.AcceptsTheShippedReopenLibrary $? "$out"
expect_fail KolvarsLibraryAsTheReopenClass "$good" x86_64.ExportsOnlyTheSetupRoutine \
    x86_64.SetupRegistersTheClass arm64.ExportsOnlyTheSetupRoutine \
    arm64.SetupRegistersTheClass -- --class "kolvar-reopen~" --object-size "$sizes"

# lld 14, Debian 12's default, writes an arm64 __eh_frame whose entries point outside the code.
if ! command -v ld64.lld-14 >/dev/null && [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends lld-14 >/dev/null 2>&1
fi
if command -v ld64.lld-14 >/dev/null; then
    LD64=$(command -v ld64.lld-14) relink arm64 "$work/lld14.arm64" &&
        with_arm64 Lld14 "$work/lld14.arm64"
    expect_fail Lld14UnwindTables "$work/Lld14" arm64.UnwindTablesDescribeTheCode
else
    result CheckMachO.RejectsLld14UnwindTables 1 "ld64.lld-14 missing: apt-get install lld-14"
fi

# One bit of the arm64 code (code the setup does not run).
change_a_bit "$work/good.arm64" "$work/byte.arm64" && with_arm64 ChangedByte "$work/byte.arm64"
expect_fail OneChangedByteInTheArm64Code "$work/ChangedByte" arm64.CodeSignatureValid

"$lipo" "$good" -thin arm64 -output "$work/Thin"
expect_fail AMissingArchitecture "$work/Thin" Architectures

# Small additions linked in beside the objects: a second visible function (exported by name
# below), and a weak import of a libSystem function (kept by "used" through -dead_strip).
echo 'extern "C" __attribute__((visibility("default"))) int kolvar_tilde_extra() { return 1; }' \
    >"$work/export.cpp"
cat >"$work/weak.cpp" <<'CPP'
extern "C" int getpid(void) __attribute__((weak_import));
extern "C" __attribute__((used)) int kolvar_tilde_weak(void) { return getpid ? getpid() : 0; }
CPP
for f in export weak; do
    compile arm64 "$work/$f.cpp" "$work/$f.o" >"$work/compile.log" 2>&1 || cat "$work/compile.log"
done

relink arm64 "$work/export.arm64" "$work/export.o" -Wl,-exported_symbol,_kolvar_tilde_extra &&
    with_arm64 ExtraExport "$work/export.arm64"
expect_fail AnExtraExport "$work/ExtraExport" arm64.ExportsOnlyTheSetupRoutine

relink arm64 "$work/weak.arm64" "$work/weak.o" && with_arm64 WeakImport "$work/weak.arm64"
expect_fail AWeakImport "$work/WeakImport" arm64.NoWeakBinds

relink arm64 "$work/rpath.arm64" -Wl,-rpath,@loader_path && with_arm64 RunPath "$work/rpath.arm64"
expect_fail ARunPath "$work/RunPath" arm64.NoRunPath

# What Zig's own linker makes of -bundle: a dynamic library.
relink arm64 "$work/dylib.arm64" -dynamiclib && with_arm64 Dylib "$work/dylib.arm64"
expect_fail ADynamicLibrary "$work/Dylib" arm64.IsABundle

# A second library: a stub of libc++'s dynamic library, linked though nothing is used.
cat >"$work/libcxx.tbd" <<'TBD'
--- !tapi-tbd
tbd-version: 4
targets: [ arm64-macos ]
install-name: '/usr/lib/libc++.1.dylib'
exports:
  - targets: [ arm64-macos ]
    symbols: [ __ZNSt3__14cerrE ]
...
TBD
relink arm64 "$work/libcxx.arm64" "$work/libcxx.tbd" && with_arm64 Libcxx "$work/libcxx.arm64"
expect_fail ASecondLibrary "$work/Libcxx" arm64.LinksOnlyLibSystem

# A libSystem that has a function of Pd's name: the linker binds Pd's post to libSystem
# (two-level), so the bundle would never call Pd's.
sed 's/\(symbols: *\[ *\)___crashreporter_info__,/\1___crashreporter_info__, _post,/' \
    "$(sed -n "s|.*'\([^']*/libSystem\.[0-9]*\.tbd\)'.*|\1|p" "$build/arm64/macos-driver/c++")" \
    >"$work/libSystem.tbd"
LIBSYSTEM=$work/libSystem.tbd relink arm64 "$work/post.arm64" && with_arm64 PostInLibSystem "$work/post.arm64"
expect_fail APdFunctionBoundToLibSystem "$work/PostInLibSystem" arm64.ImportsOnlyPdAndLibSystem

# pd.def without post: the shipped file imports a Pd function the list does not allow.
grep -v '^ *post *$' "$repo/cmake/pd.def" >"$work/pd.def"
expect_fail AnImportNotOnPdDef "$good" x86_64.ImportsOnlyPdAndLibSystem \
    arm64.ImportsOnlyPdAndLibSystem -- --pd-def "$work/pd.def"

# class_new called through a prototype without "...": the Linux arm64 convention, which on
# Apple's puts A_NULL in a register instead of on the stack.
sed 's/class_new(gensym(kClassName)/((t_class * (*)(t_symbol *, t_newmethod, t_method, size_t, int, int, int))class_new)(gensym(kClassName)/' \
    "$repo/host/kolvar_tilde.cpp" >"$work/kolvar_tilde.cpp"
if grep -q 'int, int, int))class_new' "$work/kolvar_tilde.cpp"; then
    compile arm64 "$work/kolvar_tilde.cpp" "$work/kolvar_tilde.o" >"$work/compile.log" 2>&1 ||
        cat "$work/compile.log"
    OBJECT=$work/kolvar_tilde.o relink arm64 "$work/fixed.arm64" && with_arm64 FixedArgs "$work/fixed.arm64"
    expect_fail ClassNewCalledWithoutVarargs "$work/FixedArgs" arm64.SetupRegistersTheClass
else
    result CheckMachO.RejectsClassNewCalledWithoutVarargs 1 "no class_new(gensym(kClassName) call in host/kolvar_tilde.cpp to change"
fi

# The object's size: the shipped file against a size it does not have; an object with one
# field more (both slices built again) against the size the build wrote before the field,
# and against the one the build writes with it (ObjectSize.cpp's record, as host/ builds it).
expect_fail AnObjectSizeNotTheBuilds "$good" x86_64.SetupRegistersTheClass \
    arm64.SetupRegistersTheClass -- --object-size $((size + 8))
mkdir -p "$work/field"
sed 's/^\( *\)t_object x_obj;$/&\n\1int kolvarExtra;/' "$repo/host/kolvar_tilde.cpp" \
    >"$work/field/kolvar_tilde.cpp"
cp "$repo/host/ObjectSize.cpp" "$work/field/"
if grep -q kolvarExtra "$work/field/kolvar_tilde.cpp"; then
    for a in x86_64 arm64; do
        { compile $a "$work/field/kolvar_tilde.cpp" "$work/field/kolvar_tilde.$a.o" &&
            OBJECT=$work/field/kolvar_tilde.$a.o relink $a "$work/field.$a"; } \
            >"$work/compile.log" 2>&1 || cat "$work/compile.log"
    done
    with_arm64 NewField "$work/field.arm64" "$work/field.x86_64"
    expect_fail ANewFieldWithTheSizeBeforeIt "$work/NewField" x86_64.SetupRegistersTheClass \
        arm64.SetupRegistersTheClass
    compile arm64 "$work/field/ObjectSize.cpp" "$work/field/size.o" \
        -DKOLVAR_OBJECT_SOURCE='"kolvar_tilde.cpp"' -DKOLVAR_OBJECT_STRUCT=t_kolvar_tilde \
        >"$work/compile.log" 2>&1 &&
        cmake -DOBJECT="$work/field/size.o" -DOUT="$work/field/size" \
            -P "$repo/cmake/ReadObjectSize.cmake" >>"$work/compile.log" 2>&1 || cat "$work/compile.log"
    new=$(cat "$work/field/size" 2>/dev/null)
    out=$(check_macho --object-size "${new:-0}" "$work/NewField" 2>&1)
    result CheckMachO.AcceptsANewFieldWithTheSizeItsBuildWrites $? "size $new (before: $size): $out"
else
    result CheckMachO.RejectsANewFieldWithTheSizeBeforeIt 1 "no 't_object x_obj;' field in host/kolvar_tilde.cpp to add one after"
fi
# ---- The simulator, checked as a program --------------------------------------------------
sim=$work/sim
unzip -p "$dek" "kolvar~/sim/macos/kolvar-sim" >"$sim"
"$lipo" "$sim" -thin x86_64 -output "$work/sim.x86_64" &&
    "$lipo" "$sim" -thin arm64 -output "$work/sim.arm64" || exit 1
out=$(check_macho --program "$sim" 2>&1)
result CheckMachO.AcceptsTheShippedProgram $? "$out"
# The universal program NAME of the shipped x86_64 slice and this arm64 one; the arm64 one
# linked again from the simulator's objects with these extra arguments.
#   program NAME [LINK ARGS...]
program() {
    local name=$1
    shift
    TARGET=kolvar-sim relink arm64 "$work/$name.arm64" "$@" &&
        with_arm64 "$name" "$work/$name.arm64" "$work/sim.x86_64"
}

change_a_bit "$work/sim.arm64" "$work/SimByte.arm64" &&
    with_arm64 SimByte "$work/SimByte.arm64" "$work/sim.x86_64"
expect_fail OneChangedByteInTheProgramsArm64Code "$work/SimByte" arm64.CodeSignatureValid \
    -- --program

expect_fail AThinProgram "$work/sim.arm64" Architectures -- --program

# The library is no program: no PIE, no entry point, and Pd's functions found by name.
expect_fail ALibraryAsAProgram "$good" x86_64.IsAProgram x86_64.ImportsOnlyLibSystem \
    arm64.IsAProgram arm64.ImportsOnlyLibSystem -- --program

# A program at a fixed address, for x86_64 (lld ignores -no_pie for arm64).
TARGET=kolvar-sim relink x86_64 "$work/SimNoPie.x86_64" -Wl,-no_pie &&
    "$lipo" -create "$work/SimNoPie.x86_64" "$work/sim.arm64" -output "$work/SimNoPie"
expect_fail AProgramAtAFixedAddress "$work/SimNoPie" x86_64.IsAProgram -- --program

if command -v ld64.lld-14 >/dev/null; then
    LD64=$(command -v ld64.lld-14) program SimLld14
    expect_fail AProgramLinkedByLld14 "$work/SimLld14" arm64.UnwindTablesDescribeTheCode \
        -- --program
fi

# A function that no library defines, left to a lookup by name when it is called.
cat >"$work/nowhere.cpp" <<'CPP'
extern "C" int kolvar_sim_nowhere(void);
extern "C" __attribute__((used)) int kolvar_sim_call(void) { return kolvar_sim_nowhere(); }
CPP
compile arm64 "$work/nowhere.cpp" "$work/nowhere.o" >"$work/compile.log" 2>&1 ||
    cat "$work/compile.log"
program SimFlat "$work/nowhere.o" -undefined dynamic_lookup
expect_fail AProgramsLookupByName "$work/SimFlat" arm64.ImportsOnlyLibSystem -- --program

# One of the weak definitions of the libc++ linked in exported again (operator new): dyld
# would bind it by name, the system's C++ code to the program's copy.
program SimWeakDef -Wl,-exported_symbol,__Znwm
expect_fail AProgramExportingAWeakDefinition "$work/SimWeakDef" arm64.NoWeakBinds \
    arm64.ImportsOnlyLibSystem -- --program

program SimWeakImport "$work/weak.o"
expect_fail AProgramsWeakImport "$work/SimWeakImport" arm64.NoWeakBinds -- --program
finish
