#!/bin/sh
# kolvar-sim: starts the device simulator built for this machine, from the folder beside
# this script (linux-amd64, linux-arm64, linux-arm, macos), with the arguments given. One
# command for the help patches on every machine that has a simulator:
#   ~/.local/lib/pd/extra/kolvar~/sim/kolvar-sim --link /tmp/kolvar-sensor
# Installed as kolvar~/sim/kolvar-sim; POSIX sh only, so that it runs wherever Pd does.

here=$(cd "$(dirname "$0")" && pwd) || exit 1

fail() {
    echo "kolvar-sim: $*" >&2
    exit 1
}

# The folder for this system and CPU; empty where there is no simulator.
pick() {
    case $1 in
    Darwin) echo macos ;; # one program for Intel and Apple silicon
    Linux)
        case $2 in
        x86_64 | amd64) [ "$3" = 32 ] || echo linux-amd64 ;;
        # A 64-bit kernel under a 32-bit system (32-bit Raspberry Pi OS on a Pi 4 or 5)
        # runs only the system's own 32-bit programs.
        aarch64 | arm64) if [ "$3" = 32 ]; then echo linux-arm; else echo linux-arm64; fi ;;
        armv6l | armv7l | armv8l | armhf) echo linux-arm ;;
        esac
        ;;
    esac
}

system=$(uname -s) || exit 1
machine=$(uname -m) || exit 1
case $system in
MINGW* | MSYS* | CYGWIN* | Windows*)
    fail "there is no simulator for Windows: it needs a POSIX system such as Linux or" \
        "macOS (it makes a pseudo-terminal). On Windows, try kolvar~ with a real sensor."
    ;;
esac
# The width of the system's own programs, which a 64-bit kernel may not share.
bits=$(getconf LONG_BIT 2>/dev/null)
folder=$(pick "$system" "$machine" "$bits")
this="$system $machine"
[ -z "$bits" ] || this="$this, $bits-bit programs"
[ -n "$folder" ] ||
    fail "there is no simulator for this machine ($this); the package has one for Linux" \
        "on x86-64, arm64 and 32-bit ARM, and for macOS."
program=$here/$folder/kolvar-sim
[ -f "$program" ] || fail "$program is missing (this machine's is $folder/kolvar-sim)"
[ -x "$program" ] ||
    fail "$program is not executable (the unzip lost its mode): chmod +x \"$program\""
exec "$program" "$@"
