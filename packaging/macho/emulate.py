"""Runs a Mach-O bundle's code in a CPU emulator (unicorn), the way Pd loads an external on a
Mac: the segments mapped at a slide, rebased and bound as dyld does (lazy binds through the
bundle's own stub helpers and a stand-in dyld_stub_binder), the static initializers run, then
the setup routine. Functions of Pd and of libSystem are played by stand-ins written here,
which read their arguments where the platform's calling convention puts them."""

import struct
import sys
from collections import namedtuple

try:
    import unicorn
except ImportError:
    # Debian's python3-unicorn lives in Debian's Python path, which a python3 from elsewhere
    # (pyenv, a venv) does not search.
    sys.path.append("/usr/lib/python3/dist-packages")
    import unicorn
from unicorn import arm64_const as A64
from unicorn import x86_const as X86

from .image import CPU_ARM64, FormatError

BASE = 0x1_0000_0000  # the slide: above 4 GiB, as on a Mac, so 32-bit truncation shows
STUBS = 0x2_0000_0000
STUB_SIZE = 16
HEAP = 0x3_0000_0000
HEAP_SIZE = 16 << 20
STACK = 0x4_0000_0000
STACK_SIZE = 1 << 20
STACK_FILL = 0x5A  # what stack memory holds before the code writes it: never a valid A_NULL
MAX_INSTRUCTIONS = 5_000_000
PAGE = 0x1000  # the emulator's page; arm64 segments are 16 KiB-aligned, which is a multiple

Call = namedtuple("Call", "name args")


class EmulationError(Exception):
    pass


def _round_up(n, to=PAGE):
    return (n + to - 1) // to * to


class Abi:
    """Where arguments and results live: the SysV x86-64 convention, or Apple's arm64 one,
    which passes every variadic argument on the stack, in 8-byte slots."""

    def __init__(self, cputype):
        self.arm = cputype == CPU_ARM64
        if self.arm:
            self.int_regs = [getattr(A64, "UC_ARM64_REG_X%d" % i) for i in range(8)]
            self.fp_regs = [getattr(A64, "UC_ARM64_REG_D%d" % i) for i in range(8)]
            self.sp, self.pc, self.ret = A64.UC_ARM64_REG_SP, A64.UC_ARM64_REG_PC, self.int_regs[0]
        else:
            self.int_regs = [X86.UC_X86_REG_RDI, X86.UC_X86_REG_RSI, X86.UC_X86_REG_RDX,
                             X86.UC_X86_REG_RCX, X86.UC_X86_REG_R8, X86.UC_X86_REG_R9]
            self.fp_regs = [getattr(X86, "UC_X86_REG_XMM%d" % i) for i in range(8)]
            self.sp, self.pc, self.ret = X86.UC_X86_REG_RSP, X86.UC_X86_REG_RIP, X86.UC_X86_REG_RAX

    def new_uc(self):
        if self.arm:
            uc = unicorn.Uc(unicorn.UC_ARCH_ARM64, unicorn.UC_MODE_ARM)
            uc.ctl_set_cpu_model(A64.UC_CPU_ARM64_MAX)  # the Apple M1's atomics and more
        else:
            uc = unicorn.Uc(unicorn.UC_ARCH_X86, unicorn.UC_MODE_64)
        return uc

    def stack_args(self, uc):
        """Address of the first argument passed on the stack, at a function's entry."""
        return uc.reg_read(self.sp) + (0 if self.arm else 8)

    def enter(self, uc, fn, args, ret_addr, sp):
        for reg, value in zip(self.int_regs, args):
            uc.reg_write(reg, value)
        if self.arm:
            uc.reg_write(A64.UC_ARM64_REG_LR, ret_addr)
        else:
            sp -= 8
            uc.mem_write(sp, struct.pack("<Q", ret_addr))
        uc.reg_write(self.sp, sp)
        return fn

    def leave(self, uc, value):
        """Returns from a stand-in to its caller with VALUE as the result."""
        uc.reg_write(self.ret, value & 0xFFFFFFFFFFFFFFFF)
        if self.arm:
            uc.reg_write(self.pc, uc.reg_read(A64.UC_ARM64_REG_LR))
        else:
            sp = uc.reg_read(self.sp)
            uc.reg_write(self.pc, struct.unpack("<Q", uc.mem_read(sp, 8))[0])
            uc.reg_write(self.sp, sp + 8)

    def trap(self):
        return b"\x00\x00\x20\xd4" if self.arm else b"\xcc" * 4  # brk #0 / int3


class Args:
    """A stand-in's view of its call: the fixed integer arguments, then the variadic ones
    (integers and doubles) in order, each where the ABI puts it."""

    def __init__(self, machine, fixed_ints, fixed_doubles=0):
        self.m, self.uc, self.abi = machine, machine.uc, machine.abi
        self.gp, self.fp = fixed_ints, fixed_doubles
        self.stack = self.abi.stack_args(self.uc)
        if not self.abi.arm:
            self.stack += 8 * max(0, fixed_ints - len(self.abi.int_regs))

    def fixed(self, i):
        return self.uc.reg_read(self.abi.int_regs[i])

    def _slot(self):
        value = self.m.read_u64(self.stack)
        self.stack += 8
        return value

    def next_int(self):
        if not self.abi.arm and self.gp < len(self.abi.int_regs):
            self.gp += 1
            return self.uc.reg_read(self.abi.int_regs[self.gp - 1])
        return self._slot()

    def next_double(self):
        if not self.abi.arm and self.fp < len(self.abi.fp_regs):
            self.fp += 1
            raw = self.uc.reg_read(self.abi.fp_regs[self.fp - 1]) & 0xFFFFFFFFFFFFFFFF
        else:
            raw = self._slot()
        return struct.unpack("<d", struct.pack("<Q", raw))[0]


REDIRECTED = object()  # a stand-in's result when it has set the program counter itself


class Machine:
    """One slice loaded into the emulator. HANDLERS maps an imported name to a stand-in,
    called with the machine; DATA maps the names of imported data to a function that makes
    the object and gives its address."""

    def __init__(self, image, handlers, data):
        self.image, self.handlers, self.data = image, handlers, data
        self.abi = Abi(image.cputype)
        self.uc = self.abi.new_uc()
        self.stubs, self.stub_at, self.objects = [], {}, {}
        self.heap_next = HEAP
        self.failure, self.finished, self.continuations = None, False, []
        self.called = []  # the imports called, in order
        self._symbols = None
        self.uc.mem_map(STUBS, 0x10000)
        self.uc.mem_write(STUBS, self.abi.trap() * (0x10000 // 4))
        self.uc.mem_map(HEAP, HEAP_SIZE)
        self.uc.mem_map(STACK, STACK_SIZE)
        self.exit = self.stub("<return to the loader>")
        self.cont = self.stub("<return to a stand-in>")
        self._map_segments()
        self._rebase()
        self._bind()
        self._protect()
        self.uc.hook_add(unicorn.UC_HOOK_CODE, self._on_stub, begin=STUBS, end=STUBS + 0xFFFF)
        self.uc.hook_add(unicorn.UC_HOOK_MEM_READ, self._on_stub_read, begin=STUBS,
                         end=STUBS + 0xFFFF)
        self.uc.hook_add(unicorn.UC_HOOK_MEM_INVALID, self._on_bad_access)

    # ---- loading, as dyld does ------------------------------------------------------------
    def _map_segments(self):
        for seg in self.image.segments:
            if not seg.vmsize:
                continue
            if seg.vmaddr % PAGE:
                raise EmulationError("segment %s at 0x%x is not page-aligned"
                                     % (seg.name, seg.vmaddr))
            self.uc.mem_map(BASE + seg.vmaddr, _round_up(seg.vmsize))
            self.uc.mem_write(BASE + seg.vmaddr,
                              self.image.data[seg.fileoff:seg.fileoff + seg.filesize])

    def _seg_addr(self, seg, offset):
        if not 0 <= seg < len(self.image.segments):
            raise EmulationError("fix-up in segment %d, which does not exist" % seg)
        s = self.image.segments[seg]
        if not 0 <= offset <= s.vmsize - 8:
            raise EmulationError("fix-up at offset 0x%x outside %s" % (offset, s.name))
        return BASE + s.vmaddr + offset

    def _rebase(self):
        for seg, off in self.image.rebases():
            addr = self._seg_addr(seg, off)
            self.write_u64(addr, self.read_u64(addr) + BASE)

    def _bind(self):
        for table in ("bind", "weak"):
            for b in self.image.binds(table):
                self.write_u64(self._seg_addr(b.seg, b.offset), self.resolve(b.name) + b.addend)

    def _protect(self):
        """Each segment gets its own protection, as the kernel gives it (__DATA_CONST is
        read-only once bound)."""
        for seg in self.image.segments:
            if seg.vmsize:
                self.uc.mem_protect(BASE + seg.vmaddr, _round_up(seg.vmsize), seg.initprot & 7)

    def resolve(self, name):
        """The address an import binds to: a data object, or the stand-in's code."""
        if name in self.data:
            if name not in self.objects:
                self.objects[name] = self.data[name](self)
            return self.objects[name]
        return self.stub(name)

    def stub(self, name):
        if name not in self.stub_at:
            if len(self.stubs) >= 0x10000 // STUB_SIZE:
                raise EmulationError("too many imports")
            self.stub_at[name] = STUBS + STUB_SIZE * len(self.stubs)
            self.stubs.append(name)
        return self.stub_at[name]

    # ---- memory ---------------------------------------------------------------------------
    def read_u64(self, addr):
        return struct.unpack("<Q", self.uc.mem_read(addr, 8))[0]

    def write_u64(self, addr, value):
        self.uc.mem_write(addr, struct.pack("<Q", value & 0xFFFFFFFFFFFFFFFF))

    def read_string(self, addr, limit=4096):
        out = bytearray()
        while len(out) < limit:
            chunk = bytes(self.uc.mem_read(addr + len(out), 64))
            if b"\0" in chunk:
                return (out + chunk[:chunk.index(b"\0")]).decode("utf-8", "replace")
            out += chunk
        raise EmulationError("string at 0x%x has no end" % addr)

    def alloc(self, size, align=16):
        addr = _round_up(self.heap_next, align)
        if addr + size > HEAP + HEAP_SIZE:
            raise EmulationError("the stand-ins' heap is full")
        self.heap_next = addr + max(size, 1)
        return addr

    def put_string(self, text):
        raw = text.encode() + b"\0"
        addr = self.alloc(len(raw))
        self.uc.mem_write(addr, raw)
        return addr

    # ---- running --------------------------------------------------------------------------
    def run(self, fn, args=()):
        """Calls the guest function FN with integer ARGS on a fresh stack; its result."""
        self.uc.mem_write(STACK, bytes([STACK_FILL]) * STACK_SIZE)
        sp = STACK + STACK_SIZE - 0x100
        self.finished = False
        start = self.abi.enter(self.uc, fn, args, self.exit, sp)
        try:
            self.uc.emu_start(start, 0, count=MAX_INSTRUCTIONS)
        except unicorn.UcError as e:
            if not self.failure:
                self.failure = "%s at %s" % (e, self.where())
        if self.failure:
            raise EmulationError(self.failure)
        if not self.finished:
            raise EmulationError("did not return within %d instructions (at %s)"
                                 % (MAX_INSTRUCTIONS, self.where()))
        return self.uc.reg_read(self.abi.ret)

    def fail(self, text):
        if not self.failure:
            self.failure = text
        self.uc.emu_stop()

    def where(self):
        """The program counter, named by the nearest symbol before it."""
        pc = self.uc.reg_read(self.abi.pc)
        if pc >= STUBS and pc < STUBS + 0x10000:
            return "the stand-in for %s" % self.stubs[(pc - STUBS) // STUB_SIZE]
        if self._symbols is None:
            self._symbols = sorted((s.value, s.name) for s in self.image.symbols()
                                   if s.type & 0x0E == 0x0E)
        best = None
        for value, name in self._symbols:
            if value > pc - BASE:
                break
            best = (value, name)
        if best:
            return "0x%x (%s+0x%x)" % (pc - BASE, best[1], pc - BASE - best[0])
        return "0x%x" % pc

    def _on_stub(self, uc, address, size, _):
        name = self.stubs[(address - STUBS) // STUB_SIZE]
        if address == self.exit:
            self.finished = True
            uc.emu_stop()
            return
        if address == self.cont:
            self._resume()
            return
        self.called.append(name)
        handler = self.handlers.get(name)
        if handler is None:
            self.fail("called %s, which has no stand-in here" % name)
            return
        try:
            result = handler(self)
        except (EmulationError, FormatError, unicorn.UcError) as e:
            self.fail("%s: %s" % (name, e))
            return
        if result is not REDIRECTED:
            self.abi.leave(uc, result or 0)

    def _on_stub_read(self, uc, access, address, size, value, _):
        self.fail("read %s as data: it has only a function stand-in"
                  % self.stubs[(address - STUBS) // STUB_SIZE])

    def _on_bad_access(self, uc, access, address, size, value, _):
        kinds = {unicorn.UC_MEM_READ_UNMAPPED: "read of",
                 unicorn.UC_MEM_WRITE_UNMAPPED: "write to",
                 unicorn.UC_MEM_FETCH_UNMAPPED: "jump to",
                 unicorn.UC_MEM_WRITE_PROT: "write to read-only",
                 unicorn.UC_MEM_FETCH_PROT: "jump to non-executable"}
        kind = kinds.get(access, "bad access to")
        self.fail("%s address 0x%x at %s" % (kind, address, self.where()))
        return False

    def call_guest(self, fn, args, then):
        """From a stand-in: calls guest code FN, then returns THEN(its result) to the
        stand-in's caller (pthread_once, ...)."""
        sp = self.uc.reg_read(self.abi.sp)
        lr = self.uc.reg_read(A64.UC_ARM64_REG_LR) if self.abi.arm else None
        self.continuations.append((sp, lr, then))
        # Below the caller's frame, 16-byte aligned as at any call.
        self.uc.reg_write(self.abi.pc, self.abi.enter(self.uc, fn, args, self.cont,
                                                      (sp - 0x80) & ~0xF))
        return REDIRECTED

    def _resume(self):
        sp, lr, then = self.continuations.pop()
        result = self.uc.reg_read(self.abi.ret)
        self.uc.reg_write(self.abi.sp, sp)
        if lr is not None:
            self.uc.reg_write(A64.UC_ARM64_REG_LR, lr)
        self.abi.leave(self.uc, then(result))

    def stub_binder(self):
        """dyld_stub_binder: the stub helper has pushed the lazy bind's offset (and the
        image's cache word); bind the lazy pointer and go on to the function."""
        sp = self.uc.reg_read(self.abi.sp)
        if self.abi.arm:  # stp x16 (offset), x17 (&__dyld_private), [sp, #-16]!
            entry = self.read_u64(sp) & 0xFFFFFFFF
        else:  # push imm32 (offset); push r11 (&__dyld_private)
            entry = self.read_u64(sp + 8) & 0xFFFFFFFF
        b = self.image.lazy_bind_at(entry)
        if b is None:
            raise EmulationError("no lazy bind at offset %d" % entry)
        target = self.resolve(b.name) + b.addend
        self.write_u64(self._seg_addr(b.seg, b.offset), target)
        self.uc.reg_write(self.abi.sp, sp + 16)
        self.uc.reg_write(self.abi.pc, target)
        return REDIRECTED
