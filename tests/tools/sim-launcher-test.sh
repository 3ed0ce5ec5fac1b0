#!/usr/bin/env bash
# The simulator's launcher, kolvar~/sim/kolvar-sim, laid out as the package installs it.
#   sim-launcher-test.sh LAUNCHER choices           the folder it picks for each system and CPU
#                                                   (uname and getconf faked on the PATH), and
#                                                   its error where there is no simulator
#   sim-launcher-test.sh LAUNCHER native PROGRAM    this machine's real simulator, through it
# Exits non-zero, naming each case that failed.
set -uo pipefail
launcher=$1 group=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A package folder kolvar~/sim with the launcher and, in each FOLDER, a stand-in program that
# prints its folder and its arguments, one a line.
stand_ins() {
    local sim=$work/kolvar~/sim f
    mkdir -p "$sim"
    cp "$launcher" "$sim/kolvar-sim"
    for f in "$@"; do
        mkdir -p "$sim/$f"
        printf '#!/bin/sh\necho "%s"\nfor a in "$@"; do echo "[$a]"; done\n' "$f" >"$sim/$f/kolvar-sim"
        chmod +x "$sim/$f/kolvar-sim"
    done
}

# uname -s, uname -m and getconf LONG_BIT as a machine would answer (an empty width: no
# getconf there).
fake_machine() {
    local bin=$work/bin
    rm -rf "$bin" && mkdir -p "$bin"
    printf '#!/bin/sh\ncase "$1" in -s) echo "%s" ;; -m) echo "%s" ;; *) exit 1 ;; esac\n' \
        "$1" "$2" >"$bin/uname"
    if [ -n "$3" ]; then
        printf '#!/bin/sh\n[ "$1" = LONG_BIT ] && echo %s\n' "$3" >"$bin/getconf"
    else
        printf '#!/bin/sh\nexit 1\n' >"$bin/getconf"
    fi
    chmod +x "$bin/uname" "$bin/getconf"
}

# Runs the launcher on the faked machine; sets out, err and status.
run_on() {
    fake_machine "$1" "$2" "$3"
    shift 3
    out=$(PATH="$work/bin:$PATH" sh "$work/kolvar~/sim/kolvar-sim" "$@" 2>"$work/err")
    status=$?
    err=$(cat "$work/err")
}

choices() {
    stand_ins linux-amd64 linux-arm64 linux-arm macos
    local row system machine bits want
    # uname -s, uname -m, getconf LONG_BIT, the folder.
    while read -r system machine bits want; do
        [ "$bits" = - ] && bits=
        row="$system $machine ${bits:-(no getconf)}"
        run_on "$system" "$machine" "$bits" --link "/tmp/a b" --freq 1000
        [ "$status" -eq 0 ] && [ "$out" = "$want
[--link]
[/tmp/a b]
[--freq]
[1000]" ] || fail "$row: wanted $want with the arguments as given; got status $status: $out $err"
    done <<'EOF'
Linux x86_64 64 linux-amd64
Linux x86_64 - linux-amd64
Linux aarch64 64 linux-arm64
Linux arm64 64 linux-arm64
Linux aarch64 32 linux-arm
Linux armv8l 32 linux-arm
Linux armv7l 32 linux-arm
Linux armv7l - linux-arm
Linux armv6l 32 linux-arm
Linux armhf 32 linux-arm
Darwin arm64 64 macos
Darwin x86_64 64 macos
EOF

    # Where there is none: one line that says so, on stderr, and a failure.
    while read -r system machine bits words; do
        [ "$bits" = - ] && bits=
        row="$system $machine ${bits:-(no getconf)}"
        run_on "$system" "$machine" "$bits" --help
        [ "$status" -ne 0 ] && [ -z "$out" ] && [ "$(wc -l <<<"$err")" -eq 1 ] &&
            grep -qF "kolvar-sim: $words" <<<"$err" ||
            fail "$row: wanted an error with '$words'; got status $status: $out $err"
    done <<'EOF'
MINGW64_NT-10.0-19045 x86_64 - there is no simulator for Windows: it needs a POSIX system
MSYS_NT-10.0-19045 x86_64 - there is no simulator for Windows
CYGWIN_NT-10.0-19045 x86_64 64 there is no simulator for Windows
Windows_NT x86_64 - there is no simulator for Windows
Linux riscv64 64 there is no simulator for this machine (Linux riscv64, 64-bit programs); the package has one for Linux on x86-64, arm64 and 32-bit ARM, and for macOS.
Linux x86_64 32 there is no simulator for this machine (Linux x86_64, 32-bit programs)
Linux i686 - there is no simulator for this machine (Linux i686)
FreeBSD amd64 64 there is no simulator for this machine (FreeBSD amd64, 64-bit programs)
EOF

    # A folder the package lacks, and a program whose mode the unzip lost.
    rm -rf "$work/kolvar~" && stand_ins linux-amd64
    run_on Linux aarch64 64
    [ "$status" -ne 0 ] && grep -qF "linux-arm64/kolvar-sim is missing" <<<"$err" ||
        fail "a missing folder: status $status: $err"
    chmod a-x "$work/kolvar~/sim/linux-amd64/kolvar-sim"
    run_on Linux x86_64 64
    [ "$status" -ne 0 ] && grep -qF "is not executable (the unzip lost its mode): chmod +x" <<<"$err" ||
        fail "a program that is not executable: status $status: $err"
}

# The real simulator of this machine, from the folder the launcher picks: it makes its
# pseudo-terminal and the link, and stops after --duration.
native() {
    local program=$1 folder
    case "$(uname -s)-$(uname -m)" in
    Linux-x86_64) folder=linux-amd64 ;;
    Linux-aarch64) folder=linux-arm64 ;;
    Linux-arm*) folder=linux-arm ;;
    Darwin-*) folder=macos ;;
    *) echo "no simulator folder for $(uname -sm)"; exit 1 ;;
    esac
    mkdir -p "$work/kolvar~/sim/$folder"
    cp "$launcher" "$work/kolvar~/sim/kolvar-sim"
    cp "$program" "$work/kolvar~/sim/$folder/kolvar-sim"
    out=$("$work/kolvar~/sim/kolvar-sim" --link "$work/sensor" --duration 0.3 2>&1)
    status=$?
    [ "$status" -eq 0 ] && [ "$(head -n 1 <<<"$out")" = "port: $work/sensor" ] ||
        fail "natively ($folder): status $status: $out"
    [ ! -e "$work/sensor" ] || fail "natively: the link stayed after the simulator stopped"
}

case "$group" in
choices) choices ;;
native) native "$3" ;;
*) echo "unknown group $group"; exit 2 ;;
esac
[ "$failures" -eq 0 ] && echo "OK: $group"
[ "$failures" -eq 0 ]
