#!/usr/bin/env bash
# Every program of the ci build cross-built for macOS, x86_64 and arm64, with the release's
# toolchain (packaging/macos-toolchain.sh, cmake/macos-zig.cmake) and warnings as errors:
# the unit and end-to-end test programs, the benchmarks and kolvar-sim (and kolvar~, which
# the end-to-end tests load). The presets macos-x86_64 and macos-arm64 are the ci preset,
# which the workflow's macOS job builds natively, over the toolchain file. GoogleTest is
# built from Debian's source (package googletest, /usr/src/googletest) with the same
# toolchain, once per version and architecture, into ~/.cache/kolvar/macos (KOLVAR_CACHE
# moves ~/.cache/kolvar). Each program's two slices are joined into one file and checked
# with packaging/check-macho.py --program. Nothing runs them: no Mac here.
#
#   packaging/test-macos-programs.sh [RELEASE_DIR]      default RELEASE_DIR: build-release
# The build trees are RELEASE_DIR/macos-tests/{x86_64,arm64}; Boost's folders are the
# download cache's (cmake/BoostThreadSource.cmake), as the macOS release build's. Ends with
# "N passed, M failed".
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rel=$(mkdir -p "${1:-$repo/build-release}" && cd "${1:-$repo/build-release}" && pwd) || exit 1
. "$repo/scripts/test-counts.sh"
. "$repo/packaging/package-lib.sh"
out=$rel/macos-tests
cache=${KOLVAR_CACHE:-$HOME/.cache/kolvar}/macos
jobs=$(nproc)
started=$SECONDS
finish() {
    echo "macOS programs: $((SECONDS - started)) s"
    suite_summary
    exit
}

# Debian's GoogleTest sources, installed as root if missing.
if ! dpkg-query -W -f='${Status}\n' googletest 2>/dev/null | grep -q '^install ok installed$'; then
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends googletest ||
            { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y \
                --no-install-recommends googletest; }
    fi
fi
gtest_version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null)
if [ -z "$gtest_version" ] || [ ! -f /usr/src/googletest/CMakeLists.txt ]; then
    result MacOS.GoogleTestSources 1 "no /usr/src/googletest: apt-get install googletest"
    finish
fi
boost=$(cmake -P "$repo/cmake/BoostThreadSource.cmake")
if [ ! -d "$boost/src/libs/thread/src" ] || [ ! -d "$boost/include/boost" ]; then
    result MacOS.BoostThreadSources 1 "no Boost sources and headers in '$boost'"
    finish
fi
zig=$("$repo/packaging/macos-toolchain.sh") || { result MacOS.Toolchain 1; finish; }

# GoogleTest for ARCH, built once per GoogleTest version and toolchain (its files' digest);
# prints the folder of its CMake package.
#   googletest ARCH
googletest() {
    local key
    key=$(cat "$repo/cmake/macos-zig.cmake" "$repo/cmake/macos-c++.in" | sha256sum | cut -c1-12)
    cross_googletest "$cache" "$1" "$key" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/macos-zig.cmake" \
        -DKOLVAR_MACOS_ARCH="$1" -DKOLVAR_ZIG="$zig" -DCMAKE_BUILD_TYPE=RelWithDebInfo
}

# The programs (EXECUTABLE targets) of the build tree DIR, one "NAME PATH" per line, from
# CMake's file API (asked for by the configure step).
programs_of() {
    python3 - "$1" <<'EOF'
import glob, json, os, sys
reply = os.path.join(sys.argv[1], ".cmake", "api", "v1", "reply")
index = json.load(open(sorted(glob.glob(os.path.join(reply, "index-*.json")))[-1]))
model = next(o for o in index["objects"] if o["kind"] == "codemodel")
code = json.load(open(os.path.join(reply, model["jsonFile"])))
for t in code["configurations"][0]["targets"]:
    target = json.load(open(os.path.join(reply, t["jsonFile"])))
    if target["type"] == "EXECUTABLE":
        print(target["name"], target["artifacts"][0]["path"])
EOF
}

for arch in x86_64 arm64; do
    start=$SECONDS
    dir=$out/$arch
    log=$out/$arch.log
    mkdir -p "$dir/.cmake/api/v1/query"
    touch "$dir/.cmake/api/v1/query/codemodel-v2"
    gtest=$(googletest "$arch")
    result "MacOS.GoogleTestBuilds.$arch" $? || continue
    (cd "$repo" && cmake --preset "macos-$arch" -B "$dir" -DKOLVAR_ZIG="$zig" \
        -DKOLVAR_BOOST_THREAD_SOURCE_DIR="$boost/src" -DKOLVAR_BOOST_INCLUDE_DIR="$boost/include" \
        -DGTest_DIR="$gtest") >"$log" 2>&1 &&
        cmake --build "$dir" -j"$jobs" >>"$log" 2>&1
    result "MacOS.EveryProgramBuilds.$arch ($((SECONDS - start)) s)" $? \
        "$(grep -E 'error:|Error [0-9]|CMake Error' "$log" | head -n 20)"
done

# Each program, both slices in one file, checked as the kernel and dyld will start it.
if [ -f "$out/x86_64/CMakeCache.txt" ] && [ -f "$out/arm64/CMakeCache.txt" ]; then
    mkdir -p "$out/universal"
    names=$(programs_of "$out/arm64" | awk '{print $1}' | sort | tr '\n' ' ')
    [ "$names" = "$(programs_of "$out/x86_64" | awk '{print $1}' | sort | tr '\n' ' ')" ]
    result MacOS.BothArchitecturesHaveTheSamePrograms $? "arm64: $names"
    [[ " $names " == *" kolvar_e2e_tests "* ]] && [[ " $names " == *" serial_tests "* ]]
    result MacOS.TheUnitAndPdTestProgramsAreAmongThem $? "programs: $names"
    while read -r name path; do
        file=$out/universal/$name
        rm -f "$file"
        llvm-lipo-16 -create "$out/x86_64/$path" "$out/arm64/$path" -output "$file" 2>/dev/null &&
            check=$(python3 "$repo/packaging/check-macho.py" --program "$file" 2>&1)
        result "MacOS.ProgramPassesTheMachOChecks: $name" $? \
            "$(grep -v 'OK \]' <<<"${check:-no $path in both trees}")"
        check=
    done < <(programs_of "$out/arm64")
fi
finish
