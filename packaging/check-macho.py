#!/usr/bin/env python3
"""Checks a macOS library of the package (kolvar~, kolvar-reopen~) as far as a machine
without a Mac can: the file itself, each slice of a universal file, as dyld and the kernel
will meet it. The class is the file's name up to the first dot, or --class.

  - a universal file of exactly x86_64 and arm64; each slice an MH_BUNDLE for macOS 11.0
    (LC_BUILD_VERSION), with no run path;
  - it links only /usr/lib/libSystem.B.dylib; every import is bound either to libSystem (its
    two-level ordinal) or, for Pd's functions on the pd.def list, looked up in the flat
    namespace (Pd's own symbols); it exports only its class's set-up routine (such as
    _kolvar_tilde_setup, _setup_kolvar0x2dreopen_tilde); no weak binds;
  - the unwind tables describe the code: every __unwind_info entry and __eh_frame FDE lies
    in __text, no two FDEs overlap, an entry that defers to DWARF names the FDE of its own
    function, and the table spans every function start (lld 14 fails this);
  - the arm64 slice's ad-hoc signature is valid: each page's SHA-256 is recomputed;
  - in a CPU emulator (unicorn), with stand-ins for Pd and libSystem, the static
    initializers and the set-up routine run and register the class as on Linux: its name,
    the object's size, A_GIMME, "dsp" with A_CANT, and for kolvar~ the bang method and the
    banner. The size is the build's: sizeof the class's struct as its compiler laid it out,
    which the build writes into host/TARGET.size (--object-size, or KOLVAR_OBJECT_SIZE).

With --program, FILE is a program (the simulator, sim/macos/kolvar-sim), checked as the
kernel and dyld start one: each slice an MH_EXECUTE with PIE, LC_MAIN and /usr/lib/dyld;
every import bound to libSystem by its ordinal (no Pd functions, nothing looked up by
name); and the bundle's checks of architectures, macOS version, run path, libraries, weak
binds, unwind tables and the arm64 signature. Nothing of it is run.

Prints one line per check (details above a failed one) and exits 1 if any fails.
  packaging/check-macho.py [--pd-def cmake/pd.def] [--object-size SIZES] [--class CLASS] FILE...
  packaging/check-macho.py --program FILE...
"""

import argparse
import os
import struct
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from macho import codesign, image, unwind  # noqa: E402
from macho.image import FormatError  # noqa: E402

LIBSYSTEM = "/usr/lib/libSystem.B.dylib"
# The package's classes: the set-up routine Pd's loader calls in each library (named after
# the class by Pd's rule, as packaging/package-lib.sh lists it), and what the class registers
# beside its dsp method: kolvar~ a bang method and one banner line, kolvar-reopen~ nothing
# more that this check holds it to.
CLASSES = {
    "kolvar~": dict(setup="_kolvar_tilde_setup", bang=True, dsp_only=True, banner="kolvar~: "),
    "kolvar-reopen~": dict(setup="_setup_kolvar0x2dreopen_tilde", bang=False, dsp_only=False,
                           banner=None),
}
MIN_MACOS = (11 << 16)  # 11.0.0
DYNAMIC_LOOKUP_ORDINAL = 0xFE  # a symbol table entry's "look up in any image"
MH_TWOLEVEL, MH_FORCE_FLAT, MH_WEAK_DEFINES, MH_BINDS_TO_WEAK = 0x80, 0x100, 0x8000, 0x10000
MH_PIE = 0x200000
DYLD = "/usr/lib/dyld"
CLASS_DEFAULT = 0


class Report:
    def __init__(self, prefix):
        self.prefix, self.failed = prefix, 0

    def check(self, name, problems):
        """PROBLEMS: a function giving a list of sentences, empty if the check passes."""
        try:
            found = problems()
        except (FormatError, ValueError, IndexError, KeyError, struct.error) as e:
            found = ["could not read what this check needs: %s: %s" % (type(e).__name__, e)]
        if not found:
            print("[       OK ] %s%s" % (self.prefix, name))
            return
        for line in found:
            print("    " + line)
        print("[  FAILED  ] %s%s" % (self.prefix, name))
        self.failed += 1


def read_pd_def(path):
    """The names of pd.def's EXPORTS as Mach-O symbols (_name): (functions, data)."""
    functions, data, on = [], [], False
    with open(path) as f:
        for line in f:
            words = line.split(";")[0].split()
            if words[:1] == ["EXPORTS"]:
                on = True
            elif on and words:
                (data if "DATA" in words[1:] else functions).append("_" + words[0])
    if not functions:
        raise SystemExit("check-macho: no EXPORTS in %s" % path)
    return functions, data


def architecture_problems(data):
    magic = struct.unpack_from(">I", data, 0)[0]
    archs = sorted(image.ARCH_NAMES.get(c, "cpu 0x%x" % c) for c, _ in image.slices(data))
    out = []
    if magic not in (0xCAFEBABE, 0xCAFEBABF):
        out.append("a thin file, not a universal one")
    if archs != ["arm64", "x86_64"]:
        out.append("architectures: %s; wanted exactly arm64 and x86_64" % ", ".join(archs))
    return out


def bundle_problems(im):
    out = []
    if im.filetype != image.MH_BUNDLE:
        out.append("file type %s, not MH_BUNDLE (Pd loads bundles)"
                   % image.FILE_TYPES.get(im.filetype, im.filetype))
    if im.command(image.LC_ID_DYLIB):
        out.append("has LC_ID_DYLIB, as a dynamic library has")
    return out


def program_problems(im):
    """A program the kernel starts: PIE (arm64 macOS runs no other), dyld to load its
    libraries, and dyld's entry point (LC_MAIN)."""
    out = []
    if im.filetype != image.MH_EXECUTE:
        out.append("file type %s, not MH_EXECUTE (a program)"
                   % image.FILE_TYPES.get(im.filetype, im.filetype))
    if not im.flags & MH_PIE:
        out.append("header flags 0x%x: no MH_PIE" % im.flags)
    if im.strings_of(image.LC_LOAD_DYLINKER) != [DYLD]:
        out.append("program loader: %s; wanted %s"
                   % (", ".join(im.strings_of(image.LC_LOAD_DYLINKER)) or "none", DYLD))
    if not im.command(image.LC_MAIN):
        out.append("no LC_MAIN (entry point)")
    if im.command(image.LC_ID_DYLIB):
        out.append("has LC_ID_DYLIB, as a dynamic library has")
    return out


def macos_version_problems(im):
    bv = im.build_version()
    if not bv:
        return ["no LC_BUILD_VERSION"]
    platform, minos, sdk = bv
    out = []
    if platform != image.PLATFORM_MACOS:
        out.append("platform %d, not macOS (1)" % platform)
    if minos != MIN_MACOS:
        out.append("minimum macOS %s, wanted 11.0.0" % image.version_text(minos))
    if im.command(image.LC_VERSION_MIN_MACOSX):
        out.append("also has the older LC_VERSION_MIN_MACOSX")
    return out


def run_path_problems(im):
    return ["run path: %s" % p for p in im.strings_of(image.LC_RPATH)]


def library_problems(im):
    libs = im.dylibs()
    if [path for _, path in libs] == [LIBSYSTEM] and libs[0][0] == image.LC_LOAD_DYLIB:
        return []
    return ["links: %s; wanted only %s" % (", ".join(p for _, p in libs) or "nothing",
                                           LIBSYSTEM)]


def ordinal_text(im, ordinal):
    libs = im.dylibs()
    if 1 <= ordinal <= len(libs):
        return libs[ordinal - 1][1]
    return {image.ORDINAL_SELF: "this file itself", image.ORDINAL_MAIN_EXECUTABLE:
            "the main executable", image.ORDINAL_FLAT_LOOKUP: "a flat-namespace lookup",
            image.ORDINAL_WEAK_LOOKUP: "a weak lookup",
            DYNAMIC_LOOKUP_ORDINAL: "a dynamic lookup"}.get(ordinal, "ordinal %d" % ordinal)


def import_problems(im, pd_names, others="not on pd.def, so libSystem's"):
    """Pd's functions come from Pd itself, found in the flat namespace; everything else must
    be bound to libSystem by its two-level ordinal, or dyld cannot load the bundle. A
    program has no PD_NAMES: all it imports is libSystem's (OTHERS says so)."""
    if not im.dyld_info() or im.command(image.LC_DYLD_CHAINED_FIXUPS):
        return ["no LC_DYLD_INFO opcodes (chained fix-ups?): this checker reads only those"]
    if im.flags & MH_FORCE_FLAT or not im.flags & MH_TWOLEVEL:
        return ["header flags 0x%x: not a two-level namespace, so no import is bound to its "
                "library" % im.flags]
    paths = [p for _, p in im.dylibs()]
    libsystem = paths.index(LIBSYSTEM) + 1 if LIBSYSTEM in paths else None
    found = {}  # name -> how it is bound, for the ones that are wrong
    for b in im.binds("bind") + im.binds("lazy") + im.binds("weak"):
        if b.name in pd_names:
            ok = b.ordinal == image.ORDINAL_FLAT_LOOKUP
        else:
            ok = b.ordinal == libsystem
        if not ok:
            found[b.name] = ordinal_text(im, b.ordinal)
    symbols = im.symbols()
    (_, _), (first, count) = im.dysymtab_ranges()
    for s in symbols[first:first + count]:
        ordinal = (s.desc >> 8) & 0xFF
        ok = ordinal == (DYNAMIC_LOOKUP_ORDINAL if s.name in pd_names else libsystem)
        if not ok and s.name not in found:
            found[s.name] = ordinal_text(im, ordinal) + " (symbol table)"
    out = []
    for name, how in sorted(found.items()):
        whose = "Pd's (pd.def)" if name in pd_names else others
        out.append("%s, %s, is bound to %s" % (name, whose, how))
    return out


def export_problems(im, setup):
    exports = im.exports()
    out = []
    names = sorted(e.name for e in exports)
    if names != [setup]:
        out.append("export trie: %s; wanted only %s" % (" ".join(names) or "nothing", setup))
    (first, count), _ = im.dysymtab_ranges()
    defined = sorted(s.name for s in im.symbols()[first:first + count])
    if defined != [setup]:
        out.append("external symbols: %s" % (" ".join(defined) or "none"))
    text = im.section("__TEXT", "__text")
    for e in exports:
        if e.name == setup and (e.flags or e.address is None or
                                not text.addr <= e.address < text.addr + text.size):
            out.append("%s: flags 0x%x, address %s: not a plain function in __text"
                       % (setup, e.flags, e.address))
    return out


def weak_problems(im):
    out = ["weak bind: %s" % b.name for b in im.binds("weak")]
    out += ["weak import: %s" % name for name in sorted(set(
        b.name for b in im.binds("bind") + im.binds("lazy") if b.flags & image.BIND_WEAK_IMPORT))]
    if im.flags & (MH_WEAK_DEFINES | MH_BINDS_TO_WEAK):
        out.append("header flags 0x%x: MH_WEAK_DEFINES or MH_BINDS_TO_WEAK" % im.flags)
    return out


def _some(addresses, n=4):
    return ", ".join("0x%x" % a for a in sorted(addresses)[:n]) + (" ..." if len(addresses) > n
                                                                   else "")


def unwind_problems(im):
    """An exception thrown through a function the tables do not describe ends Pd (abort)."""
    text = im.section("__TEXT", "__text")
    info = im.section("__TEXT", "__unwind_info")
    if not text or not info:
        return ["no __text or no __unwind_info section"]
    lo, hi = text.addr, text.addr + text.size
    entries, end = unwind.compact_entries(im.section_bytes(info), im.segment("__TEXT").vmaddr)
    eh = im.section("__TEXT", "__eh_frame")
    fdes = unwind.fdes(im.section_bytes(eh), eh.addr) if eh else []
    out = []
    outside = [e.address for e in entries if not lo <= e.address < hi]
    if outside or not entries or end > hi:
        out.append("%d of %d __unwind_info entries outside __text 0x%x-0x%x (%s), table "
                   "end 0x%x" % (len(outside), len(entries), lo, hi, _some(outside), end))
    stray = [f.start for f in fdes if not (lo <= f.start and f.start + f.length <= hi)]
    if stray:
        out.append("%d of %d __eh_frame FDEs describe code outside __text 0x%x-0x%x (%d "
                   "distinct start addresses: %s)" % (len(stray), len(fdes), lo, hi,
                                                      len(set(stray)), _some(set(stray))))
    ordered = sorted(fdes, key=lambda f: f.start)
    overlaps = [b.start for a, b in zip(ordered, ordered[1:]) if a.start + a.length > b.start]
    if overlaps:
        out.append("%d FDEs overlap the one before them (%s)" % (len(overlaps),
                                                                 _some(overlaps)))
    out += _dwarf_reference_problems(im, entries, fdes)
    out += _coverage_problems(im, entries, end, lo, hi)
    return out


def _dwarf_reference_problems(im, entries, fdes):
    """A compact entry in DWARF mode holds the __eh_frame offset of its function's FDE."""
    mode = unwind.dwarf_mode(im.cputype)
    at = {f.offset: f for f in fdes}
    wrong = []
    for e in entries:
        if e.encoding & unwind.UNWIND_MODE_MASK == mode:
            fde = at.get(e.encoding & unwind.UNWIND_DWARF_OFFSET_MASK)
            if fde is None or fde.start != e.address:
                wrong.append(e.address)
    if not wrong:
        return []
    return ["%d functions defer to an __eh_frame FDE that is missing or describes other code "
            "(%s)" % (len(wrong), _some(wrong))]


def _coverage_problems(im, entries, end, lo, hi):
    """The table spans every function (LC_FUNCTION_STARTS): the unwinder finds an entry
    for any address in the code. (An entry may say "no unwind information", which is right
    for a function no exception passes through, such as __clang_call_terminate.)"""
    starts = [a for a in im.function_starts() if lo <= a < hi]
    if not starts:
        return ["no LC_FUNCTION_STARTS in __text"]
    first = entries[0].address if entries else end
    beyond = [a for a in starts if not first <= a < end]
    if not beyond:
        return []
    return ["%d of %d functions lie outside the __unwind_info table 0x%x-0x%x (%s)"
            % (len(beyond), len(starts), first, end, _some(beyond))]


def setup_problems(im, pd_functions, pd_data, notes, object_size, class_name):
    """Runs the static initializers and the setup routine of CLASS_NAME's library; the class
    must be registered as the Linux build registers it, with the build's OBJECT_SIZE (None:
    not known, a failure). NOTES gets a line saying what ran."""
    want = CLASSES[class_name]
    try:
        from macho import emulate, standins  # unicorn only for this check
    except ImportError as e:
        return ["%s: apt-get install python3-unicorn" % e]
    try:
        pd, inits, m = standins.run_setup(im, pd_functions, pd_data, want["setup"])
    except emulate.EmulationError as e:
        return [str(e)]
    starts = set(im.function_starts())
    base = emulate.BASE + im.segment("__TEXT").vmaddr

    def is_function(addr):
        return addr - base in starts

    out = ["error posted: %s" % e for e in pd.errors]
    if len(pd.classes) != 1:
        return out + ["class_new was called %d times, wanted once" % len(pd.classes)]
    c = pd.classes[0]
    for key, value in dict(name=class_name, size=object_size, flags=CLASS_DEFAULT).items():
        if value is None:
            out.append("class_new: %s is %r; the build's object size of %s not given "
                       "(--object-size, or KOLVAR_OBJECT_SIZE: its host/TARGET.size)"
                       % (key, c[key], class_name))
        elif c[key] != value:
            out.append("class_new: %s is %r, wanted %r" % (key, c[key], value))
    if c["args"] != [standins.A_GIMME]:
        out.append("class_new's argument types: %s, then A_NULL; wanted A_GIMME, then A_NULL "
                   "(variadic arguments not where the platform's convention puts them?)"
                   % standins.atom_list(c["args"]))
    for what in ("new", "free") + (("bang",) if want["bang"] else ()):
        if not c[what] or not is_function(c[what]):
            out.append("the %s method 0x%x is not a function of the bundle" % (what, c[what] or 0))
    methods = [(sel, types) for sel, _, types in c["methods"]]
    dsp = ("dsp", [standins.A_CANT])
    if methods != [dsp] if want["dsp_only"] else dsp not in methods:
        out.append("methods: %s; wanted dsp(A_CANT)%s" % (", ".join(
            "%s(%s)" % (sel, standins.atom_list(t)) for sel, t in methods) or "none",
            "" if want["dsp_only"] else " among them"))
    out += ["the dsp method 0x%x is not a function of the bundle" % fn
            for sel, fn, _ in c["methods"] if not is_function(fn)]
    banner = want["banner"]
    if banner and (len(pd.posts) != 1 or not pd.posts[0].startswith(banner)):
        out.append("posted %r; wanted one banner line starting '%s'" % (pd.posts, banner))
    notes.append("%s: ran %d static initializers and %s: class %s, size %d, "
                 "%s; %s%s; posted \"%s\"" % (
                     im.arch, len(inits), want["setup"][1:], c["name"], c["size"],
                     standins.atom_list(c["args"]), "bang; " if c["bang"] else "",
                     ", ".join("%s(%s)" % (s, standins.atom_list(t)) for s, t in methods),
                     " / ".join(pd.posts)))
    return out


def _loading_checks(im, report):
    """What dyld needs of a bundle and of a program alike to load it on macOS 11."""
    report.check("MinimumMacOS11", lambda: macos_version_problems(im))
    report.check("NoRunPath", lambda: run_path_problems(im))
    report.check("LinksOnlyLibSystem", lambda: library_problems(im))


def _code_checks(im, report):
    report.check("NoWeakBinds", lambda: weak_problems(im))
    report.check("UnwindTablesDescribeTheCode", lambda: unwind_problems(im))
    if im.cputype == image.CPU_ARM64 or codesign.location(im):
        report.check("CodeSignatureValid", lambda: codesign.problems(im))


def check_slice(im, pd_def, report, notes, object_size, class_name):
    functions, data = pd_def
    pd_names = set(functions) | set(data)
    report.check("IsABundle", lambda: bundle_problems(im))
    _loading_checks(im, report)
    report.check("ImportsOnlyPdAndLibSystem", lambda: import_problems(im, pd_names))
    report.check("ExportsOnlyTheSetupRoutine",
                 lambda: export_problems(im, CLASSES[class_name]["setup"]))
    _code_checks(im, report)
    report.check("SetupRegistersTheClass", lambda: setup_problems(im, functions, data, notes,
                                                                  object_size, class_name))


def check_program_slice(im, report):
    report.check("IsAProgram", lambda: program_problems(im))
    _loading_checks(im, report)
    report.check("ImportsOnlyLibSystem",
                 lambda: import_problems(im, set(), "a program's, so libSystem's"))
    _code_checks(im, report)


def check_file(path, pd_def, prefix, object_size=None, class_name="kolvar~"):
    """Checks a bundle of CLASS_NAME (of the build's OBJECT_SIZE), or with PD_DEF None a
    program."""
    report = Report(prefix)
    if pd_def is not None and class_name not in CLASSES:
        report.check("KnownClass", lambda: ["%s: no class of the package (%s); --class names "
                                            "one" % (class_name, ", ".join(CLASSES))])
        return report.failed
    try:
        with open(path, "rb") as f:
            data = f.read()
        parts = image.slices(data)
    except (OSError, FormatError, struct.error) as e:
        why = str(e)
        report.check("Readable", lambda: [why])
        return report.failed
    report.check("Architectures", lambda: architecture_problems(data))
    notes = []
    for cpu, raw in parts:
        name = image.ARCH_NAMES.get(cpu, "cpu0x%x" % cpu)
        sub = Report("%s%s." % (prefix, name))
        try:
            im = image.Image(raw)
        except (FormatError, struct.error) as e:
            why = str(e)
            sub.check("Readable", lambda: [why])
        else:
            if pd_def is None:
                check_program_slice(im, sub)
            else:
                check_slice(im, pd_def, sub, notes, object_size, class_name)
        report.failed += sub.failed
    for line in notes:
        print(line)
    return report.failed


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pd-def", default=os.path.join(here, "..", "cmake", "pd.def"),
                        help="Pd's functions the library may import (default cmake/pd.def)")
    parser.add_argument("--program", action="store_true",
                        help="FILE is a program (the simulator), not a Pd library")
    parser.add_argument("--object-size", metavar="SIZES",
                        default=os.environ.get("KOLVAR_OBJECT_SIZE") or "",
                        help="the build's object size of each class, as 'CLASS=BYTES ...' "
                        "(host/TARGET.size), or BYTES for the class of every FILE; default "
                        "$KOLVAR_OBJECT_SIZE")
    parser.add_argument("--class", dest="class_name", metavar="CLASS",
                        help="the class each FILE is for (default: its name up to the first "
                        "dot, as in kolvar-reopen~.d_fat)")
    parser.add_argument("files", nargs="+", metavar="FILE")
    args = parser.parse_args()
    pd_def = None if args.program else read_pd_def(args.pd_def)
    failed = 0
    for path in args.files:
        prefix = "MachO." + (os.path.basename(path) + "." if len(args.files) > 1 else "")
        class_name = args.class_name or os.path.basename(path).split(".")[0]
        failed += check_file(path, pd_def, prefix, object_size_of(args.object_size, class_name),
                             class_name)
    return 1 if failed else 0


def object_size_of(sizes, class_name):
    """CLASS_NAME's size in SIZES ('CLASS=BYTES ...', or one BYTES for any class); None if
    not given."""
    words = sizes.split()
    if len(words) == 1 and words[0].isdigit():
        return int(words[0])
    for word in words:
        name, _, size = word.rpartition("=")
        if name == class_name and size.isdigit():
            return int(size)
    return None


if __name__ == "__main__":
    sys.exit(main())
