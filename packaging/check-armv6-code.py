#!/usr/bin/env python3
"""Checks that a 32-bit ARM ELF file (a library or a program, stripped) holds only code an
ARMv6 CPU runs, the ARM1176 of a Raspberry Pi 1 or Zero, which stops at an instruction it lacks:

  - no Thumb code: no exported function, entry point, init or fini routine or function pointer
    in the file's data (the relocated words, .init_array) is a Thumb address (odd). The ARM1176's Thumb is
    Thumb-1; our builds use ARM state only, so any Thumb, Thumb-2 above all, is a fault;
  - none of the ARMv7 instructions in the ARM-state code: movw/movt, dmb/dsb/isb, sdiv/udiv,
    bfi/bfc/ubfx/sbfx. The code is decoded as ARMv7 would run it (so that those decode at
    all); the words the code loads as data (pc-relative literals) are not instructions.

A stripped file keeps no marks of where code and data lie, so those are the two views of it.
Prints what it finds, one line each, and exits 1 if anything.
  packaging/check-armv6-code.py FILE
"""
import re
import shutil
import struct
import subprocess
import sys

ARMV7_ONLY = re.compile(r"^(movw|movt|dmb|dsb|isb|sdiv|udiv|bfi|bfc|ubfx|sbfx)(\.|\s|$|[a-z]{2}\s)")


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout


class Elf:
    def __init__(self, path):
        self.path = path
        self.data = open(path, "rb").read()
        if self.data[:4] != b"\x7fELF" or self.data[4] != 1 or struct.unpack_from("<H", self.data, 18)[0] != 40:
            raise SystemExit(f"{path}: not a 32-bit ARM ELF file")
        self.entry, = struct.unpack_from("<I", self.data, 24)
        self.kind, = struct.unpack_from("<H", self.data, 16)
        self.sections = {}
        for line in run("readelf", "-W", "-S", path).splitlines():
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", line)
            if m:
                self.sections[m.group(1)] = tuple(int(g, 16) for g in m.group(2, 3, 4))

    def word_at(self, address):
        """The word the file holds at a mapped address, or None."""
        for addr, off, size in self.sections.values():
            if addr and addr <= address < addr + size and off + (address - addr) + 4 <= len(self.data):
                return struct.unpack_from("<I", self.data, off + address - addr)[0]
        return None

    def in_code(self, address):
        return any(addr <= address < addr + size for name, (addr, _, size) in self.sections.items()
                   if name in (".text", ".init", ".fini", ".plt"))


def thumb_addresses(elf):
    """Where a Thumb address shows: (what, address) pairs."""
    found = []
    if elf.kind == 2 or (elf.kind == 3 and elf.entry):  # a program (or a PIE program)
        if elf.entry & 1:
            found.append(("entry point", elf.entry))
    for line in run("readelf", "-W", "-d", elf.path).splitlines():
        m = re.search(r"\((INIT|FINI)\)\s+0x([0-9a-f]+)", line)
        if m and int(m.group(2), 16) & 1:
            found.append((f"the {m.group(1).lower()} routine", int(m.group(2), 16)))
    for line in run("readelf", "-W", "--dyn-syms", elf.path).splitlines():
        f = line.split()
        if len(f) >= 8 and f[3] == "FUNC" and f[6] != "UND" and int(f[1], 16) & 1:
            found.append((f"function {f[7]}", int(f[1], 16)))
    pointers = []
    for line in run("readelf", "-W", "-r", elf.path).splitlines():
        f = line.split()
        if len(f) >= 3 and f[2] in ("R_ARM_RELATIVE", "R_ARM_ABS32"):
            pointers.append(int(f[0], 16))
    if ".init_array" in elf.sections:
        addr, _, size = elf.sections[".init_array"]
        pointers += range(addr, addr + size, 4)
    for at in sorted(set(pointers)):
        word = elf.word_at(at)
        if word is not None and word & 1 and elf.in_code(word & ~1):
            found.append((f"function pointer at {at:#x}", word))
    return found


def armv7_instructions(elf, objdump):
    """ARMv7-only instructions in the ARM-state code: (address, text) pairs."""
    listing = run(objdump, "-d", "--no-show-raw-insn", "--triple=armv7a-linux-gnueabihf", elf.path)
    literals = set()
    lines = []
    for line in listing.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+(\S+)(.*)", line)
        if not m:
            continue
        address, mnemonic, rest = int(m.group(1), 16), m.group(2), m.group(3)
        lines.append((address, mnemonic, rest))
        target = re.search(r"\[pc.*@ 0x([0-9a-f]+)", rest)
        if target:
            t = int(target.group(1), 16)
            literals.update((t, t + 4) if mnemonic.startswith("ldrd") or mnemonic.startswith("vldr") else (t,))
    return [(a, f"{m}{r}".strip()) for a, m, r in lines
            if ARMV7_ONLY.match(m + " ") and a not in literals]


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    objdump = shutil.which("llvm-objdump-16") or shutil.which("llvm-objdump")
    if not objdump:
        raise SystemExit("check-armv6-code: llvm-objdump missing (apt-get install llvm-16)")
    elf = Elf(sys.argv[1])
    bad = 0
    thumb = thumb_addresses(elf)
    for what, address in thumb[:10]:
        print(f"Thumb code: {what} is {address:#x}")
    if len(thumb) > 10:
        print(f"Thumb code: {len(thumb) - 10} more Thumb addresses")
    bad += len(thumb)
    v7 = armv7_instructions(elf, objdump)
    for address, text in v7[:10]:
        print(f"ARMv7 instruction at {address:#x}: {text}")
    if len(v7) > 10:
        print(f"... {len(v7) - 10} more ARMv7 instructions")
    bad += len(v7)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
