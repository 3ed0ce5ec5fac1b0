#!/usr/bin/env bash
# Makes the deken packages that Pd's "Find externals" installs from:
#   kolvar~[vVERSION](Linux-amd64-32)(Windows-amd64-32).dek   both library files
#   kolvar~[vVERSION](Sources).dek                              the source tree
# Each is a zip of the one folder kolvar~/, with a .sha256 beside it. The binary one holds
# kolvar~.pd_linux with the libboost_thread it loads from beside itself, kolvar~.dll (which
# needs nothing but pd.dll and Windows), the help and meta patches, README.md and LICENSE.
#
#   packaging/make-deken.sh NATIVE_BUILD_DIR [WINDOWS_BUILD_DIR] [OUT_DIR]
# NATIVE_BUILD_DIR: the Linux build (host/kolvar~.pd_linux); WINDOWS_BUILD_DIR: the cross build
# (host/kolvar~.dll, default <repo>/build-win); OUT_DIR: default WINDOWS_BUILD_DIR/deken.
set -eu -o pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
native=${1:?usage: make-deken.sh NATIVE_BUILD_DIR [WINDOWS_BUILD_DIR] [OUT_DIR]}
win=${2:-$repo/build-win}
out=${3:-$win/deken}
linuxLib=$native/host/kolvar~.pd_linux
windowsLib=$win/host/kolvar~.dll
for f in "$linuxLib" "$windowsLib" "$repo/host/kolvar~-help.pd" "$repo/host/kolvar~-meta.pd" \
         "$repo/README.md" "$repo/LICENSE"; do
    [ -f "$f" ] || { echo "missing: $f" >&2; exit 1; }
done

version=$(sed -n 's/^project(kolvar VERSION \([0-9][0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
[ -n "$version" ] || { echo "no project(kolvar VERSION ...) in CMakeLists.txt" >&2; exit 1; }
binName="kolvar~[v$version](Linux-amd64-32)(Windows-amd64-32).dek"
srcName="kolvar~[v$version](Sources).dek"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$out" "$stage/bin/kolvar~" "$stage/src/kolvar~"
out=$(cd "$out" && pwd)

# ---- Binaries ---------------------------------------------------------------------------
pkg=$stage/bin/kolvar~
cp "$linuxLib" "$windowsLib" "$repo/host/kolvar~-help.pd" "$repo/host/kolvar~-meta.pd" \
   "$repo/README.md" "$repo/LICENSE" "$pkg/"
strip --strip-debug "$pkg/kolvar~.pd_linux"
x86_64-w64-mingw32-strip --strip-debug "$pkg/kolvar~.dll"
# The Boost.Thread the Linux external was linked with, found beside it through $ORIGIN.
boost=$(ldd "$linuxLib" | awk '$1 ~ /^libboost_thread\.so/ {print $3}')
[ -n "$boost" ] && [ -f "$boost" ] || { echo "kolvar~.pd_linux: no libboost_thread found" >&2; exit 1; }
cp "$(readlink -f "$boost")" "$pkg/$(basename "$boost")"
objdump -p "$linuxLib" | grep -q 'RUNPATH *\$ORIGIN' ||
    echo "warning: kolvar~.pd_linux has no \$ORIGIN run path: it will not find $(basename "$boost")" >&2

# ---- Sources ----------------------------------------------------------------------------
if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
    # Tracked files and new ones not ignored: the tree as it stands.
    git -C "$repo" ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [ -f "$repo/$f" ] && printf '%s\0' "$f"; done |
        tar -C "$repo" --null -T - -cf - | tar -C "$stage/src/kolvar~" -xf -
else
    (cd "$repo" && find . -path './build*' -prune -o -path './.git' -prune -o -type f -print0 |
        tar --null -T - -cf -) | tar -C "$stage/src/kolvar~" -xf -
fi

# ---- Zip, check, checksum -----------------------------------------------------------------
rm -f "$out/$binName" "$out/$srcName" "$out/$binName.sha256" "$out/$srcName.sha256"
(cd "$stage/bin" && zip -qrX "$out/$binName" "kolvar~")
(cd "$stage/src" && zip -qrX "$out/$srcName" "kolvar~")

want=$(printf 'kolvar~/%s\n' LICENSE README.md "kolvar~-help.pd" "kolvar~-meta.pd" "kolvar~.dll" \
       "kolvar~.pd_linux" "$(basename "$boost")" | sort)
got=$(unzip -Z1 "$out/$binName" | grep -v '/$' | sort)
if [ "$got" != "$want" ]; then
    echo "unexpected contents of $binName:" >&2
    diff <(echo "$want") <(echo "$got") >&2
    exit 1
fi
if unzip -Z1 "$out/$srcName" | grep -qv '^kolvar~/'; then
    echo "$srcName has files outside kolvar~/" >&2
    exit 1
fi
for f in "$binName" "$srcName"; do
    (cd "$out" && sha256sum "$f" >"$f.sha256")
done
echo "$out/$binName ($(stat -c %s "$out/$binName") bytes):"
unzip -Z1 "$out/$binName" | sed 's/^/  /'
echo "$out/$srcName ($(stat -c %s "$out/$srcName") bytes, $(unzip -Z1 "$out/$srcName" | grep -vc '/$') files)"
