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
    for i in $(seq 200); do [ -e /dev/ttyACM0 ] && break; sleep 0.05; done
    ;;
ftdi)
    modprobe xhci-pci && modprobe ftdi_sio
    ;;
esac
status=1
if [ -x /vm/checks ]; then
    GTEST_COLOR=no KOLVAR_VM_RIG=$rig /vm/checks
    status=$?
fi
echo "vm: USB enumeration errors: $(dmesg | grep -c 'error -71')"
echo "vm-result: $status"
poweroff -f
