#!/usr/bin/env bash
# Bad input is a broken package: packaging/check-package.sh must reject each of these, made
# from the release's good package by changing one thing, and name the check that fails.
#
#   packaging/test-check-package.sh [RELEASE_DIR]      default RELEASE_DIR: build-release
# Ends with "N passed, M failed".
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rel=$(cd "${1:-$repo/build-release}" && pwd) || exit 1
check=$repo/packaging/check-package.sh
. "$repo/packaging/package-lib.sh"
. "$repo/scripts/test-counts.sh"
good=$(ls "$rel"/deken/*"(Linux-"*".dek" 2>/dev/null | head -n 1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -z "$good" ]; then
    result CheckPackage.ReleaseBuilt 1 "no Linux .dek in $rel/deken (run packaging/release.sh)"
    suite_summary
    exit
fi
name=$(basename "$good")
lib=kolvar~.l_amd64

# A stand-in for the Linux library: plain C needing nothing of the C library, so that each
# fixture differs from a good library in one way only. FLAGS... change that one way.
fake_lib() {
    local out=$1
    shift
    cat >"$work/fake.c" <<'EOF'
#ifdef USE_THREADS
#include <pthread.h>
static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
#endif
int kolvar_helper(int x) { return x + 1; }
__attribute__((visibility("default"))) void kolvar_tilde_setup(void) {
#ifdef USE_THREADS
    if (pthread_mutex_trylock(&m) == 0)
        pthread_mutex_unlock(&m);
#endif
}
EOF
    gcc -shared -fPIC -fvisibility=hidden -o "$out" "$work/fake.c" "$@"
}

# Whether the ELF file FILE needs a C library newer than 2.31: a fixture built on this
# machine does only where its own is (2.34 and later make every program and pthread_* so).
needs_newer_glibc() { readelf -W -V "$1" | grep -E 'GLIBC_2\.(3[2-9]|[4-9][0-9])' >/dev/null; }

# Makes case NAME: a copy of the good package unpacked in $work/NAME, changed by the
# commands that follow, repacked with a fresh bare digest and the objects list.
unpack_case() {
    rm -rf "${work:?}/${1:?}"
    mkdir -p "$work/$1/pkg" "$work/$1/out"
    (cd "$work/$1/pkg" && unzip -q "$good")
    cp "$good.txt" "$work/$1/out/$name.txt"
}
repack_case() {
    local d=$work/$1
    (cd "$d/pkg" && zip -qrX "$d/out/$name" .)
    sha256sum "$d/out/$name" | cut -d' ' -f1 >"$d/out/$name.sha256"
}
# Case NAME must fail the check named CHECK, and no other.
expect_fail() {
    local case=$1 want=$2 out status
    out=$("$check" "$work/$case/out/$name" 2>&1)
    status=$?
    [ "$status" -ne 0 ] && grep -q "FAILED  \] Package\.$want\$" <<<"$out" &&
        [ "$(grep -c 'FAILED  \]' <<<"$out")" -eq 1 ]
    result "CheckPackage.Rejects$case" $? "expected Package.$want to fail; got (status $status):
$(grep -E 'FAILED|needs|exports|links' <<<"$out")"
}

# The good package passes: the base every case changes one thing of.
out=$("$check" "$good" 2>&1)
result CheckPackage.AcceptsTheReleasePackage $? "$out"

unpack_case FileOutsideTheFolder
echo stray >"$work/FileOutsideTheFolder/pkg/README.txt"
repack_case FileOutsideTheFolder
expect_fail FileOutsideTheFolder OnlyTheFolderKolvar

unpack_case SecondTopFolder
mkdir -p "$work/SecondTopFolder/pkg/other" && echo x >"$work/SecondTopFolder/pkg/other/x"
repack_case SecondTopFolder
expect_fail SecondTopFolder OnlyTheFolderKolvar

unpack_case ChecksumInSha256sumFormat
repack_case ChecksumInSha256sumFormat
(cd "$work/ChecksumInSha256sumFormat/out" && sha256sum "$name" >"$name.sha256")
expect_fail ChecksumInSha256sumFormat ChecksumIsTheBareDigest

unpack_case ChecksumOfAnotherFile
repack_case ChecksumOfAnotherFile
sha256sum "$good.txt" | cut -d' ' -f1 >"$work/ChecksumOfAnotherFile/out/$name.sha256"
expect_fail ChecksumOfAnotherFile ChecksumIsTheBareDigest

unpack_case NoObjectsList
repack_case NoObjectsList
rm "$work/NoObjectsList/out/$name.txt"
expect_fail NoObjectsList ObjectsList

unpack_case ObjectsListWithoutTab
repack_case ObjectsListWithoutTab
echo "kolvar~ six-channel sensor" >"$work/ObjectsListWithoutTab/out/$name.txt"
expect_fail ObjectsListWithoutTab ObjectsList

# Built against this machine's C library (2.34 or later: pthread_* are GLIBC_2.34).
unpack_case LibraryNeedsNewerGlibc
fake_lib "$work/LibraryNeedsNewerGlibc/pkg/kolvar~/$lib" -s -DUSE_THREADS -pthread
repack_case LibraryNeedsNewerGlibc
if needs_newer_glibc "$work/LibraryNeedsNewerGlibc/pkg/kolvar~/$lib"; then
    expect_fail LibraryNeedsNewerGlibc "$lib.NeedsAtMostGlibc2.31"
else
    result CheckPackage.RejectsLibraryNeedsNewerGlibc 1 "this machine's C library is too old to make the fixture"
fi

unpack_case LibraryExportsMore
fake_lib "$work/LibraryExportsMore/pkg/kolvar~/$lib" -s -fvisibility=default
repack_case LibraryExportsMore
expect_fail LibraryExportsMore "$lib.ExportsOnlyTheSetupRoutine"

unpack_case LibraryWithRunPath
fake_lib "$work/LibraryWithRunPath/pkg/kolvar~/$lib" -s '-Wl,-rpath,$ORIGIN:'
repack_case LibraryWithRunPath
expect_fail LibraryWithRunPath "$lib.NoRunPath"

unpack_case LibraryNotStripped
fake_lib "$work/LibraryNotStripped/pkg/kolvar~/$lib" -g
repack_case LibraryNotStripped
expect_fail LibraryNotStripped "$lib.Stripped"

unpack_case LibraryLinksLibstdcxx
fake_lib "$work/LibraryLinksLibstdcxx/pkg/kolvar~/$lib" -s -Wl,--no-as-needed -lstdc++
repack_case LibraryLinksLibstdcxx
expect_fail LibraryLinksLibstdcxx "$lib.LinksOnlyTheCLibrary"

unpack_case NoLibrary
for f in "$work/NoLibrary/pkg/kolvar~/"*; do
    lib_arch "$f" >/dev/null && rm "$f"
done
repack_case NoLibrary
expect_fail NoLibrary HoldsALibrary

# kolvar-reopen~: its library missing for one platform, or exporting kolvar~'s set-up routine
# (a library Pd would find and not load); its help or its objects line missing; the old
# abstraction back beside the library.
unpack_case NoReopenLibraryForAPlatform
rm "$work/NoReopenLibraryForAPlatform/pkg/kolvar~/kolvar-reopen~.l_amd64"
repack_case NoReopenLibraryForAPlatform
expect_fail NoReopenLibraryForAPlatform EveryClassForEveryPlatform

unpack_case ReopenLibraryExportsKolvarsSetup
cp "$work/ReopenLibraryExportsKolvarsSetup/pkg/kolvar~/$lib" \
    "$work/ReopenLibraryExportsKolvarsSetup/pkg/kolvar~/kolvar-reopen~.l_amd64"
repack_case ReopenLibraryExportsKolvarsSetup
expect_fail ReopenLibraryExportsKolvarsSetup "kolvar-reopen~.l_amd64.ExportsOnlyTheSetupRoutine"

unpack_case NoReopenHelp
rm "$work/NoReopenHelp/pkg/kolvar~/kolvar-reopen~-help.pd"
repack_case NoReopenHelp
expect_fail NoReopenHelp ThePatches

unpack_case ObjectsListWithoutReopen
repack_case ObjectsListWithoutReopen
grep -v '^kolvar-reopen~' "$good.txt" >"$work/ObjectsListWithoutReopen/out/$name.txt"
expect_fail ObjectsListWithoutReopen ObjectsList

unpack_case ReopenAbstractionBesideTheLibrary
echo '#N canvas 0 0 450 300 12;' >"$work/ReopenAbstractionBesideTheLibrary/pkg/kolvar~/kolvar-reopen~.pd"
repack_case ReopenAbstractionBesideTheLibrary
expect_fail ReopenAbstractionBesideTheLibrary NoReopenAbstraction

# The name promises libraries the folder lacks (no class has one for the platform).
unpack_case NameClaimsAMissingLibrary
rm "$work/NameClaimsAMissingLibrary/pkg/kolvar~/"*.l_amd64
repack_case NameClaimsAMissingLibrary
expect_fail NameClaimsAMissingLibrary NameListsTheLibraries

# A file that states another version than the name, or a meta patch that states none. Each
# case: NAME FILE SED-EXPRESSION (on the version in the package's name, v).
v=$(sed -n 's/^kolvar~\[v\([^]]*\)\].*/\1/p' <<<"$name")
ve=${v//./\\.}
while read -r case file expr; do
    unpack_case "$case"
    sed -i "$expr" "$work/$case/pkg/kolvar~/$file"
    repack_case "$case"
    expect_fail "$case" VersionsAgree
done <<CASES
HelpPatchOfAnotherVersion kolvar~-help.pd s/kolvar~ version $ve;/kolvar~ version $v.1;/
HelpMetaOfAnotherVersion kolvar~-help.pd s/ VERSION $ve;/ VERSION $v.1;/
MetaPatchOfAnotherVersion kolvar~-meta.pd s/ VERSION $ve;/ VERSION $v.1;/
MetaPatchWithoutAVersion kolvar~-meta.pd / VERSION /d
UnfilledHelpPatch kolvar~-help.pd s/ VERSION $ve;/ VERSION @PROJECT_VERSION@;/
CASES

# ---- The Linux simulators -------------------------------------------------------------------
# Each changes the good package's kolvar~/sim (the folder given) in one way; the release's
# simulators pass every check, so the one changed must fail exactly its own.
sim_not_executable() { chmod a-x "$1/linux-arm64/kolvar-sim"; }
sim_amd64_in_arm64() { cp "$1/linux-amd64/kolvar-sim" "$1/linux-arm64/kolvar-sim"; }
# A library in the program's place: no program loader to start it. (It exports nothing, as
# the simulator must not.)
sim_is_a_library() {
    echo '{ local: *; };' >"$work/nothing.map"
    fake_lib "$1/linux-amd64/kolvar-sim" -s -Wl,--version-script="$work/nothing.map"
}
# A program built on this machine, as a build tree's simulator is, though stripped.
sim_newer_glibc() {
    echo 'int main(void) { return 0; }' >"$work/main.c"
    gcc -s -o "$1/linux-amd64/kolvar-sim" "$work/main.c" || return 1
    needs_newer_glibc "$1/linux-amd64/kolvar-sim" ||
        { echo "this machine's C library is too old to make the fixture"; return 1; }
}
# What an install without --strip ships: the same program with a symbol table.
sim_not_stripped() {
    objcopy --add-symbol kolvar_sim_main=.text:0,global,function "$1/linux-amd64/kolvar-sim"
}
sim_no_arm() { rm -r "$1/linux-arm"; }
# A program that exports a function, as the armv7 one exported the C++ runtime's
# __aeabi_atexit; it needs nothing of the C library, so only the export sets it apart.
sim_exports_a_symbol() {
    printf '%s\n' '__attribute__((visibility("default"))) int kolvar_sim_helper(int x) { return x; }' \
        'void _start(void) {}' >"$work/exports.c"
    gcc -nostdlib -nostartfiles -fPIE -pie -s -Wl,--export-dynamic-symbol=kolvar_sim_helper \
        -o "$1/linux-amd64/kolvar-sim" "$work/exports.c"
}
launcher_not_executable() { chmod a-x "$1/kolvar-sim"; }
launcher_missing() { rm "$1/kolvar-sim"; }

while read -r case want change; do
    unpack_case "$case"
    if ! out=$("$change" "$work/$case/pkg/kolvar~/sim" 2>&1); then
        result "CheckPackage.Rejects$case" 1 "could not make the fixture: $out"
        continue
    fi
    repack_case "$case"
    expect_fail "$case" "$want"
done <<CASES
SimulatorNotExecutable   sim.linux-arm64.Executable            sim_not_executable
SimulatorForAnotherCpu   sim.linux-arm64.ProgramForarm64       sim_amd64_in_arm64
SimulatorIsALibrary      sim.linux-amd64.ProgramForamd64       sim_is_a_library
SimulatorNeedsNewerGlibc sim.linux-amd64.NeedsAtMostGlibc2.31  sim_newer_glibc
SimulatorNotStripped     sim.linux-amd64.Stripped              sim_not_stripped
NoSimulatorForArm        HoldsTheSimulatorForEachLinuxCpu      sim_no_arm
SimulatorExportsASymbol  sim.linux-amd64.ExportsNothing        sim_exports_a_symbol
LauncherNotExecutable    HoldsTheSimulatorLauncher             launcher_not_executable
NoLauncher               HoldsTheSimulatorLauncher             launcher_missing
CASES

# ---- 32-bit ARM -----------------------------------------------------------------------------
# The library for every Raspberry Pi is ARMv6 code; built for ARMv7 again, or tagged armv7, the
# package is broken. The stand-ins are built with Debian's armhf compiler: plain C needing
# nothing at all (no C library, no start files: Debian's are ARMv7 Thumb-2 code), so that each
# differs from the good library in the way named only.
arm=kolvar~.l_arm
# Case NAME must fail exactly the checks CHECK... (in any order).
#   expect_fails NAME CHECK...
expect_fails() {
    local case=$1 out status got want
    shift
    out=$("$check" "$work/$case/out/$name" 2>&1)
    status=$?
    got=$(sed -n 's/^\[  FAILED  \] Package\.//p' <<<"$out" | sort | tr '\n' ' ')
    want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
    [ "$status" -ne 0 ] && [ "$got" = "$want" ]
    result "CheckPackage.Rejects$case" $? "expected to fail: $want; failed: $got"
}
#   fake_arm_file OUT SOURCE [FLAGS...]
fake_arm_file() {
    local out=$1 src=$2
    shift 2
    arm-linux-gnueabihf-gcc -O2 -fPIC -fvisibility=hidden -nostdlib -s -o "$out" "$src" "$@"
}
if unzip -Z1 "$good" | grep -xF "kolvar~/$arm" >/dev/null &&
    command -v arm-linux-gnueabihf-gcc >/dev/null; then
    # A constant that no ARM-state immediate holds: ARMv7 loads it with movw/movt.
    printf '%s\n' 'int kolvar_helper(int x) { return x * 0x12345; }' \
        '__attribute__((visibility("default"))) int kolvar_tilde_setup(int x)' \
        '{ return kolvar_helper(x); }' >"$work/fake-arm.c"
    # Debian armhf's defaults, as the library was built before: ARMv7, Thumb-2, VFPv3-D16.
    unpack_case ArmLibraryBuiltForArmv7
    fake_arm_file "$work/ArmLibraryBuiltForArmv7/pkg/kolvar~/$arm" "$work/fake-arm.c" -shared
    repack_case ArmLibraryBuiltForArmv7
    # (kolvar-reopen~'s library stays ARMv6: the classes no longer cover the same platforms.)
    expect_fails ArmLibraryBuiltForArmv7 "$arm.Armv6Attributes" "$arm.OnlyArmv6Code" \
        NameListsTheLibraries EveryClassForEveryPlatform
    # ARMv6 by its attributes, with one ARMv7 instruction in its ARM-state code (movw r0, #1).
    unpack_case ArmLibraryWithAnArmv7Instruction
    printf '%s\n' '__attribute__((visibility("default"))) void kolvar_tilde_setup(void)' \
        '{ __asm__ volatile(".inst 0xe3000001" ::: "r0"); }' >"$work/fake-movw.c"
    fake_arm_file "$work/ArmLibraryWithAnArmv7Instruction/pkg/kolvar~/$arm" "$work/fake-movw.c" \
        -shared -march=armv6 -marm -mfpu=vfp
    repack_case ArmLibraryWithAnArmv7Instruction
    expect_fails ArmLibraryWithAnArmv7Instruction "$arm.OnlyArmv6Code"
    # The ARMv7 simulator of before (a program on the same loader).
    unpack_case ArmSimulatorBuiltForArmv7
    printf '%s\n' 'int kolvar_helper(int x) { return x * 0x12345; }' 'void _start(void) {}' \
        >"$work/fake-prog.c"
    fake_arm_file "$work/ArmSimulatorBuiltForArmv7/pkg/kolvar~/sim/linux-arm/kolvar-sim" \
        "$work/fake-prog.c" -fPIE -pie
    repack_case ArmSimulatorBuiltForArmv7
    expect_fails ArmSimulatorBuiltForArmv7 sim.linux-arm.ProgramForarmv6 \
        sim.linux-arm.Armv6Attributes sim.linux-arm.OnlyArmv6Code
    # The good package with its ARMv6 library tagged armv7, as it was: Raspberry Pi OS's Pd
    # before 0.54 (announcing armv6) would not show it.
    unpack_case ArmLibraryTaggedArmv7
    repack_case ArmLibraryTaggedArmv7
    tagged=${name/(Linux-armv6-32)/(Linux-armv7-32)}
    (cd "$work/ArmLibraryTaggedArmv7/out" && mv "$name" "$tagged" &&
        mv "$name.sha256" "$tagged.sha256" && mv "$name.txt" "$tagged.txt")
    out=$("$check" "$work/ArmLibraryTaggedArmv7/out/$tagged" 2>&1)
    got=$(sed -n 's/^\[  FAILED  \] Package\.//p' <<<"$out" | tr '\n' ' ')
    [ "$tagged" != "$name" ] && [ "$got" = "NameListsTheLibraries " ]
    result CheckPackage.RejectsArmLibraryTaggedArmv7 $? "package $tagged; failed: $got"
else
    result CheckPackage.ArmCases 1 "no $arm in the package, or no arm-linux-gnueabihf-gcc (scripts/deps.sh arm)"
fi

# ---- macOS ---------------------------------------------------------------------------------
mac=kolvar~.d_fat
# Case NAME must fail the check of the macOS library named CHECK. Other checks of that file
# may fail with it (a stand-in fails check-macho.py's deeper ones), and those matching the
# pattern ALSO; no other.
#   expect_macos_fail NAME CHECK [ALSO]
expect_macos_fail() {
    local case=$1 want=$2 also=${3:-^$} out status failures
    out=$("$check" "$work/$case/out/$name" 2>&1)
    status=$?
    failures=$(sed -n 's/^\[  FAILED  \] Package\.//p' <<<"$out")
    [ "$status" -ne 0 ] && grep -qxF "$mac.$want" <<<"$failures" &&
        ! grep -vF "$mac." <<<"$failures" | grep -vE "$also" | grep -q .
    result "CheckPackage.Rejects$case" $? "expected Package.$mac.$want to fail; got (status $status):
$failures"
}

# $work/fake.cpp compiled and linked for each architecture by the release's own compiler
# driver with LINK OPTIONS..., and joined into OUT.
#   fake_macos_link OUT [LINK OPTIONS...]
fake_macos_link() {
    local out=$1 a cxx
    shift
    for a in x86_64 arm64; do
        cxx=$rel/macos-fat-32/$a/macos-driver/c++
        "$cxx" -O2 -c "$work/fake.cpp" -o "$work/fake.$a.o" &&
            "$cxx" -O2 "$work/fake.$a.o" -o "$work/fake.$a" "$@" || return 1
    done
    llvm-lipo-16 -create "$work/fake.x86_64" "$work/fake.arm64" -output "$out"
}

# A stand-in for the macOS library, C++ that needs nothing, linked with LINK OPTIONS...
fake_macos_lib() {
    local out=$1
    shift
    printf '%s\n' 'extern "C" __attribute__((visibility("default"))) int kolvar_helper(int x)' \
        '{ return x + 1; }' \
        'extern "C" __attribute__((visibility("default"))) void kolvar_tilde_setup(void) {}' \
        >"$work/fake.cpp"
    fake_macos_link "$out" -undefined dynamic_lookup "$@"
}

# (grep reads the whole list: with -q it may leave before unzip has written it, and unzip's
# SIGPIPE would skip the macOS cases.)
if unzip -Z1 "$good" | grep -xF "kolvar~/$mac" >/dev/null; then
    # Pd on an Intel Mac would find nothing in it (and the name claims it).
    unpack_case MacLibraryWithoutX86_64
    f=$work/MacLibraryWithoutX86_64/pkg/kolvar~/$mac
    llvm-lipo-16 "$f" -extract arm64 -output "$f.arm64" && mv "$f.arm64" "$f"
    repack_case MacLibraryWithoutX86_64
    expect_macos_fail MacLibraryWithoutX86_64 UniversalX86_64AndArm64 \
        '^(NameListsTheLibraries|EveryClassForEveryPlatform)$'

    # What Zig's own linker would give: a dylib, which Pd does not load as a bundle.
    unpack_case MacLibraryIsADylib
    fake_macos_lib "$work/MacLibraryIsADylib/pkg/kolvar~/$mac" -dynamiclib \
        -Wl,-exported_symbol,_kolvar_tilde_setup
    repack_case MacLibraryIsADylib
    expect_macos_fail MacLibraryIsADylib EachSliceIsABundle

    unpack_case MacLibraryExportsMore
    fake_macos_lib "$work/MacLibraryExportsMore/pkg/kolvar~/$mac" -bundle
    repack_case MacLibraryExportsMore
    expect_macos_fail MacLibraryExportsMore ExportsOnlyTheSetupRoutine

    # One byte of the arm64 slice's code changed after the link: macOS refuses the slice.
    if [ -f "$repo/packaging/check-macho.py" ]; then
        unpack_case MacLibraryChangedAfterTheLink
        f=$work/MacLibraryChangedAfterTheLink/pkg/kolvar~/$mac
        at=$(llvm-objdump-16 --macho --section-headers --arch=arm64 "$f" |
            awk '$2 == "__text" {print $4}') # (a bundle's code lies where it is mapped)
        slice=$(llvm-objdump-16 --macho --universal-headers "$f" |
            awk '/^architecture arm64/ {a = 1} a && $1 == "offset" {print $2; exit}')
        printf '\x00' | dd of="$f" bs=1 seek=$((slice + 16#$at + 16)) conv=notrunc status=none
        repack_case MacLibraryChangedAfterTheLink
        expect_macos_fail MacLibraryChangedAfterTheLink MachOChecks
    fi

    # A simulator linked as a program is by default: its functions exported beside the Mach-O
    # header (and, with the C++ runtime linked in, the runtime's weak definitions).
    unpack_case MacSimulatorExportsMore
    printf '%s\n' 'extern "C" __attribute__((visibility("default"))) int kolvar_sim_helper(int x)' \
        '{ return x; }' 'int main() { return kolvar_sim_helper(0); }' >"$work/fake.cpp"
    fake_macos_link "$work/MacSimulatorExportsMore/pkg/kolvar~/sim/macos/kolvar-sim"
    repack_case MacSimulatorExportsMore
    expect_fail MacSimulatorExportsMore sim.macos.ExportsOnlyTheHeader
fi

suite_summary
