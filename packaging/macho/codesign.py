"""The embedded code signature of a Mach-O slice, checked the way the kernel checks pages as
they are mapped: each page's SHA-256 against the CodeDirectory's slot for it."""

import hashlib
import struct

from .image import LC_CODE_SIGNATURE

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CSSLOT_ALTERNATE_CODEDIRECTORIES = 0x1000
CS_ADHOC = 0x2
CS_LINKER_SIGNED = 0x20000
HASHES = {1: ("sha1", 20), 2: ("sha256", 32), 3: ("sha256", 20), 4: ("sha384", 48)}


def location(image):
    """(offset, size) of the signature in the slice, or None if it is unsigned."""
    c = image.command(LC_CODE_SIGNATURE)
    return struct.unpack_from("<II", c, 8) if c else None


def blobs(image):
    """{slot type: blob bytes} of the signature's SuperBlob."""
    off, size = location(image)
    sig = image.data[off:off + size]
    magic, length, count = struct.unpack_from(">III", sig, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE or length > len(sig):
        raise ValueError("no embedded-signature SuperBlob at 0x%x" % off)
    out = {}
    for i in range(count):
        stype, boff = struct.unpack_from(">II", sig, 12 + 8 * i)
        blen = struct.unpack_from(">I", sig, boff + 4)[0]
        out[stype] = sig[boff:boff + blen]
    return out


def _directory(cd):
    """The fields of a CodeDirectory that say what it hashes."""
    (magic, length, version, flags, hash_off, ident_off, n_special, n_code, code_limit,
     hash_size, hash_type, _, page_log2) = struct.unpack_from(">9IBBBB", cd, 0)
    if magic != CSMAGIC_CODEDIRECTORY:
        raise ValueError("CodeDirectory magic 0x%08x" % magic)
    exec_seg = None
    if version >= 0x20300:
        code_limit = struct.unpack_from(">Q", cd, 56)[0] or code_limit
    if version >= 0x20400:
        exec_seg = struct.unpack_from(">QQ", cd, 64)
    ident = cd[ident_off:cd.index(b"\0", ident_off)].decode("utf-8", "replace")
    return dict(version=version, flags=flags, hash_off=hash_off, n_special=n_special,
                n_code=n_code, code_limit=code_limit, hash_size=hash_size,
                hash_type=hash_type, page_size=1 << page_log2 if page_log2 else 0,
                exec_seg=exec_seg, ident=ident)


def problems(image):
    """What is wrong with the slice's signature: a list of sentences, empty if valid."""
    if not location(image):
        return ["no LC_CODE_SIGNATURE: arm64 macOS refuses to run unsigned code"]
    off, _ = location(image)
    found = blobs(image)
    directories = [b for t, b in found.items()
                   if t == CSSLOT_CODEDIRECTORY or CSSLOT_ALTERNATE_CODEDIRECTORIES <= t < 0x1005]
    if not directories:
        return ["the signature holds no CodeDirectory"]
    out = []
    for cd in directories:
        out.extend(_directory_problems(image, off, found, cd))
    return out


def _directory_problems(image, sig_off, found, cd):
    d = _directory(cd)
    if d["hash_type"] not in HASHES or HASHES[d["hash_type"]][1] != d["hash_size"]:
        return ["CodeDirectory hash type %d, size %d" % (d["hash_type"], d["hash_size"])]
    algo = HASHES[d["hash_type"]][0]
    out = []
    if d["code_limit"] != sig_off:
        out.append("the signature covers %d bytes; its data starts at %d"
                   % (d["code_limit"], sig_off))
    if not d["page_size"]:
        return out + ["CodeDirectory page size 0 (one hash for the whole file) is not "
                      "what the linker writes"]
    pages = -(-d["code_limit"] // d["page_size"])
    if d["n_code"] != pages:
        out.append("%d page hashes for %d pages" % (d["n_code"], pages))
    bad = []
    for i in range(min(pages, d["n_code"])):
        start = i * d["page_size"]
        page = image.data[start:min(start + d["page_size"], d["code_limit"])]
        slot = cd[d["hash_off"] + i * d["hash_size"]:d["hash_off"] + (i + 1) * d["hash_size"]]
        if hashlib.new(algo, page).digest()[:d["hash_size"]] != slot:
            bad.append(i)
    if bad:
        out.append("%d of %d page hashes do not match the file (pages %s, %d bytes each)"
                   % (len(bad), pages, ", ".join(map(str, bad[:8])), d["page_size"]))
    out.extend(_special_slot_problems(found, cd, d, algo))
    text = image.segment("__TEXT")
    if d["exec_seg"] and text and d["exec_seg"] != (text.fileoff, text.filesize):
        out.append("the executable segment signed is %r, __TEXT is at %r"
                   % (d["exec_seg"], (text.fileoff, text.filesize)))
    if not d["flags"] & CS_ADHOC:
        out.append("not an ad-hoc signature (flags 0x%x)" % d["flags"])
    return out


def _special_slot_problems(found, cd, d, algo):
    """Slot -N holds the hash of the blob of type N (requirements, entitlements, ...), or
    zeros where there is none."""
    out = []
    for n in range(1, d["n_special"] + 1):
        at = d["hash_off"] - n * d["hash_size"]
        slot = cd[at:at + d["hash_size"]]
        blob = found.get(n)
        want = hashlib.new(algo, blob).digest()[:d["hash_size"]] if blob else bytes(len(slot))
        if blob is None and n in (1, 3):  # Info.plist, resources: outside the file
            continue
        if slot != want:
            out.append("special slot -%d does not match its blob" % n)
    return out
