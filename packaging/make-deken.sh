#!/usr/bin/env bash
# Makes the deken packages that Pd's "Find externals" installs from, out of an installed
# folder STAGE_DIR/kolvar~ (the libraries as `cmake --install --strip` lays them out):
#   kolvar~[vVERSION](Linux-amd64-32)(...)(Windows-amd64-32).dek   the folder kolvar~/
#   kolvar~[vVERSION](Sources).dek                                 the source tree
# Each is a zip of the one folder kolvar~/. Beside each, .sha256 holds the bare hex digest
# (as deken writes and checks it); beside the binary one, .dek.txt is the objects list, a line
# "CLASS<TAB>description" for each class (kolvar~, kolvar-reopen~), the description from the
# class's help patch's [pd META].
# The architectures in the name come from the library files themselves (their machine and
# their name's float size), so the name cannot claim a library the folder lacks.
#
#   packaging/make-deken.sh STAGE_DIR OUT_DIR
set -eu -o pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage="usage: make-deken.sh STAGE_DIR OUT_DIR"
stage=$(cd "${1:?$usage}" && pwd)
mkdir -p "${2:?$usage}"
out=$(cd "$2" && pwd)
pkg=$stage/kolvar~
[ -d "$pkg" ] || { echo "make-deken: no folder $pkg" >&2; exit 1; }
. "$repo/packaging/package-lib.sh"
for f in "kolvar~-meta.pd" "${pd_classes[@]/%/-help.pd}" README.md LICENSE; do
    [ -f "$pkg/$f" ] || { echo "make-deken: missing $pkg/$f" >&2; exit 1; }
done

version=$(sed -n 's/^project(kolvar VERSION \([0-9][0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
[ -n "$version" ] || { echo "no project(kolvar VERSION ...) in CMakeLists.txt" >&2; exit 1; }

archs=()
for f in "$pkg"/*; do
    [ -f "$f" ] || continue
    a=$(lib_arch "$f") && archs+=("$a")
done
[ ${#archs[@]} -gt 0 ] || { echo "make-deken: no library in $pkg" >&2; exit 1; }
mapfile -t archs < <(printf '%s\n' "${archs[@]}" | sort -u)
binName="kolvar~[v$version]$(printf '(%s)' "${archs[@]}").dek"
srcName="kolvar~[v$version](Sources).dek"

# The description line of a help patch's [pd META], unescaped, without its width.
description() {
    sed -n 's/^#X text [0-9]* [0-9]* DESCRIPTION \(.*\);$/\1/p' "$1" |
        head -n 1 | sed -e 's/, f [0-9]*$//' -e 's/ \\,/,/g' -e 's/\\\([,;$]\)/\1/g'
}
objects=
for c in "${pd_classes[@]}"; do
    d=$(description "$pkg/$c-help.pd")
    [ -n "$d" ] || { echo "make-deken: no DESCRIPTION in $c-help.pd's [pd META]" >&2; exit 1; }
    objects+=$(printf '%s\t%s' "$c" "$d")$'\n'
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy_tree "$repo" "$work/src/kolvar~"

rm -f "$out"/*.dek "$out"/*.dek.sha256 "$out"/*.dek.txt
(cd "$stage" && zip -qrX "$out/$binName" "kolvar~")
(cd "$work/src" && zip -qrX "$out/$srcName" "kolvar~")
for f in "$binName" "$srcName"; do
    sha256sum "$out/$f" | cut -d' ' -f1 >"$out/$f.sha256"
done
printf '%s' "$objects" >"$out/$binName.txt"

echo "$out/$binName ($(stat -c %s "$out/$binName") bytes):"
unzip -Z1 "$out/$binName" | sed 's/^/  /'
echo "$out/$srcName ($(stat -c %s "$out/$srcName") bytes, $(unzip -Z1 "$out/$srcName" | grep -vc '/$') files)"
