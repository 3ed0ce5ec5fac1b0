"""Stand-ins for what a Pd external on macOS finds outside itself: Pd's functions (recording
what the setup routine registers) and the few libSystem functions that the static
initializers and the setup routine call."""

import re
import struct

from .emulate import BASE, Args, EmulationError, Machine, unicorn

# Pd's t_atomtype (m_pd.h).
A_NULL, A_GIMME, A_CANT = 0, 10, 11
ATOM_NAMES = {0: "A_NULL", 1: "A_FLOAT", 2: "A_SYMBOL", 3: "A_POINTER", 4: "A_SEMI",
              5: "A_COMMA", 6: "A_DEFFLOAT", 7: "A_DEFSYM", 8: "A_DOLLAR", 9: "A_DOLLSYM",
              10: "A_GIMME", 11: "A_CANT"}
MAXPDARG = 5  # Pd's own limit of typed arguments; more means A_NULL was not found
SYMBOL_SIZE = 24  # t_symbol: s_name, s_thing, s_next

_DIRECTIVE = re.compile(r"%([-+ #0]*)(\d+|\*)?(?:\.(\d+|\*))?(hh|h|ll|l|z|j|t|L|q)?"
                   r"([diouxXcspfFeEgGaA%])")


def format_printf(m, fmt, args):
    """FMT with its arguments taken from ARGS (an Args), as printf would format them."""
    def one(match):
        flags, width, prec, length, conv = match.groups()
        if conv == "%":
            return "%"
        if width == "*":
            width = str(_int(args.next_int(), None))
        if prec == "*":
            prec = str(_int(args.next_int(), None))
        directive = "%" + flags + (width or "") + ("." + prec if prec else "")
        if conv == "s":
            return (directive + "s") % m.read_string(args.next_int())
        if conv in "fFeEgGaA":
            return (directive + conv.replace("a", "e").replace("A", "E")) % args.next_double()
        value = args.next_int()
        if conv == "p":
            return "0x%x" % value
        if conv == "c":
            return chr(value & 0xFF)
        value = _int(value, length, signed=conv in "di")
        return (directive + {"i": "d", "u": "d"}.get(conv, conv)) % value
    return _DIRECTIVE.sub(one, fmt)


def _int(value, length, signed=True):
    bits = 64 if length in ("l", "ll", "z", "j", "t", "q") else 32
    value &= (1 << bits) - 1
    if signed and value >> (bits - 1):
        value -= 1 << bits
    return value


def _atom_types(args):
    """The t_atomtype list of a variadic Pd call, read up to A_NULL."""
    types = []
    while len(types) <= MAXPDARG:
        t = args.next_int() & 0xFFFFFFFF
        if t == A_NULL:
            return types
        types.append(t)
    raise EmulationError("no A_NULL after %s: the variadic arguments are not where this "
                         "platform's calling convention puts them" % atom_list(types))


def atom_list(types):
    return ", ".join(ATOM_NAMES.get(t, "0x%x" % t) for t in types) or "none"


class Pd:
    """Pd's side of the calls, as far as a setup routine goes: gensym, class_new and the
    method tables, post and error; what was registered is kept for the checks. Every other
    function of FUNCTIONS (Pd's, from pd.def) fails the run if called: setting up a class
    has no business creating objects."""

    def __init__(self, functions, data):
        self.functions, self.data_names = functions, data
        self.symbols = {}
        self.classes, self.posts, self.errors = [], [], []

    def handlers(self):
        out = {n: self._unexpected(n) for n in self.functions}
        out.update({"_gensym": self.gensym, "_class_new": self.class_new,
                    "_class_new64": self.class_new, "_class_addbang": self.class_addbang,
                    "_class_addmethod": self.class_addmethod,
                    "_post": lambda m: self._print(m, self.posts),
                    "_error": lambda m: self._print(m, self.errors),
                    "_pd_error": lambda m: self._print(m, self.errors, fixed=2)})
        return out

    def data(self):
        """Pd's global symbols (s_signal, ...): t_symbol objects of those names."""
        return {n: (lambda m, text=n[3:]: self.symbol(m, text))
                for n in self.data_names if n.startswith("_s_")}

    @staticmethod
    def _unexpected(name):
        def handler(m):
            raise EmulationError("Pd's %s was called, which setting up a class never needs"
                                 % name[1:])
        return handler

    def symbol(self, m, text):
        if text not in self.symbols:
            addr = m.alloc(SYMBOL_SIZE)
            m.write_u64(addr, m.put_string(text))
            self.symbols[text] = addr
        return self.symbols[text]

    def symbol_name(self, m, addr):
        return next((t for t, a in self.symbols.items() if a == addr), None)

    def gensym(self, m):
        return self.symbol(m, m.read_string(Args(m, 1).fixed(0)))

    def class_new(self, m):
        a = Args(m, 6)  # name, new, free, size, flags, first argument type; then variadic
        c = dict(name=self.symbol_name(m, a.fixed(0)), new=a.fixed(1), free=a.fixed(2),
                 size=a.fixed(3), flags=a.fixed(4) & 0xFFFFFFFF, methods=[], bang=None)
        first = a.fixed(5) & 0xFFFFFFFF
        c["args"] = [first] + _atom_types(a) if first != A_NULL else []
        c["address"] = m.alloc(512)
        self.classes.append(c)
        return c["address"]

    def _class(self, addr):
        c = next((c for c in self.classes if c["address"] == addr), None)
        if c is None:
            raise EmulationError("called with 0x%x, which class_new did not return" % addr)
        return c

    def class_addbang(self, m):
        a = Args(m, 2)
        self._class(a.fixed(0))["bang"] = a.fixed(1)

    def class_addmethod(self, m):
        a = Args(m, 4)  # class, function, selector, first argument type; then variadic
        c = self._class(a.fixed(0))
        first = a.fixed(3) & 0xFFFFFFFF
        types = [first] + _atom_types(a) if first != A_NULL else []
        c["methods"].append((self.symbol_name(m, a.fixed(2)), a.fixed(1), types))

    @staticmethod
    def _print(m, into, fixed=1):
        a = Args(m, fixed)
        into.append(format_printf(m, m.read_string(a.fixed(fixed - 1)), a))


class LibSystem:
    """libSystem, for code that runs before and during setup: memory, the C++ runtime's
    registration of static destructors, pthread's once and keys; locks that never wait,
    as there is one thread; dlsym, which finds nothing (a Pd without the function looked
    up, as Pd 0.51 to 0.53 has no signal_setmultiout), and keeps the names asked for."""

    def __init__(self):
        self.sizes, self.keys, self.once_done = {}, {}, set()
        self.atexit, self.looked_up = [], []

    def handlers(self):
        def arg(m, i):
            return Args(m, i + 1).fixed(i)
        ok = {n: (lambda m: 0) for n in (
            "_pthread_mutex_init", "_pthread_mutex_destroy", "_pthread_mutex_lock",
            "_pthread_mutex_unlock", "_pthread_cond_init", "_pthread_cond_destroy",
            "_pthread_cond_broadcast", "_pthread_cond_signal", "_free")}
        return dict(ok, **{
            "dyld_stub_binder": lambda m: m.stub_binder(),
            "___cxa_atexit": self.cxa_atexit,
            "_malloc": lambda m: self.malloc(m, arg(m, 0)),
            "_calloc": lambda m: self.malloc(m, arg(m, 0) * arg(m, 1)),
            "_aligned_alloc": lambda m: self.malloc(m, arg(m, 1), arg(m, 0)),
            "_realloc": self.realloc,
            "_bzero": lambda m: self.fill(m, arg(m, 0), 0, arg(m, 1)),
            "___bzero": lambda m: self.fill(m, arg(m, 0), 0, arg(m, 1)),
            "_memset": lambda m: self.fill(m, arg(m, 0), arg(m, 1), arg(m, 2)),
            "_memcpy": self.memmove, "_memmove": self.memmove,
            "_strlen": lambda m: len(m.read_string(arg(m, 0)).encode()),
            "_pthread_once": self.pthread_once,
            "_pthread_key_create": self.pthread_key_create,
            "_pthread_getspecific": lambda m: self.keys.get(arg(m, 0), 0),
            "_pthread_setspecific": self.pthread_setspecific,
            "_pthread_self": lambda m: 0x7000_0000_1000,
            "_pthread_mach_thread_np": lambda m: 0x103,
            "_dlsym": self.dlsym,
        })

    @staticmethod
    def data():
        def block(size, fill=b"\0"):
            def make(m):
                addr = m.alloc(size)
                m.uc.mem_write(addr, fill * size)
                return addr
            return make
        return {"___stderrp": block(8), "___stdoutp": block(8), "___stdinp": block(8),
                "__DefaultRuneLocale": block(4096), "___stack_chk_guard": block(8, b"\x5c")}

    def dlsym(self, m):
        self.looked_up.append(m.read_string(Args(m, 2).fixed(1)))
        return 0

    def cxa_atexit(self, m):
        a = Args(m, 3)
        self.atexit.append((a.fixed(0), a.fixed(1), a.fixed(2)))
        return 0

    def malloc(self, m, size, align=16):
        addr = m.alloc(size, max(align, 16))
        self.sizes[addr] = size
        return addr

    def realloc(self, m):
        a = Args(m, 2)
        old, size = a.fixed(0), a.fixed(1)
        new = self.malloc(m, size)
        if old:
            m.uc.mem_write(new, bytes(m.uc.mem_read(old, min(size, self.sizes.get(old, 0)))))
        return new

    @staticmethod
    def fill(m, addr, byte, size):
        m.uc.mem_write(addr, bytes([byte & 0xFF]) * size)
        return addr

    @staticmethod
    def memmove(m):
        a = Args(m, 3)
        dst, src, size = a.fixed(0), a.fixed(1), a.fixed(2)
        m.uc.mem_write(dst, bytes(m.uc.mem_read(src, size)))
        return dst

    def pthread_once(self, m):
        a = Args(m, 2)
        if a.fixed(0) in self.once_done:
            return 0
        self.once_done.add(a.fixed(0))
        return m.call_guest(a.fixed(1), [], lambda result: 0)

    def pthread_key_create(self, m):
        a = Args(m, 2)
        key = len(self.keys) + 1
        self.keys[key] = 0
        m.write_u64(a.fixed(0), key)
        return 0

    def pthread_setspecific(self, m):
        a = Args(m, 2)
        self.keys[a.fixed(0)] = a.fixed(1)
        return 0


S_MOD_INIT_FUNC_POINTERS = 0x9
S_INIT_FUNC_OFFSETS = 0x16


def initializers(m):
    """The static initializers in the order dyld runs them: __mod_init_func's (rebased)
    pointers, or __init_offsets' offsets from the mach header."""
    out = []
    text = m.image.segment("__TEXT")
    for s in m.image.sections:
        kind = s.flags & 0xFF
        if kind == S_MOD_INIT_FUNC_POINTERS:
            out += [m.read_u64(BASE + s.addr + 8 * i) for i in range(s.size // 8)]
        elif kind == S_INIT_FUNC_OFFSETS:
            raw = m.uc.mem_read(BASE + s.addr, s.size)
            out += [BASE + text.vmaddr + o for o in struct.unpack("<%dI" % (s.size // 4), raw)]
    return out


def run_setup(image, pd_functions, pd_data, setup="_kolvar_tilde_setup"):
    """Loads the slice, runs its static initializers and the setup routine. Returns the Pd
    stand-in (what was registered and posted) and the list of initializers run."""
    pd, lib = Pd(pd_functions, pd_data), LibSystem()
    handlers = dict(lib.handlers(), **pd.handlers())
    try:
        m = Machine(image, handlers, dict(lib.data(), **pd.data()))
    except unicorn.UcError as e:
        raise EmulationError("loading the slice: %s" % e)
    inits = initializers(m)
    for i, fn in enumerate(inits):
        try:
            m.run(fn, [0, 0, 0, 0, 0])
        except EmulationError as e:
            raise EmulationError("static initializer %d of %d (%s): %s"
                                 % (i + 1, len(inits), m.where(), e))
    entry = next((e for e in image.exports() if e.name == setup), None)
    if entry is None or entry.address is None:
        raise EmulationError("%s is not exported" % setup)
    try:
        m.run(BASE + image.segment("__TEXT").vmaddr + entry.address)
    except EmulationError as e:
        raise EmulationError("%s: %s" % (setup[1:], e))
    return pd, inits, m
