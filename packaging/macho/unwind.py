"""The unwind tables of a Mach-O slice: the compact __unwind_info the unwinder reads first,
and the DWARF __eh_frame records its entries may refer to."""

import struct
from collections import namedtuple

from .image import CPU_ARM64, FormatError, sleb, uleb

# An entry of __unwind_info: a function's address (from the mach header) and its encoding.
Compact = namedtuple("Compact", "address encoding")
Fde = namedtuple("Fde", "offset start length")

UNWIND_MODE_MASK = 0x0F000000
UNWIND_DWARF_OFFSET_MASK = 0x00FFFFFF
# The compact encoding mode that says "see the FDE at this __eh_frame offset".
DWARF_MODE = {CPU_ARM64: 0x03000000}
DWARF_MODE_X86_64 = 0x04000000


def dwarf_mode(cputype):
    return DWARF_MODE.get(cputype, DWARF_MODE_X86_64)


def compact_entries(data, base):
    """The entries of an __unwind_info section, in address order, and the end address (the
    index's last, sentinel entry)."""
    version, common_off, common_n, _, _, index_off, index_n = struct.unpack_from("<7I", data, 0)
    if version != 1:
        raise FormatError("__unwind_info version %d" % version)
    common = struct.unpack_from("<%dI" % common_n, data, common_off)
    out = []
    index = [struct.unpack_from("<III", data, index_off + 12 * i) for i in range(index_n)]
    for func, page, _ in index[:-1]:
        out.extend(_page(data, page, func, common, base))
    end = base + index[-1][0] if index else base
    return out, end


def _page(data, page, first, common, base):
    kind = struct.unpack_from("<I", data, page)[0]
    if kind == 2:  # regular: (function offset, encoding) pairs
        entry_off, count = struct.unpack_from("<HH", data, page + 4)
        for i in range(count):
            func, enc = struct.unpack_from("<II", data, page + entry_off + 8 * i)
            yield Compact(base + func, enc)
    elif kind == 3:  # compressed: 24-bit offsets from the page's first function
        entry_off, count, enc_off, enc_n = struct.unpack_from("<HHHH", data, page + 4)
        local = struct.unpack_from("<%dI" % enc_n, data, page + enc_off)
        for i in range(count):
            word = struct.unpack_from("<I", data, page + entry_off + 4 * i)[0]
            idx = word >> 24
            enc = common[idx] if idx < len(common) else local[idx - len(common)]
            yield Compact(base + first + (word & 0xFFFFFF), enc)
    else:
        raise FormatError("__unwind_info page of kind %d" % kind)


def _pointer(data, pos, enc, field_addr):
    """Decodes a DWARF EH pointer: (value, next position)."""
    fmt = enc & 0x0F
    if fmt == 0x01:
        value, end = uleb(data, pos)
    elif fmt == 0x09:
        value, end = sleb(data, pos)
    else:
        code = {0x00: "<Q", 0x02: "<H", 0x03: "<I", 0x04: "<Q",
                0x0A: "<h", 0x0B: "<i", 0x0C: "<q"}.get(fmt)
        if not code:
            raise FormatError("DWARF pointer encoding 0x%02x" % enc)
        value = struct.unpack_from(code, data, pos)[0]
        end = pos + struct.calcsize(code)
    if enc & 0x70 == 0x10:
        value += field_addr
    elif enc & 0x70:
        raise FormatError("DWARF pointer application 0x%02x" % (enc & 0x70))
    return value & 0xFFFFFFFFFFFFFFFF, end


def _cie_fde_encoding(data, pos):
    """The pointer encoding of the FDEs of the CIE whose content starts at POS."""
    version = data[pos]
    aug_end = data.index(b"\0", pos + 1)
    aug = data[pos + 1:aug_end].decode()
    p = aug_end + 1
    if "eh" in aug:
        p += 8
    _, p = uleb(data, p)  # code alignment
    _, p = sleb(data, p)  # data alignment
    if version == 1:
        p += 1
    else:
        _, p = uleb(data, p)
    if not aug.startswith("z"):
        return 0x00
    _, p = uleb(data, p)
    for ch in aug[1:]:
        if ch == "R":
            return data[p]
        if ch == "L":
            p += 1
        elif ch == "P":
            enc = data[p]
            _, p = _pointer(data, p + 1, enc & 0x7F, 0)
    return 0x00


def fdes(data, addr):
    """The FDEs of an __eh_frame section at ADDR: offset in the section, start, length."""
    out, cies, pos = [], {}, 0
    while pos + 4 <= len(data):
        length = struct.unpack_from("<I", data, pos)[0]
        if length == 0:
            break
        head = 4
        if length == 0xFFFFFFFF:
            length = struct.unpack_from("<Q", data, pos + 4)[0]
            head = 12
        body = pos + head
        if body + length > len(data):
            raise FormatError("__eh_frame record at 0x%x runs past the section" % pos)
        cie_id = struct.unpack_from("<I", data, body)[0]
        if cie_id == 0:
            cies[pos] = _cie_fde_encoding(data, body + 4)
        else:
            cie = body - cie_id
            if cie not in cies:
                raise FormatError("FDE at 0x%x names no CIE (0x%x)" % (pos, cie))
            enc = cies[cie]
            start, p = _pointer(data, body + 4, enc, addr + body + 4)
            size, _ = _pointer(data, p, enc & 0x0F, 0)
            out.append(Fde(pos, start, size))
        pos = body + length
    return out
