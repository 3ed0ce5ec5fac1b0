#!/usr/bin/env bash
# kolvar~ against real Linux serial drivers, in a virtual machine: Debian's own kernel under
# QEMU (TCG emulation; KVM only when KOLVAR_VM_KVM=1 and it works), booted from an
# initramfs made here of Debian's packages (the kernel fetched with apt-get download and
# unpacked, never installed; busybox-static; kmod), the built kolvar~ and kolvar-reopen~, the
# simulator, Pd and the in-machine checks (kolvar_vm_checks).
#
#   rig acm:  dummy_hcd + g_serial + cdc-acm in the machine. The simulator drives the
#             gadget's ttyGS0 there; kolvar~ in Pd reads /dev/ttyACM0.
#   rig ftdi: QEMU's usb-serial (an FTDI adapter) on qemu-xhci; ftdi_sio gives /dev/ttyUSB0.
#             The simulator runs here on the host, on a pty that socat joins to the adapter's
#             socket; the checks ask for it over the machine's second serial port.
#
# Usage: tests/vm/run-vm-tests.sh [BUILD_DIR] [RIG...]   (default build-ci, both rigs)
# Ends with "N passed, M failed". Downloads are cached in ~/.cache/kolvar/vm.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "$repo" && realpath -m "${1:-build-ci}")
shift || true
rigs=("$@")
[ ${#rigs[@]} -gt 0 ] || rigs=(acm ftdi)
cache=${KOLVAR_CACHE:-$HOME/.cache/kolvar}/vm
work=$build/vm
limit=${KOLVAR_VM_TIME_LIMIT:-300} # seconds per rig, boot included

passed=0
failed=0
fail() {
    echo "vm: FAILED: $*"
    failed=$((failed + 1))
}
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

"$repo/scripts/deps.sh" vm || {
    fail "packages missing"
    finish
}
for t in kolvar_tilde kolvar_reopen_tilde kolvar-sim kolvar_vm_checks; do
    cmake --build "$build" --target "$t" -j"$(nproc)" >/dev/null || {
        fail "build of $t"
        finish
    }
done
checks=$build/tests/vm/kolvar_vm_checks
sim=$build/tools/kolvar-sim

# ---- The kernel: the version bookworm's linux-image-amd64 points at -------------------------
mkdir -p "$cache" "$work"
kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
if [ -z "$kpkg" ]; then
    apt-get update >/dev/null 2>&1
    kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
fi
kdir=$cache/$kpkg
if [ -n "$kpkg" ] && [ ! -f "$kdir/done" ]; then
    rm -rf "$kdir" && mkdir -p "$kdir"
    (cd "$kdir" && apt-get download "$kpkg" >/dev/null 2>&1 &&
        dpkg-deb -x ./*.deb root && rm -f ./*.deb &&
        depmod -b root "$(ls root/lib/modules)" && touch ./done)
fi
if [ -z "$kpkg" ] || [ ! -f "$kdir/done" ]; then
    fail "could not fetch Debian's kernel package ($kpkg)"
    finish
fi
kver=$(ls "$kdir/root/lib/modules")
vmlinuz=$kdir/root/boot/vmlinuz-$kver

# ---- The initramfs ---------------------------------------------------------------------------
root=$work/root
rm -rf "$root"
mkdir -p "$root"/{usr/bin,usr/sbin,usr/lib,usr/lib64,proc,sys,dev,tmp,etc}
chmod 755 "$root" # opens as non-root fail below a root that is not
for d in bin sbin lib lib64; do ln -s "usr/$d" "$root/$d"; done

# A file at its own path in the machine; the libraries a program loads; both.
copy() {
    cp -L --parents "$1" "$root"/ 2>/dev/null || cp -L "$1" "$root/$1"
}
copy_libs() {
    ldd "$1" 2>/dev/null | grep -oE '/[^ ]+\.so[^ ]*' | sort -u | while read -r lib; do
        [ -e "$root$lib" ] || copy "$lib"
    done
}
copy_elf() {
    copy "$1"
    copy_libs "$1"
}

copy_elf /usr/bin/kmod
for tool in modprobe insmod rmmod depmod; do ln -sf ../bin/kmod "$root/usr/sbin/$tool"; done

mods=(configfs dummy_hcd g_serial usb_f_acm u_serial cdc-acm xhci-pci ftdi_sio)
mkdir -p "$root/usr/lib/modules/$kver"
for m in "${mods[@]}"; do
    modprobe -d "$kdir/root" -S "$kver" --show-depends "$m" | awk '{print $2}'
done | sort -u | while read -r ko; do
    rel=${ko#"$kdir/root"}
    mkdir -p "$root/usr$(dirname "${rel#/usr}")"
    cp "$ko" "$root/usr${rel#/usr}"
done
cp "$kdir/root/lib/modules/$kver"/modules.{order,builtin,builtin.modinfo} "$root/usr/lib/modules/$kver/"
depmod -b "$root" "$kver"

pd=$(readlink -f "$(command -v pd)")
copy_elf "$pd"
[ -e "$root/usr/bin/pd" ] || ln -s "$pd" "$root/usr/bin/pd"
copy_elf "$(readlink -f "$(command -v timeout)")"
# What the checks run and load, at the fixed paths they expect (VmChecks.cpp, guest-init.sh):
# not at the build's own paths, which the machine's tmpfs on /tmp hides for a clone there.
mkdir -p "$root/kolvar/external" "$root/kolvar/patches"
cp "$checks" "$root/kolvar/checks"
copy_libs "$checks"
ext=$(dirname "$(find "$build/host" -name 'kolvar~.pd_linux' | head -n 1)")
for f in "$ext"/*; do
    [ -f "$f" ] && cp "$f" "$root/kolvar/external/" && copy_libs "$f"
done
cp "$repo"/tests/e2e/patches/*.pd "$here"/patches/*.pd "$root/kolvar/patches/"
# Busybox last: its applets only where nothing above put the real program.
cp /bin/busybox "$root/usr/bin/busybox"
for applet in $(busybox --list); do
    [ -e "$root/usr/bin/$applet" ] || [ -e "$root/usr/sbin/$applet" ] ||
        ln -s busybox "$root/usr/bin/$applet"
done
cp "$here/guest-init.sh" "$root/init"
echo "root:x:0:0:root:/:/bin/sh" >"$root/etc/passwd"
echo "127.0.0.1 localhost" >"$root/etc/hosts"
(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null) >"$work/initrd.cpio"
echo "vm: kernel $kver, initramfs $(($(stat -c %s "$work/initrd.cpio") / 1048576)) MiB"

# ---- Booting a rig ----------------------------------------------------------------------------
accel=(-accel "tcg,thread=multi")
[ "${KOLVAR_VM_KVM:-0}" = 1 ] && [ -w /dev/kvm ] && accel=(-accel kvm -cpu host)

# The host's half of rig ftdi: answers the checks' requests on the control socket.
serve_ftdi() {
    local dir=$1 ctl=$2 line bridge='' simpid=''
    local simlog=$dir/sim.log
    exec 3<>"$ctl"
    stop_device() {
        [ -n "$bridge" ] && kill "$bridge" 2>/dev/null && wait "$bridge" 2>/dev/null
        [ -n "$simpid" ] && kill "$simpid" 2>/dev/null && wait "$simpid" 2>/dev/null
        bridge='' simpid=''
    }
    while IFS= read -r line <&3; do
        line=${line%$'\r'}
        case "$line" in
        plug*)
            stop_device
            rm -f "$dir/ftdi" "$simlog"
            socat UNIX-CONNECT:"$dir/usb.sock" PTY,link="$dir/ftdi",rawer 2>>"$dir/socat.log" &
            bridge=$!
            for _ in $(seq 200); do [ -e "$dir/ftdi" ] && break; sleep 0.01; done
            # shellcheck disable=SC2086
            "$sim" --port "$dir/ftdi" ${line#plug} >"$simlog" 2>&1 &
            simpid=$!
            for _ in $(seq 200); do grep -q '^port:' "$simlog" 2>/dev/null && break; sleep 0.01; done
            if grep -q '^port:' "$simlog"; then echo ok >&3; else echo "failed: $(cat "$simlog")" >&3; fi
            ;;
        settings)
            echo "settings $(sed -n 's/^settings: //p' "$simlog" 2>/dev/null | paste -sd,)" >&3
            ;;
        unplug)
            stop_device
            echo "ok $(sed -n 's/^sent [0-9]* readings, dropped //p' "$simlog" 2>/dev/null | tail -n 1)" >&3
            ;;
        esac
    done
    stop_device
}

run_rig() {
    local name=$1
    local dir=$work/$name log=$work/$name.log
    rm -rf "$dir" && mkdir -p "$dir"
    local args=(-machine q35 "${accel[@]}" -smp 2 -m 1024 -nographic -no-reboot -nic none
        -kernel "$vmlinuz" -initrd "$work/initrd.cpio"
        -append "console=ttyS0 quiet loglevel=3 panic=-1 kolvar_rig=$name")
    local server=''
    if [ "$name" = ftdi ]; then
        args+=(-device qemu-xhci
            -chardev "socket,id=c0,path=$dir/usb.sock,server=on,wait=off"
            -device "usb-serial,chardev=c0"
            -chardev "socket,id=ctl,path=$dir/ctl.sock,server=on,wait=off"
            -serial mon:stdio -serial chardev:ctl)
    fi
    local start=$SECONDS
    timeout -k 5 "$limit" qemu-system-x86_64 "${args[@]}" </dev/null >"$log" 2>&1 &
    local qemu=$!
    if [ "$name" = ftdi ]; then
        for _ in $(seq 500); do [ -S "$dir/ctl.sock" ] && break; sleep 0.01; done
        socat UNIX-CONNECT:"$dir/ctl.sock" PTY,link="$dir/ctl",rawer 2>>"$dir/socat.log" &
        server=$!
        for _ in $(seq 200); do [ -e "$dir/ctl" ] && break; sleep 0.01; done
        serve_ftdi "$dir" "$dir/ctl" &
        local servePid=$!
    fi
    wait "$qemu"
    local status=$?
    if [ -n "$server" ]; then
        kill "$servePid" "$server" 2>/dev/null
        wait "$servePid" "$server" 2>/dev/null
    fi
    tr -d '\r' <"$log" | grep -vE '^\[ *[0-9]+\.[0-9]+\]' >"$log.txt"
    cat "$log.txt"
    local ok bad
    ok=$(grep -cE '^\[       OK \] ' "$log.txt")
    bad=$(grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log.txt")
    passed=$((passed + ok))
    failed=$((failed + bad))
    echo "vm: rig $name: $ok passed, $bad failed in $((SECONDS - start)) s"
    if ! grep -q '^vm-result: ' "$log.txt"; then
        fail "rig $name did not finish (qemu status $status, limit $limit s); log $log"
    elif [ "$ok" -eq 0 ] && [ "$bad" -eq 0 ]; then
        fail "rig $name ran no check; log $log"
    elif [ "$bad" -eq 0 ] && ! grep -q '^vm-result: 0$' "$log.txt"; then
        fail "rig $name: the checks ended with $(grep '^vm-result: ' "$log.txt")"
    fi
}

for r in "${rigs[@]}"; do run_rig "$r"; done
finish
