# shellcheck shell=bash
# Builds the macOS files (sourced by packaging/release.sh, and by the release suite's check
# that two clean builds give the same bytes): universal files, x86_64 and arm64, for macOS 11
# and later, cross-built with Zig 0.11 and Debian's lld 16 (packaging/macos-toolchain.sh and
# cmake/macos-zig.cmake). One build tree per architecture; llvm-lipo joins the slices.
# Needs $repo (the source tree).
: "${repo:?}"
. "$repo/packaging/package-lib.sh"

# Builds TARGETS for both architectures in DIR/x86_64 and DIR/arm64, warnings as errors.
# BOOST holds src/libs/thread/src (Debian's Boost source) and include/boost (its headers): the
# folder `cmake -P cmake/BoostThreadSource.cmake` prints (and fetches on first use).
#   macos_build DIR ZIG BOOST "TARGET..." [CMAKE ARGS...]
macos_build() {
    local dir=$1 zig=$2 boost=$3 targets arch
    read -r -a targets <<<"$4"
    shift 4
    if [ ! -d "$boost/src/libs/thread/src" ] || [ ! -d "$boost/include/boost" ]; then
        echo "macos_build: no Boost sources and headers in $boost" >&2
        return 1
    fi
    for arch in x86_64 arm64; do
        cmake -S "$repo" -B "$dir/$arch" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/macos-zig.cmake" \
            -DKOLVAR_MACOS_ARCH="$arch" -DKOLVAR_ZIG="$zig" -DKOLVAR_RELEASE=ON \
            -DKOLVAR_TESTS=OFF -DKOLVAR_BENCH=OFF -DCMAKE_BUILD_TYPE=Release -DKOLVAR_WERROR=ON \
            -DKOLVAR_BOOST_THREAD_SOURCE_DIR="$boost/src" \
            -DKOLVAR_BOOST_INCLUDE_DIR="$boost/include" "$@" &&
            cmake --build "$dir/$arch" -j"${jobs:-$(nproc)}" --target "${targets[@]}" || return 1
    done
}

# The object size of each class (sizeof its struct) that the builds in DIR... wrote
# (host/TARGET.size of each architecture), which packaging/check-macho.py checks the
# registered class against, as "CLASS=BYTES ..." (KOLVAR_OBJECT_SIZE's form); fails unless
# every build gives one size per class.
#   macos_object_size DIR...
macos_object_size() {
    local c size all=""
    for c in "${pd_classes[@]}"; do
        size=$(macos_class_size "$c" "$@") || return 1
        all+="${all:+ }$c=$size"
    done
    echo "$all"
}
# The same for one CLASS, as BYTES.
#   macos_class_size CLASS DIR...
macos_class_size() {
    local class=$1 target sizes d arch
    shift
    target=$(pd_target_of "$class") || { echo "macos_class_size: no class $class" >&2; return 1; }
    sizes=$(for d in "$@"; do for arch in x86_64 arm64; do
        cat "$d/$arch/host/$target.size" || echo missing
    done; done | sort -u)
    [ -n "$sizes" ] && [ "$(wc -l <<<"$sizes")" -eq 1 ] && [ "$sizes" != missing ] ||
        { echo "macos_object_size: the builds give sizes of $class: $sizes" >&2; return 1; }
    echo "$sizes"
}

# The two slices DIR/x86_64/PATH and DIR/arm64/PATH as one universal file DEST. The slices
# are placed as they are, so the arm64 one keeps the signature the linker gave it.
#   macos_join DIR PATH DEST
macos_join() {
    mkdir -p "$(dirname "$3")" &&
        llvm-lipo-16 -create "$1/x86_64/$2" "$1/arm64/$2" -output "$3"
}
