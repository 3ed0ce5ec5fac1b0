#!/usr/bin/env bash
# Checks a deken package the way a user's machine will meet it; a package that fails any of
# these is broken:
#   - the archive holds the one folder kolvar~/ and nothing beside it;
#   - FILE.sha256 is the bare hex digest of FILE (what deken 0.10 writes and accepts);
#   - FILE.txt, the objects list, has "kolvar~<TAB>description" lines;
#   - the platforms in the name, e.g. (Linux-amd64-32), are those of the libraries inside;
#   - every Linux library needs at most GLIBC_2.31 and no libstdc++ (GLIBCXX_/CXXABI_), links
#     nothing but the C library, has no run path, is stripped, exports only
#     kolvar_tilde_setup; every Windows one passes scripts/check-dll.sh;
#   - every version a file in the package states (the patches' VERSION lines, "kolvar~
#     version", project(kolvar VERSION ...), a package name kolvar~[v...]) is the one in the
#     package's name, and the meta patch (or, in the source package, CMakeLists.txt) states it.
# Prints one line per check, the highest symbol versions each library needs, and exits
# non-zero if any check fails.
#   packaging/check-package.sh PATH/TO/kolvar~[v...](...).dek
set -u -o pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$repo/packaging/package-lib.sh"
dek=${1:?usage: check-package.sh FILE.dek}
max_glibc=2.31
failed=0
check() { # name, result (0 = pass), details
    if [ "$2" -eq 0 ]; then
        echo "[       OK ] Package.$1"
    else
        printf '%s\n' "$3" | sed 's/^/    /'
        echo "[  FAILED  ] Package.$1"
        failed=1
    fi
}
# Highest of the versions (NAME_x.y.z) on stdin for one prefix, or "none".
highest() { grep -o "^$1[0-9.]*\$" | sort -t_ -k2 -V | tail -n 1 | grep . || echo none; }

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
    bad=$(grep -vP '^kolvar~\t[^\t]+$' "$txt" 2>&1 || true)
    [ -s "$txt" ] && [ -z "$bad" ]
    check ObjectsList $? "$(basename "$txt"): '$bad'"
    ;;
esac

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
for f in "$work/kolvar~"/*; do
    [ -f "$f" ] || continue
    arch=$(lib_arch "$f") || continue
    libs=$((libs + 1))
    archs+=("$arch")
    name=$(basename "$f")
    case "$arch" in
    Windows-*)
        # Double precision imports class_new64 where single precision imports class_new.
        def=$repo/cmake/pd.def
        if [ "${arch##*-}" = 64 ]; then
            def=$work/pd64.def
            sed 's/^\([ \t]*\)class_new$/\1class_new64/' "$repo/cmake/pd.def" >"$def"
        fi
        "$repo/scripts/check-dll.sh" "$f" "$def" | sed "s/DllCheck\./Package.$name./"
        check "$name.WindowsChecks" "${PIPESTATUS[0]}" "see above"
        continue
        ;;
    esac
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
    ! readelf -W -S "$f" | grep -qE '\] \.(symtab|debug_info) '
    check "$name.Stripped" $? "has a symbol table or debug information"
    exports=$(readelf -W --dyn-syms "$f" |
        awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $4 != "SECTION" {sub(/@.*/, "", $8); print $8}' |
        sort -u)
    [ "$exports" = kolvar_tilde_setup ]
    check "$name.ExportsOnlyTheSetupRoutine" $? "exports: $(echo $exports)"
done
case "$dek" in
*"(Sources).dek") ;;
*)
    [ "$libs" -gt 0 ]
    check HoldsALibrary $? "no Pd library file in the package"
    if [ "$libs" -gt 0 ]; then
        named=$(basename "$dek" | grep -oE '\([A-Za-z0-9_]+-[A-Za-z0-9_]+-[0-9]+\)' | tr -d '()' | sort -u)
        [ "$named" = "$(printf '%s\n' "${archs[@]}" | sort -u)" ]
        check NameListsTheLibraries $? "name: $(echo $named); libraries: $(printf '%s\n' "${archs[@]}" | sort -u | tr '\n' ' ')"
    fi
    ;;
esac
exit $failed
