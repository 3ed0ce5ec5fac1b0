#!/bin/sh
# PID 1 of the test machine: mounts what the tests need, loads the rig's drivers, runs the
# checks and powers off. Everything it prints goes to the first serial port, which the host
# reads; the line "vm-result: <status>" ends a run.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts -o ptmxmode=0666,mode=0620 devpts /dev/pts
mount -t tmpfs tmp /tmp
mount -t tmpfs shm /dev/shm
ip link set lo up
# The port nodes are made by devtmpfs; nothing else in user space has to react to hot-plugs.
[ -e /proc/sys/kernel/hotplug ] && echo > /proc/sys/kernel/hotplug

rig=$(sed -n 's/.*kolvar_rig=\([a-z0-9]*\).*/\1/p' /proc/cmdline)
echo "vm: rig $rig, kernel $(uname -r), $(nproc) cpus"
case "$rig" in
acm)
    modprobe configfs
    modprobe dummy_hcd && modprobe g_serial && modprobe cdc-acm
    for _ in $(seq 200); do [ -e /dev/ttyACM0 ] && break; sleep 0.05; done
    ;;
ftdi)
    modprobe xhci-pci && modprobe ftdi_sio
    ;;
*)
    echo "vm: no such rig: '$rig'"
    ;;
esac
# The host puts the checks here, outside /tmp (mounted over above); they say themselves which
# of the files they load is missing.
checks=/kolvar/checks
status=1
command -v pd >/dev/null || echo "vm: no pd in the machine"
if [ ! -x "$checks" ]; then
    echo "vm: no checks to run at $checks"
else
    GTEST_COLOR=no KOLVAR_VM_RIG=$rig "$checks"
    status=$?
    if [ "$status" -eq 126 ] || [ "$status" -eq 127 ]; then
        echo "vm: could not start $checks (status $status)"
    elif [ "$status" -gt 128 ]; then
        echo "vm: $checks ended by signal $((status - 128))"
    fi
fi
echo "vm: USB enumeration errors: $(dmesg | grep -c 'error -71')"
echo "vm-result: $status"
poweroff -f
