"""Reads a Mach-O file as dyld would: the slices of a universal file, and per slice its load
commands, segments, symbols and the dyld information (rebases, binds, exports)."""

import struct
from collections import namedtuple

CPU_X86_64 = 0x01000007
CPU_ARM64 = 0x0100000C
ARCH_NAMES = {CPU_X86_64: "x86_64", CPU_ARM64: "arm64"}
MH_MAGIC_64 = 0xFEEDFACF
MH_EXECUTE = 2
MH_BUNDLE = 8
FILE_TYPES = {1: "MH_OBJECT", MH_EXECUTE: "MH_EXECUTE", 6: "MH_DYLIB", MH_BUNDLE: "MH_BUNDLE"}

LC_SEGMENT_64 = 0x19
LC_SYMTAB = 0x2
LC_DYSYMTAB = 0xB
LC_LOAD_DYLIB = 0xC
LC_ID_DYLIB = 0xD
LC_LOAD_DYLINKER = 0xE
LC_CODE_SIGNATURE = 0x1D
LC_LAZY_LOAD_DYLIB = 0x20
LC_DYLD_INFO = 0x22
LC_VERSION_MIN_MACOSX = 0x24
LC_FUNCTION_STARTS = 0x26
LC_BUILD_VERSION = 0x32
LC_LOAD_WEAK_DYLIB = 0x80000018
LC_RPATH = 0x8000001C
LC_REEXPORT_DYLIB = 0x8000001F
LC_DYLD_INFO_ONLY = 0x80000022
LC_LOAD_UPWARD_DYLIB = 0x80000023
LC_MAIN = 0x80000028
LC_DYLD_EXPORTS_TRIE = 0x80000033
LC_DYLD_CHAINED_FIXUPS = 0x80000034
DYLIB_COMMANDS = (LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LAZY_LOAD_DYLIB,
                  LC_LOAD_UPWARD_DYLIB)
PLATFORM_MACOS = 1

# Library ordinals of a bind: 1.. the LC_*_DYLIB commands in order; these special ones.
ORDINAL_SELF = 0
ORDINAL_MAIN_EXECUTABLE = -1
ORDINAL_FLAT_LOOKUP = -2
ORDINAL_WEAK_LOOKUP = -3
BIND_WEAK_IMPORT = 0x1
BIND_TYPE_POINTER = 1

Segment = namedtuple("Segment", "name vmaddr vmsize fileoff filesize maxprot initprot flags "
                                "sections")
Section = namedtuple("Section", "segname name addr size offset flags")
Symbol = namedtuple("Symbol", "name type sect desc value")
# seg: segment index; offset: within the segment; entry: where the entry's opcodes start
# (what a stub helper hands dyld_stub_binder for a lazy bind).
Bind = namedtuple("Bind", "seg offset name ordinal flags addend type entry")
Export = namedtuple("Export", "name flags address")


class FormatError(Exception):
    pass


def version_text(v):
    """X.Y.Z from the nibbles xxxx.yy.zz of a Mach-O version number."""
    return "%d.%d.%d" % (v >> 16, (v >> 8) & 0xFF, v & 0xFF)


def slices(data):
    """(cputype, bytes) of each architecture in a universal file, or the one of a thin file."""
    magic = struct.unpack_from(">I", data, 0)[0]
    if magic in (0xCAFEBABE, 0xCAFEBABF):
        wide = magic == 0xCAFEBABF
        count = struct.unpack_from(">I", data, 4)[0]
        out = []
        for i in range(count):
            if wide:
                cpu, _, off, size, _, _ = struct.unpack_from(">IIQQII", data, 8 + 32 * i)
            else:
                cpu, _, off, size, _ = struct.unpack_from(">IIIII", data, 8 + 20 * i)
            if off + size > len(data):
                raise FormatError("slice %d runs past the end of the file" % i)
            out.append((cpu, data[off:off + size]))
        return out
    if struct.unpack_from("<I", data, 0)[0] == MH_MAGIC_64:
        return [(struct.unpack_from("<I", data, 4)[0], data)]
    raise FormatError("not a Mach-O file (magic 0x%08x)" % magic)


def uleb(data, pos):
    value = shift = 0
    while True:
        if pos >= len(data):
            raise FormatError("LEB128 number runs past its table")
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def sleb(data, pos):
    value, end = uleb(data, pos)
    bits = 7 * (end - pos)
    if value & (1 << (bits - 1)):
        value -= 1 << bits
    return value, end


def cstring(data, pos):
    end = data.index(b"\0", pos)
    return data[pos:end].decode("utf-8", "replace"), end + 1


class Image:
    """One thin Mach-O (a slice): parsed load commands and dyld information."""

    def __init__(self, data):
        self.data = data
        magic, self.cputype, _, self.filetype, ncmds, _, self.flags, _ = \
            struct.unpack_from("<IIIIIIII", data, 0)
        if magic != MH_MAGIC_64:
            raise FormatError("slice is not a 64-bit Mach-O (magic 0x%08x)" % magic)
        self.arch = ARCH_NAMES.get(self.cputype, "cpu 0x%x" % self.cputype)
        self.commands = []  # (cmd, offset of the command, its bytes)
        pos = 32
        for _ in range(ncmds):
            cmd, size = struct.unpack_from("<II", data, pos)
            if size < 8 or pos + size > len(data):
                raise FormatError("load command 0x%x at %d is cut off" % (cmd, pos))
            self.commands.append((cmd, pos, data[pos:pos + size]))
            pos += size
        self.segments = [self._segment(c) for k, _, c in self.commands if k == LC_SEGMENT_64]
        self.sections = [s for seg in self.segments for s in seg.sections]

    @staticmethod
    def _segment(c):
        name = c[8:24].rstrip(b"\0").decode()
        vmaddr, vmsize, fileoff, filesize, maxprot, initprot, nsects, flags = \
            struct.unpack_from("<QQQQIIII", c, 24)
        sections = []
        for i in range(nsects):
            p = 72 + 80 * i
            sect = c[p:p + 16].rstrip(b"\0").decode()
            seg = c[p + 16:p + 32].rstrip(b"\0").decode()
            addr, size, offset, _, _, _, sflags = struct.unpack_from("<QQIIIII", c, p + 32)
            sections.append(Section(seg, sect, addr, size, offset, sflags))
        return Segment(name, vmaddr, vmsize, fileoff, filesize, maxprot, initprot, flags,
                       sections)

    def command(self, cmd):
        """The bytes of the first load command of this kind, or None."""
        return next((c for k, _, c in self.commands if k == cmd), None)

    def section(self, segname, name):
        return next((s for s in self.sections if s.segname == segname and s.name == name),
                    None)

    def section_bytes(self, sect):
        return self.data[sect.offset:sect.offset + sect.size]

    @staticmethod
    def _name(c):
        """The string of a load command that names a path (its offset is the first field)."""
        off = struct.unpack_from("<I", c, 8)[0]
        return c[off:].split(b"\0", 1)[0].decode("utf-8", "replace")

    def strings_of(self, cmd):
        """The paths of all load commands of a kind (run paths, ...)."""
        return [self._name(c) for k, _, c in self.commands if k == cmd]

    def dylibs(self):
        """(command, path) of each linked library, in ordinal order."""
        return [(k, self._name(c)) for k, _, c in self.commands if k in DYLIB_COMMANDS]

    def build_version(self):
        """(platform, minos, sdk) from LC_BUILD_VERSION, or None."""
        c = self.command(LC_BUILD_VERSION)
        return struct.unpack_from("<III", c, 8) if c else None

    def symbols(self):
        c = self.command(LC_SYMTAB)
        if not c:
            return []
        symoff, nsyms, stroff, _ = struct.unpack_from("<IIII", c, 8)
        out = []
        for i in range(nsyms):
            strx, ntype, sect, desc, value = struct.unpack_from("<IBBHQ", self.data,
                                                                symoff + 16 * i)
            name, _ = cstring(self.data, stroff + strx)
            out.append(Symbol(name, ntype, sect, desc, value))
        return out

    def dysymtab_ranges(self):
        """(first, count) of the external defined and of the undefined symbols."""
        c = self.command(LC_DYSYMTAB)
        if not c:
            return (0, 0), (0, 0)
        _, _, iext, next_, iund, nund = struct.unpack_from("<6I", c, 8)
        return (iext, next_), (iund, nund)

    def dyld_info(self):
        """The five (offset, size) tables of LC_DYLD_INFO(_ONLY): rebase, bind, weak bind,
        lazy bind, export; None without the command."""
        c = self.command(LC_DYLD_INFO_ONLY) or self.command(LC_DYLD_INFO)
        if not c:
            return None
        v = struct.unpack_from("<10I", c, 8)
        return dict(zip(("rebase", "bind", "weak", "lazy", "export"),
                        ((v[i], v[i + 1]) for i in range(0, 10, 2))))

    def table(self, name):
        info = self.dyld_info()
        if not info:
            return b""
        off, size = info[name]
        return self.data[off:off + size]

    def linkedit_data(self, cmd):
        """The bytes a linkedit_data_command (function starts, signature, ...) points at."""
        c = self.command(cmd)
        if not c:
            return None
        off, size = struct.unpack_from("<II", c, 8)
        return self.data[off:off + size]

    def function_starts(self):
        """The addresses of LC_FUNCTION_STARTS, from the __TEXT segment's address on."""
        data = self.linkedit_data(LC_FUNCTION_STARTS) or b""
        text = self.segment("__TEXT")
        addr = text.vmaddr if text else 0
        out, pos = [], 0
        while pos < len(data):
            delta, pos = uleb(data, pos)
            if delta == 0:
                break
            addr += delta
            out.append(addr)
        return out

    def segment(self, name):
        return next((s for s in self.segments if s.name == name), None)

    def rebases(self):
        """(segment index, offset) of each pointer dyld slides."""
        return list(_rebases(self.table("rebase")))

    def binds(self, kind="bind"):
        """The binds of the table 'bind', 'lazy' or 'weak'."""
        return list(_binds(self.table(kind), lazy=kind == "lazy"))

    def lazy_bind_at(self, entry):
        """The lazy bind whose opcodes start at this offset (as a stub helper passes it)."""
        table = self.table("lazy")
        if not 0 <= entry < len(table):
            raise FormatError("lazy bind offset %d outside the table" % entry)
        return next(_binds(table, lazy=True, start=entry), None)

    def exports(self):
        trie = self.table("export")
        if not trie:
            trie = self.linkedit_data(LC_DYLD_EXPORTS_TRIE) or b""
        return list(_trie(trie)) if trie else []


def _rebases(t):
    seg = off = 0
    pos = 0
    while pos < len(t):
        op, imm = t[pos] & 0xF0, t[pos] & 0x0F
        pos += 1
        if op == 0x00:
            return
        if op == 0x10:
            continue
        if op == 0x20:
            seg = imm
            off, pos = uleb(t, pos)
        elif op == 0x30:
            n, pos = uleb(t, pos)
            off += n
        elif op == 0x40:
            off += imm * 8
        elif op in (0x50, 0x60):
            times = imm
            if op == 0x60:
                times, pos = uleb(t, pos)
            for _ in range(times):
                yield seg, off
                off += 8
        elif op == 0x70:
            yield seg, off
            n, pos = uleb(t, pos)
            off += n + 8
        elif op == 0x80:
            times, pos = uleb(t, pos)
            skip, pos = uleb(t, pos)
            for _ in range(times):
                yield seg, off
                off += skip + 8
        else:
            raise FormatError("unknown rebase opcode 0x%02x" % op)


def _binds(t, lazy, start=None):
    """Runs the bind opcodes; a lazy table's entries each end with DONE. From START, only the
    one entry that starts there."""
    seg = off = addend = flags = 0
    ordinal, name, btype = 0, None, BIND_TYPE_POINTER
    pos = entry = start or 0
    while pos < len(t):
        op, imm = t[pos] & 0xF0, t[pos] & 0x0F
        pos += 1
        bind = None
        if op == 0x00:
            if not lazy or start is not None:
                return
            entry = pos
        elif op == 0x10:
            ordinal = imm
        elif op == 0x20:
            ordinal, pos = uleb(t, pos)
        elif op == 0x30:
            ordinal = imm - 16 if imm else 0
        elif op == 0x40:
            flags = imm
            name, pos = cstring(t, pos)
        elif op == 0x50:
            btype = imm
        elif op == 0x60:
            addend, pos = sleb(t, pos)
        elif op == 0x70:
            seg = imm
            off, pos = uleb(t, pos)
        elif op == 0x80:
            n, pos = uleb(t, pos)
            off = (off + n) & 0xFFFFFFFFFFFFFFFF
        elif op in (0x90, 0xA0, 0xB0):
            bind = Bind(seg, off, name, ordinal, flags, addend, btype, entry)
            step = 8
            if op == 0xA0:
                n, pos = uleb(t, pos)
                step += n
            elif op == 0xB0:
                step += imm * 8
            off = (off + step) & 0xFFFFFFFFFFFFFFFF
            yield bind
        elif op == 0xC0:
            times, pos = uleb(t, pos)
            skip, pos = uleb(t, pos)
            for _ in range(times):
                yield Bind(seg, off, name, ordinal, flags, addend, btype, entry)
                off += skip + 8
        else:
            raise FormatError("unsupported bind opcode 0x%02x" % op)


def _trie(t):
    """Walks the export trie: (name, flags, address) of each exported symbol."""
    todo = [(0, "")]
    seen = set()
    while todo:
        node, prefix = todo.pop()
        if node in seen or node >= len(t):
            raise FormatError("export trie has a loop or a node outside it")
        seen.add(node)
        size, pos = uleb(t, node)
        if size:
            flags, p = uleb(t, pos)
            addr = None
            if not flags & 0x08:  # a re-export has an ordinal and a name instead
                addr, p = uleb(t, p)
            yield Export(prefix, flags, addr)
        pos += size
        children = t[pos]
        pos += 1
        for _ in range(children):
            edge, pos = cstring(t, pos)
            child, pos = uleb(t, pos)
            todo.append((child, prefix + edge))
