#!/bin/sh
# with-listing.sh TTYDIR DEVDIR COMMAND...: runs COMMAND with the serial-port listing's roots
# replaced by a test's own folders, in a mount namespace of its own (root only): TTYDIR over
# /sys/class/tty, DEVDIR over /dev, with the system's /dev/pts and /dev/null inside it so that
# ptys still open. Nothing outside the namespace sees a change.
set -e
tty=$1 dev=$2
shift 2
exec unshare -m --propagation private sh -ec '
tty=$1 dev=$2
shift 2
mount --bind "$tty" /sys/class/tty
mkdir -p "$dev/pts"
touch "$dev/null"
mount --bind /dev/pts "$dev/pts"
mount --bind /dev/null "$dev/null"
mount --rbind "$dev" /dev
exec "$@"' with-listing "$tty" "$dev" "$@"
