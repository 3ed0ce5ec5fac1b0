#!/usr/bin/env bash
# The Windows side in one go: cross-builds kolvar~.dll and the Windows tests with mingw-w64,
# runs the tests headless under Wine against pseudo-terminals mapped to COM ports, checks the
# DLL's exports and imports and the CI workflow's Windows test filters (each pattern matches a
# test; what they select passes without the device hub), and ends with the line
# "N passed, M failed, K skipped".
#
#   scripts/run-windows-tests.sh [BUILD_DIR]        (default: <repo>/build-win)
#
# Needs only Debian's archive: missing packages are installed when run as root (otherwise the
# apt-get line is printed). Boost.Thread's sources are fetched once into the download cache
# (cmake/BoostThreadSource.cmake); everything else stays in BUILD_DIR: the Boost.Thread
# library (built once), the Wine prefix, the logs (BUILD_DIR/wine-run).
# kolvar~.dll also runs inside real Pd for Windows (win_pd_tests): Pd 0.55.2 of both float sizes
# and 0.53.1, built from Debian's Pd source by scripts/build-win-pd.sh and cached under
# ${KOLVAR_CACHE:-$HOME/.cache/kolvar}/winpd (copied into BUILD_DIR/winpd for the CI workflow's
# Windows job). KOLVAR_WIN_OTHER_DLL names the library of the other float size: with it, the
# two are laid out as the package lays them out, in the Wine user's Pd folder, and each Pd
# must find its own.
# With KOLVAR_NATIVE_BUILD set it also packs the installed DLLs as a deken package and checks it.
# KOLVAR_WIN_RELEASE_DEK names the release's binary package (packaging/release.sh): the real-Pd
# tests then run once more on its own DLL bytes (kolvar~ and kolvar-reopen~ of this run's float
# size, both float sizes for the installed-package check), unpacked from it.
# KOLVAR_WINE_SLOW=1 also runs the tests that wait out the DLL's 60 s read time-out.
# KOLVAR_PD_FLOATSIZE=64 builds the double-precision DLL (kolvar~.windows-amd64-64.dll) and a
# stand-in pd.dll with a double t_float, and runs only the host's tests (real Pd's and the
# stand-in's): the port and model tests do not depend on Pd's float size.
# KOLVAR_BOOST_THREAD_SOURCE_DIR names other Boost.Thread sources (a folder holding
# libs/thread/src) instead of the cache's.
set -u -o pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build-win}
mkdir -p "$build" && build=$(cd "$build" && pwd)
run=$build/wine-run
started=$(date +%s)

say() { printf '%s\n' "== $*"; }
finish() { # passed failed skipped
    echo
    if [ -s "$run/differences.txt" ]; then
        echo "Wine differences marked (reported as skipped, not passed):"
        sed 's/^/  /' "$run/differences.txt"
    fi
    echo "Windows tests took $(($(date +%s) - started)) s"
    echo "$1 passed, $2 failed, $3 skipped"
    [ "$2" -eq 0 ]
    exit $?
}

# ---- Packages ---------------------------------------------------------------------------
packages=(cmake g++ make dpkg-dev xz-utils zip unzip g++-mingw-w64-x86-64-posix
          gcc-mingw-w64-x86-64-posix
          binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev wine wine64 googletest
          libboost-thread-dev puredata-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    line="apt-get install -y --no-install-recommends ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. As root, run:"
        echo "  apt-get update && $line"
        exit 1
    fi
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if ! { apt-get update -q && $line; } >"$build/apt.log" 2>&1; then
        tail -20 "$build/apt.log"
        echo "apt-get failed (log: $build/apt.log)"
        exit 1
    fi
fi

# ---- Cross build ------------------------------------------------------------------------
mkdir -p "$run"
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
say "configuring and building in $build"
t0=$(date +%s)
# The mingw preset, in BUILD_DIR.
floatsize=${KOLVAR_PD_FLOATSIZE:-32}
configure=(-DKOLVAR_TESTS=ON -DKOLVAR_PD_FLOATSIZE="$floatsize")
[ -z "${KOLVAR_BOOST_THREAD_SOURCE_DIR:-}" ] ||
    configure+=(-DKOLVAR_BOOST_THREAD_SOURCE_DIR="$KOLVAR_BOOST_THREAD_SOURCE_DIR")
targets=()
[ "$floatsize" = 32 ] || targets=(--target kolvar_tilde kolvar_reopen_tilde win_host_tests win_pd_tests)
if ! (cd "$repo" && cmake --preset mingw -B "$build" "${generator[@]}" "${configure[@]}") \
        >"$run/configure.log" 2>&1; then
    tail -30 "$run/configure.log"
    echo "[  FAILED  ] WindowsBuild.Configure (0 ms)"
    finish 0 1 0
fi
if ! cmake --build "$build" -j "$(nproc)" "${targets[@]}" >"$run/build.log" 2>&1; then
    grep -E 'error|Error' "$run/build.log" | head -30
    echo "[  FAILED  ] WindowsBuild.Build (0 ms)"
    finish 0 1 0
fi
warnings=$(grep -c 'warning:' "$run/build.log")
say "built in $(($(date +%s) - t0)) s, $warnings compiler warnings"
[ "$warnings" -eq 0 ] || grep 'warning:' "$run/build.log" | head -20

# The device hub is a native program: the build machine's compiler builds it.
hub=$build/ptyhub
if [ ! -x "$hub" ] || [ "$repo/tests/win/ptyhub/ptyhub.cpp" -nt "$hub" ]; then
    c++ -std=c++17 -O2 -Wall -Wextra -o "$hub" "$repo/tests/win/ptyhub/ptyhub.cpp" -lutil || {
        echo "[  FAILED  ] WindowsBuild.PtyHub (0 ms)"
        finish 0 1 0
    }
fi

# Real Pd for Windows, from the cache (built there once).
say "Pd for Windows"
t0=$(date +%s)
rm -rf "$build/winpd" && mkdir -p "$build/winpd"
winPdAll=
for flavour in trixie:32 trixie:64 bookworm:32; do
    if ! pdBin=$("$repo/scripts/build-win-pd.sh" "${flavour%:*}" "${flavour#*:}" 2>"$run/build-win-pd.log"); then
        cat "$run/build-win-pd.log"
        echo "[  FAILED  ] WindowsBuild.PdForWindows (0 ms)"
        finish 0 1 0
    fi
    name=$(basename "$(dirname "$pdBin")") # Pd-VERSION-FLOATSIZE
    cp -r "$(dirname "$pdBin")" "$build/winpd/$name"
    winPdAll+="${winPdAll:+;}${name#Pd-}=$build/winpd/$name/bin"
done
mkdir -p "$build/winpd/patches" && cp "$repo"/tests/e2e/patches/*.pd "$build/winpd/patches/"
say "Pd for Windows ready in $(($(date +%s) - t0)) s: ${winPdAll//;/ }"
# This run's Pds, its library, and every Pd for the checks across float sizes.
winPds=
for entry in ${winPdAll//;/ }; do
    case "${entry%%=*}" in *-"$floatsize") winPds+="${winPds:+;}$entry" ;; esac
done
export KOLVAR_WIN_PDS=$winPds KOLVAR_WIN_PD_ALL=$winPdAll KOLVAR_WIN_PD_PATCHES=$build/winpd/patches

passed=0 failed=0 skipped=0
: >"$run/differences.txt"
# Counts the gtest-style result lines of a log: one per test, with its time.
count() {
    local p f s
    p=$(grep -cE '^\[       OK \] [^ ]+ \([0-9]+ ms\)$' "$1")
    f=$(grep -cE '^\[  FAILED  \] [^ ]+ \([0-9]+ ms\)$' "$1")
    s=$(grep -cE '^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$' "$1")
    passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
    grep -E '^WINE-DIFFERENCE: ' "$1" | sed 's/^WINE-DIFFERENCE: //' >>"$run/differences.txt"
    [ $((p + f + s)) -gt 0 ]
}

# The CI workflow's Windows job runs each test program with a --gtest_filter of the tests that
# need no device and no hub (a Windows machine has neither). Each pattern must still match a
# test of its program (after a rename, the step would run nothing and pass), and what the
# filter selects must pass here without the hub. One result per program.
checkCiFilters() {
    local workflow=$repo/.github/workflows/ci.yml steps prog filter patterns pattern bad log rc
    steps=$(grep -oE "\./[a-z_]+\.exe --gtest_filter='[^']*'" "$workflow" |
        sed -E "s/^\.\/([a-z_]+)\.exe --gtest_filter='([^']*)'$/\1 \2/")
    if [ -z "$steps" ]; then
        echo "[  FAILED  ] WindowsCiFilter.Found (0 ms): no --gtest_filter in $workflow"
        failed=$((failed + 1))
        return
    fi
    while read -r prog filter; do
        log=$run/ci-filter-$prog.log
        bad=
        # Positive and negative patterns alike: a stale one excludes or selects nothing.
        IFS=: read -ra patterns <<<"${filter//-/:}"
        for pattern in "${patterns[@]}"; do
            [ -n "$pattern" ] || continue
            [ "$(cd "$build/tests/win" && wine "$prog.exe" --gtest_list_tests \
                --gtest_filter="$pattern" 2>&1 | grep -c '^  ')" -gt 0 ] || bad+=" '$pattern'"
        done
        (cd "$build/tests/win" && env -u KOLVAR_PTYHUB timeout 300 wine "$prog.exe" \
            --gtest_color=no --gtest_filter="$filter") 2>&1 | tr -d '\r' >"$log"
        rc=${PIPESTATUS[0]}
        if [ -n "$bad" ]; then
            echo "$workflow: $prog.exe: no test matches$bad"
        elif [ "$rc" -ne 0 ] || ! grep -qE '^\[       OK \] ' "$log"; then
            grep -E '^\[  FAILED  \] [^ ]+ \(|Failure$|error:' "$log" | head -20
            bad=y
            echo "$workflow: $prog.exe: what its filter selects fails without the hub ($log)"
        fi
        if [ -z "$bad" ]; then
            echo "[       OK ] WindowsCiFilter.$prog (0 ms)"
            passed=$((passed + 1))
        else
            echo "[  FAILED  ] WindowsCiFilter.$prog (0 ms)"
            failed=$((failed + 1))
        fi
    done <<<"$steps"
}

# ---- The DLLs as the loader sees them ----------------------------------------------------
dll=$build/host/kolvar~.dll
[ "$floatsize" = 32 ] || dll=$build/host/kolvar~.windows-amd64-$floatsize.dll
reopenDll=$(dirname "$dll")/kolvar-reopen~${dll##*/kolvar~}
def=$repo/cmake/pd.def
[ "$floatsize" = 32 ] || def=$build/pd-import/pd.def # with class_new64
"$repo/scripts/check-dll.sh" "$def" "$dll" "$reopenDll" >"$run/check-dll.log" 2>&1
cat "$run/check-dll.log"
count "$run/check-dll.log" || failed=$((failed + 1))

# ---- Deken packages (with KOLVAR_NATIVE_BUILD) -----------------------------------------
packagedDll=
if [ -n "${KOLVAR_NATIVE_BUILD:-}" ]; then
    say "deken packages"
    rm -rf "$build/deken" "$run/stage"
    # The DLL as installed (stripped), packed and checked as the release packs it.
    if cmake --install "$build" --strip --prefix "$run/stage" >"$run/deken.log" 2>&1 &&
        "$repo/packaging/make-deken.sh" "$run/stage" "$build/deken" >>"$run/deken.log" 2>&1 &&
        "$repo/packaging/check-package.sh" "$build/deken/"*"(Windows-amd64-32).dek" >>"$run/deken.log" 2>&1; then
        echo "[       OK ] Deken.Packages (0 ms)"
        passed=$((passed + 1))
        # The stand-in host runs once more below, on the packaged (stripped) DLL.
        rm -rf "$run/packaged" && mkdir -p "$run/packaged"
        unzip -q -d "$run/packaged" "$build/deken/"*"(Windows-amd64-32).dek" "kolvar~/kolvar~.dll" \
            "kolvar~/kolvar-reopen~.dll"
        packagedDll=$run/packaged/kolvar~/kolvar~.dll
    else
        echo "[  FAILED  ] Deken.Packages (0 ms)"
        failed=$((failed + 1))
    fi
    cat "$run/deken.log"
fi

# ---- Wine -------------------------------------------------------------------------------
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installer, no sound drivers (Pd runs with -nosound).
export WINEDLLOVERRIDES="mscoree,mshtml=;winealsa.drv,winepulse.drv,wineoss.drv=d"
unset DISPLAY WAYLAND_DISPLAY
hubpid=
stopAll() {
    # Wine's server first: with it running, a pty that closes makes it flood its log.
    wineserver -k >/dev/null 2>&1
    wineserver -w >/dev/null 2>&1
    if [ -n "$hubpid" ]; then
        kill "$hubpid" 2>/dev/null
        wait "$hubpid" 2>/dev/null
        hubpid=
    fi
}
trap stopAll EXIT

# A prefix counts as made only once wineboot has finished it: an interrupted one can keep
# system.reg with an empty system32, and every later run would reuse it.
if [ ! -f "$WINEPREFIX/.kolvar-made" ]; then
    for try in 1 2; do
        say "creating the Wine prefix $WINEPREFIX"
        rm -rf "$WINEPREFIX"
        if wineboot -i >"$run/wineboot.log" 2>&1 && wineserver -w &&
            [ -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ]; then
            touch "$WINEPREFIX/.kolvar-made"
            break
        fi
        [ "$try" = 2 ] && cat "$run/wineboot.log"
    done
fi

rm -f "$run/ready" "$run/ports" "$run/tcp-port"
# Port names as in tests/win/support/WinePorts.h.
"$hub" --dir "$run" COM5 COM6 COM12 >"$run/ptyhub.log" 2>&1 &
hubpid=$!
for _ in $(seq 100); do [ -f "$run/ready" ] && break; sleep 0.05; done
if [ ! -f "$run/ready" ]; then
    cat "$run/ptyhub.log"
    echo "[  FAILED  ] WineSetup.DeviceHub (0 ms)"
    finish "$passed" $((failed + 1)) "$skipped"
fi
hubPort=$(cat "$run/tcp-port")
export KOLVAR_PTYHUB=127.0.0.1:$hubPort

# COM ports: mapped in the registry (a hand-made dosdevices link is reset by Wine), taken up
# when Wine's server starts again.
ports=$(cat "$run/ports"; echo "COM7 /dev/null")
while read -r name path; do
    wine reg add 'HKLM\Software\Wine\Ports' /v "$name" /t REG_SZ /d "$path" /f >>"$run/wine-reg.log" 2>&1
done <<<"$ports"
wine reg delete 'HKLM\Software\Wine\Ports' /v COM99 /f >>"$run/wine-reg.log" 2>&1
wineserver -k >/dev/null 2>&1
wineserver -w >/dev/null 2>&1
wineserver -p >/dev/null 2>&1 # stays up between the test programs
wine cmd /c ver >>"$run/wine-reg.log" 2>&1
setupOk=0
while read -r name path; do
    link=$(readlink "$WINEPREFIX/dosdevices/$(echo "$name" | tr '[:upper:]' '[:lower:]')")
    [ "$link" = "$path" ] || { echo "$name is not mapped to $path (link: '$link')"; setupOk=1; }
done <<<"$ports"
if [ $setupOk -ne 0 ]; then
    echo "[  FAILED  ] WineSetup.ComPorts (0 ms)"
    finish "$passed" $((failed + 1)) "$skipped"
fi
say "Wine $(wine --version 2>/dev/null); COM ports: $(paste -sd ' ' <<<"$ports")"

export KOLVAR_WIN_PD_DLL=$dll
# Both float sizes' libraries under the package's names, for the installed-package check.
unset KOLVAR_WIN_PD_PACKAGE
if [ -n "${KOLVAR_WIN_OTHER_DLL:-}" ]; then
    if [ -f "$KOLVAR_WIN_OTHER_DLL" ]; then
        pkg=$run/package/kolvar~
        rm -rf "$run/package" && mkdir -p "$pkg"
        for lib in "$dll" "$KOLVAR_WIN_OTHER_DLL"; do
            for class in "kolvar~" "kolvar-reopen~"; do
                from=$(dirname "$lib")/$class${lib##*/kolvar~}
                case "$(basename "$lib")" in
                *-64.dll) cp "$from" "$pkg/$class.windows-amd64-64.dll" ;;
                *) cp "$from" "$pkg/$class.m_amd64" ;;
                esac
            done
        done
        cp "$build/host/"*.pd "$repo/README.md" "$repo/LICENSE" "$pkg/"
        export KOLVAR_WIN_PD_PACKAGE=$pkg
    else
        echo "KOLVAR_WIN_OTHER_DLL: no file $KOLVAR_WIN_OTHER_DLL"
        failed=$((failed + 1))
    fi
fi

# The release package's own folder kolvar~, for real Pd once more.
releasePkg=
if [ -n "${KOLVAR_WIN_RELEASE_DEK:-}" ]; then
    own=kolvar~.m_amd64
    [ "$floatsize" = 32 ] || own=kolvar~.windows-amd64-$floatsize.dll
    rm -rf "$run/release" && mkdir -p "$run/release"
    if unzip -q -d "$run/release" "$KOLVAR_WIN_RELEASE_DEK" 'kolvar~/*' >"$run/release.log" 2>&1 &&
        [ -f "$run/release/kolvar~/$own" ]; then
        releasePkg=$run/release/kolvar~
        echo "[       OK ] ReleasePackage.Unpacked (0 ms)"
        passed=$((passed + 1))
    else
        cat "$run/release.log"
        echo "no kolvar~/$own in $KOLVAR_WIN_RELEASE_DEK"
        echo "[  FAILED  ] ReleasePackage.Unpacked (0 ms)"
        failed=$((failed + 1))
    fi
fi

runs=(win_serial_tests win_sensor_tests win_host_tests win_pd_tests)
[ "$floatsize" = 32 ] || runs=(win_host_tests win_pd_tests)
[ -n "$packagedDll" ] && runs+=(win_host_tests:packaged)
[ -n "$releasePkg" ] && runs+=(win_pd_tests:release)
for entry in "${runs[@]}"; do
    exe=${entry%%:*}
    log=$run/${entry/:/-}.log
    dllOverride= pdEnv=()
    [ "$entry" = "win_host_tests:packaged" ] && dllOverride=$packagedDll
    # Real Pd on the release's folder: its libraries, and the folder as users install it.
    [ "$entry" = "win_pd_tests:release" ] &&
        pdEnv=(KOLVAR_WIN_PD_DLL="$releasePkg/$own" KOLVAR_WIN_PD_PACKAGE="$releasePkg")
    say "$exe${dllOverride:+ on the packaged $dllOverride}${pdEnv:+ on the release package $releasePkg}"
    t0=$(date +%s)
    # The slow tests wait out the 60 s read time-out, some of them twice, in each Pd.
    limit=600
    [ -n "${KOLVAR_WINE_SLOW:-}" ] && limit=2400
    (cd "$build/tests/win" && env KOLVAR_DLL="$dllOverride" "${pdEnv[@]}" timeout $limit wine "$exe.exe" \
        --gtest_color=no) 2>&1 | tr -d '\r' >"$log"
    rc=${PIPESTATUS[0]}
    grep -E '^\[ *(OK|FAILED|SKIPPED) *\] [^ ]+ \([0-9]+ ms\)$|^WINE-DIFFERENCE|^[a-z_0-9]+: [0-9.]+ [a-z]+$|Failure$|^Expected|^  Actual|^Value of|^Which is|error:' "$log"
    if ! count "$log" || { [ "$rc" -ne 0 ] && ! grep -qE '^\[  FAILED  \] [^ ]+ \([0-9]+ ms\)$' "$log"; }; then
        tail -20 "$log"
        echo "[  FAILED  ] $exe.Ran (0 ms): exit code $rc"
        failed=$((failed + 1))
    fi
    echo "   ($(($(date +%s) - t0)) s)"
done
[ "$floatsize" = 32 ] && checkCiFilters
stopAll

sort -u -o "$run/differences.txt" "$run/differences.txt"
finish "$passed" "$failed" "$skipped"
