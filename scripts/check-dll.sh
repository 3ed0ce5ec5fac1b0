#!/usr/bin/env bash
# Checks what kolvar~.dll shows the Windows loader, with objdump -p:
#   - it exports kolvar_tilde_setup and nothing else;
#   - it imports only from pd.dll, KERNEL32.dll, ADVAPI32.dll and the C runtime (msvcrt.dll
#     or the api-ms-win-crt-* set): no MinGW runtime DLL (libgcc, libstdc++, winpthread) is
#     needed; ADVAPI32 (part of every Windows) only for the three calls that read the list of
#     serial ports from the registry after a failed open;
#   - its pd.dll imports are exactly the names of pd.def.
# Prints one gtest-style line per check and exits non-zero if any fails.
#   scripts/check-dll.sh path/to/kolvar~.dll path/to/pd.def
set -u -o pipefail
dll=$1
def=$2
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}

dump=$("$objdump" -p "$dll") || { echo "[  FAILED  ] DllCheck.Readable (0 ms): $objdump -p $dll"; exit 1; }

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

[ "$exports" = "kolvar_tilde_setup" ]
check ExportsOnlyTheSetupRoutine $? "exports: $(echo $exports)"

bad=$(printf '%s\n' "$dlls" | grep -viE '^(pd\.dll|KERNEL32\.dll|ADVAPI32\.dll|msvcrt\.dll|api-ms-win-crt-[a-z0-9-]+\.dll)$')
[ -z "$bad" ] && [ -n "$dlls" ]
check ImportsOnlyPdKernel32Advapi32AndTheCRuntime $? "imported DLLs: $(echo $dlls); not allowed: $(echo $bad)"

advapiImports=$(printf '%s\n' "$imports" | awk 'toupper($1) == "ADVAPI32.DLL" {print $2}' | sort | tr '\n' ' ')
[ "$advapiImports" = "RegCloseKey RegEnumValueA RegOpenKeyExA " ]
check ImportsFromAdvapi32OnlyTheRegistryReads $? "ADVAPI32.dll imports: $advapiImports"

[ "$pdImports" = "$pdDef" ]
check ImportsFromPdExactlyThePdDefNames $? "pd.dll imports: $(echo $pdImports)
pd.def:         $(echo $pdDef)"

echo "$(basename "$dll") imports: $(printf '%s\n' "$imports" | awk '{n[$1]++} END {for (d in n) printf "%s %d, ", d, n[d]}' | sed 's/, $//')"
exit $failed
