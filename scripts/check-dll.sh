#!/usr/bin/env bash
# Checks what the Pd library DLLs (kolvar~.dll, kolvar-reopen~.dll, or the package's names for
# them) show the Windows loader, with objdump -p:
#   - each exports its own set-up routine and nothing else (the one Pd's loader calls for the
#     class the file is named after: kolvar_tilde_setup, setup_kolvar0x2dreopen_tilde);
#   - each imports only from pd.dll, KERNEL32.dll, ADVAPI32.dll and the C runtime (msvcrt.dll
#     or the api-ms-win-crt-* set): no MinGW runtime DLL (libgcc, libstdc++, winpthread) is
#     needed; ADVAPI32 (part of every Windows) only for the three calls that read the list of
#     serial ports from the registry (RegOpenKeyExA, RegEnumValueA, RegCloseKey);
#   - each imports from pd.dll only names of pd.def, and together they import all of them.
# Prints one gtest-style line per check (named after the file when there are several) and
# exits non-zero if any fails.
#   scripts/check-dll.sh path/to/pd.def path/to/kolvar~.dll [path/to/kolvar-reopen~.dll...]
set -u -o pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/packaging/package-lib.sh"
def=${1:?usage: check-dll.sh PD.DEF DLL...}
shift
[ $# -gt 0 ] || { echo "usage: check-dll.sh PD.DEF DLL..."; exit 2; }
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
pdDef=$(awk 'f && NF && $1 !~ /^;/ {print $1} /^EXPORTS/{f=1}' "$def" | sort)

failed=0
check() { # name, condition result (0 = pass), details
    if [ "$2" -eq 0 ]; then
        echo "[       OK ] DllCheck.$1 (0 ms)"
    else
        echo "$3" | sed 's/^/    /'
        echo "[  FAILED  ] DllCheck.$1 (0 ms)"
        failed=1
    fi
}

# The checks of one DLL, named PREFIX...; adds its pd.dll imports to allPdImports.
allPdImports=
check_one() {
    local dll=$1 t=$2 dump exports imports dlls pdImports bad advapiImports setup stray
    dump=$("$objdump" -p "$dll") || { check "${t}Readable" 1 "$objdump -p $dll"; return; }
    # "[Ordinal/Name Pointer] Table" lists the exported names.
    exports=$(printf '%s\n' "$dump" | awk '/^\[Ordinal\/Name Pointer\] Table/{on=1; next}
        on && /^\t\[ *[0-9]+\]/{print $NF; next} on{exit}' | sort)
    # Each "DLL Name:" block lists that DLL's imported names after a header line.
    imports=$(printf '%s\n' "$dump" | awk '/^\tDLL Name: /{dll=$3; hdr=1; next}
        dll && hdr && /Member-Name/{hdr=0; next}
        dll && !hdr && /^\t[0-9a-f]+\t/{print dll, $NF; next}
        dll && !hdr && /^$/{dll=""}')
    dlls=$(printf '%s\n' "$imports" | awk '{print $1}' | sort -u)
    pdImports=$(printf '%s\n' "$imports" | awk '$1 == "pd.dll" {print $2}' | sort)
    allPdImports+="$pdImports"$'\n'

    setup=$(pd_setup_of "$(pd_class_of "$dll")")
    [ -n "$setup" ] && [ "$exports" = "$setup" ]
    check "${t}ExportsOnlyTheSetupRoutine" $? "exports: $(echo $exports); Pd calls: ${setup:-no class of this package: $(basename "$dll")}"

    bad=$(printf '%s\n' "$dlls" | grep -viE '^(pd\.dll|KERNEL32\.dll|ADVAPI32\.dll|msvcrt\.dll|api-ms-win-crt-[a-z0-9-]+\.dll)$')
    [ -z "$bad" ] && [ -n "$dlls" ]
    check "${t}ImportsOnlyPdKernel32Advapi32AndTheCRuntime" $? "imported DLLs: $(echo $dlls); not allowed: $(echo $bad)"

    advapiImports=$(printf '%s\n' "$imports" | awk 'toupper($1) == "ADVAPI32.DLL" {print $2}' | sort)
    [ -z "$(grep -vxE 'RegCloseKey|RegEnumValueA|RegOpenKeyExA' <<<"$advapiImports")" ]
    check "${t}ImportsFromAdvapi32OnlyTheRegistryReads" $? "ADVAPI32.dll imports: $(echo $advapiImports)"

    stray=$(comm -23 <(printf '%s\n' "$pdImports" | grep .) <(printf '%s\n' "$pdDef"))
    [ -z "$stray" ]
    check "${t}ImportsFromPdOnlyPdDefNames" $? "pd.dll imports not in pd.def: $(echo $stray)"

    echo "$(basename "$dll") imports: $(printf '%s\n' "$imports" | awk '{n[$1]++} END {for (d in n) printf "%s %d, ", d, n[d]}' | sed 's/, $//')"
}

for dll in "$@"; do
    prefix=
    [ $# -eq 1 ] || prefix="$(basename "$dll")."
    check_one "$dll" "$prefix"
done
# pd.def is the exact list: a name none of the libraries imports is one the stand-in pd.dll
# need not have.
unused=$(comm -13 <(printf '%s' "$allPdImports" | grep . | sort -u) <(printf '%s\n' "$pdDef"))
[ -z "$unused" ]
check LibrariesImportEveryPdDefName $? "pd.def names no library imports: $(echo $unused)"
exit $failed
