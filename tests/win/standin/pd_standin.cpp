// The stand-in pd.dll (see PdStandIn.h). A model of Pd just large enough for one signal class:
// interned symbols, classes with their methods, objects with their outlets, a console and a
// list of perform routines.
#define PD_INTERNAL
#define PD_STANDIN_BUILD
#include "PdStandIn.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <windows.h>

// Holds what class_new, class_addbang and class_addmethod are told. pd_new and pd_free work from
// size and freeMethod, and the standin_class functions read the rest back. The fields from name to
// flags have no initialiser, so class_new must set each of them before it hands the class out.
struct _class {
    t_symbol *name;
    t_newmethod newMethod;
    t_method freeMethod;
    size_t size;
    int flags;
    // The types up to the closing A_NULL, which is not stored: A_GIMME, A_NULL gives a list of one
    // entry.
    std::vector<int> args;
    // Kept apart from methods, so standin_class_method does not find a handler that was set
    // through class_addbang.
    t_method bang = nullptr;
    struct Method {
        t_symbol *selector;
        t_method fn;
        std::vector<int> args;
    };
    std::vector<Method> methods;
};

struct _outlet {
    t_object *owner;
    t_symbol *type;
};

// A clock that never fires: the stand-in has no scheduler, and its tests are of kolvar~.
struct _clock {
    void *owner;
    t_method fn;
};

// Exported as data, as Pd does.
t_symbol s_signal = {"signal", nullptr, nullptr};
t_symbol s_float = {"float", nullptr, nullptr};

namespace
{

// One dsp_addv call. The arguments are a copy, so the caller's vector may go once dsp_addv
// returns.
struct DspEntry {
    t_perfroutine routine;
    std::vector<t_int> args;
};

// One lock guards the whole state, and it is not recursive. The helpers below (record, intern,
// printTo) run with the lock already held, so they must neither take it nor call an exported
// function that does, or the thread would block on itself.
struct State {
    std::mutex lock; // the stand-in itself must not be what breaks under a stray thread
    DWORD pdThread = 0;
    int foreignCalls = 0;
    std::map<std::string, int> calls;
    std::vector<std::string> console;
    // Symbols, classes and outlets are held through unique_ptr, so the addresses handed out stay
    // good while the containers grow.
    std::map<std::string, std::unique_ptr<t_symbol>> symbols;
    std::vector<std::unique_ptr<t_class>> classes;
    std::map<const t_object *, std::vector<std::unique_ptr<t_outlet>>> outlets;
    int liveObjects = 0;
    std::vector<DspEntry> dsp;
};

State &state()
{
    // Built on first use, so the order in which other statics are set up does not matter.
    static State s;
    return s;
}

// Counts the call under its Pd name, and once more if it comes from a thread other than the one
// noted in DllMain. The caller holds s.lock.
void record(State &s, const char *function)
{
    ++s.calls[function];
    if (GetCurrentThreadId() != s.pdThread)
        ++s.foreignCalls;
}

t_symbol *intern(State &s, const char *name)
{
    // Symbols are compared by address, so "signal" must give the exported s_signal itself and not
    // a second symbol with the same text.
    if (std::string(name) == s_signal.s_name)
        return &s_signal;
    // A name seen for the first time gets an empty slot here, filled below; later calls find it
    // filled and return the same address. The text is copied because the caller's string may not
    // outlive the call.
    auto &slot = s.symbols[name];
    if (!slot) {
        slot.reset(new t_symbol);
        char *copy = static_cast<char *>(std::malloc(std::strlen(name) + 1));
        std::strcpy(copy, name);
        slot->s_name = copy;
        slot->s_thing = nullptr;
        slot->s_next = nullptr;
    }
    return slot.get();
}

std::vector<int> atomTypes(int first, va_list ap)
{
    std::vector<int> types;
    // Ends at A_NULL without reading further, so a list that lacks it would run past the real
    // arguments. If first is already A_NULL, nothing is read from ap and the result is empty.
    for (int t = first; t != A_NULL; t = va_arg(ap, int))
        types.push_back(t);
    return types;
}

void printTo(const char *level, const char *fmt, va_list ap)
{
    // Longer messages are cut to 1023 characters; vsnprintf always ends the text with a null. The
    // caller holds the lock.
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, ap);
    State &s = state();
    s.console.push_back(std::string(level) + ": " + line);
}

} // namespace

// Also runs when later threads start, but only the process attach sets pdThread, so threads that
// the library starts count as foreign.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    // Loaded with the host program: its main thread plays Pd's scheduler thread.
    if (reason == DLL_PROCESS_ATTACH)
        state().pdThread = GetCurrentThreadId();
    return TRUE;
}

// ---- Pd's functions --------------------------------------------------------------------

t_symbol *gensym(const char *name)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "gensym");
    return intern(s, name);
}

t_class *class_new(t_symbol *name, t_newmethod newmethod, t_method freemethod, size_t size,
                   int flags, t_atomtype arg1, ...)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "class_new");
    std::unique_ptr<t_class> c(new t_class);
    c->name = name;
    c->newMethod = newmethod;
    c->freeMethod = freemethod;
    c->size = size;
    c->flags = flags;
    va_list ap;
    va_start(ap, arg1);
    // va_arg begins after the last named parameter, so arg1 has to be handed over separately.
    c->args = atomTypes(arg1, ap);
    va_end(ap);
    s.classes.push_back(std::move(c));
    return s.classes.back().get();
}

#undef class_addbang
void class_addbang(t_class *c, t_method fn)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "class_addbang");
    // A second call replaces the first handler, whereas class_addmethod appends.
    c->bang = fn;
}

void class_addmethod(t_class *c, t_method fn, t_symbol *sel, t_atomtype arg1, ...)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "class_addmethod");
    va_list ap;
    va_start(ap, arg1);
    c->methods.push_back({sel, fn, atomTypes(arg1, ap)});
    va_end(ap);
}

// Pd gives the folder it loaded the class's library from; the stand-in host loads it from
// no search path, so a fixed name stands in.
const char *class_gethelpdir(const t_class *)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "class_gethelpdir");
    return "standin";
}

t_pd *pd_new(t_class *cls)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "pd_new");
    // Zeroed memory of the size given to class_new, so the fields of the library's object start as
    // zero until its constructor sets them. The first word becomes the class pointer, which
    // pd_free reads back.
    t_pd *x = static_cast<t_pd *>(std::calloc(1, cls->size));
    if (x) {
        *x = cls;
        ++s.liveObjects;
    }
    return x;
}

void pd_free(t_pd *x)
{
    // Read before the free method runs and the memory goes, since the object is the only place
    // that names its class.
    t_class *c = *x;
    {
        // The lock is held for this block only. The free method calls back into functions such as
        // clock_free, which take the same lock and would block if it were still held.
        State &s = state();
        std::lock_guard<std::mutex> g(s.lock);
        record(s, "pd_free");
    }
    // As Pd: the class's free method, then the outlets, then the memory.
    if (c->freeMethod)
        reinterpret_cast<void (*)(t_pd *)>(c->freeMethod)(x);
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // The map is keyed by address, and calloc may hand the same address out again. Without this
    // the next object there would start with the outlets of the old one.
    s.outlets.erase(reinterpret_cast<t_object *>(x));
    --s.liveObjects;
    std::free(x);
}

t_outlet *outlet_new(t_object *owner, t_symbol *type)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "outlet_new");
    // The first outlet of an object creates its list; the order of the calls is the index that
    // standin_outlet_type uses.
    auto &list = s.outlets[owner];
    list.emplace_back(new _outlet{owner, type});
    return list.back().get();
}

// Only the call is counted; the value goes nowhere, since outlets have no connections here.
void outlet_float(t_outlet *, t_float)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "outlet_float");
}

t_clock *clock_new(void *owner, t_method fn)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "clock_new");
    // Owned by the library until it calls clock_free; pd_free does not release an object's clocks.
    return new _clock{owner, fn};
}

void outlet_anything(t_outlet *, t_symbol *, int, t_atom *)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "outlet_anything");
}

void clock_unset(t_clock *)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "clock_unset");
}

void pd_error(const void *, const char *fmt, ...)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "pd_error");
    va_list ap;
    va_start(ap, fmt);
    printTo("error", fmt, ap);
    va_end(ap);
}

// Counted but not armed, so fn is not called however long a test waits.
void clock_delay(t_clock *, double)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "clock_delay");
}

void clock_free(t_clock *c)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "clock_free");
    delete c;
}

// Time stands still here. This function and the next neither lock nor count, so standin_call_count
// gives 0 for both.
double clock_getlogicaltime(void)
{
    return 0;
}

double clock_gettimesince(double)
{
    return 0;
}

void dsp_addv(t_perfroutine f, int n, t_int *vec)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "dsp_addv");
    // Copies vec[0] to vec[n - 1]; entries pile up in call order until standin_dsp_clear.
    s.dsp.push_back({f, std::vector<t_int>(vec, vec + n)});
}

t_float atom_getfloat(const t_atom *a)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "atom_getfloat");
    return a->a_type == A_FLOAT ? a->a_w.w_float : 0;
}

// Uses intern and not gensym for the fallback: gensym would take the lock a second time and add a
// call that the library did not make.
t_symbol *atom_getsymbol(const t_atom *a)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "atom_getsymbol");
    // Pd answers "float" for anything that is not a symbol.
    return a->a_type == A_SYMBOL ? a->a_w.w_symbol : intern(s, "float");
}

void post(const char *fmt, ...)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(s, "post");
    va_list ap;
    va_start(ap, fmt);
    printTo("post", fmt, ap);
    va_end(ap);
}

// Pd 0.53 still exports error() but no longer declares it.
extern "C" __declspec(dllexport) void error(const char *fmt, ...)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Counted apart from pd_error, though the console lines of both start with "error: ".
    record(s, "error");
    va_list ap;
    va_start(ap, fmt);
    printTo("error", fmt, ap);
    va_end(ap);
}

// ---- Control interface -----------------------------------------------------------------

int standin_call_count(const char *function)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Looked up with find, so that asking adds no entry. A misspelt name gives 0, just like a
    // function that was not called.
    auto it = s.calls.find(function);
    return it == s.calls.end() ? 0 : it->second;
}

int standin_foreign_thread_calls(void)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.foreignCalls;
}

int standin_console_size(void)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return static_cast<int>(s.console.size());
}

const char *standin_console_line(int i)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // The pointer leads into the stored string, so use or copy it before another line is added or
    // the console is cleared. An index out of range gives null.
    return i >= 0 && i < static_cast<int>(s.console.size())
               ? s.console[static_cast<size_t>(i)].c_str()
               : nullptr;
}

void standin_console_clear(void)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.console.clear();
}

t_class *standin_class(const char *name)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // The newest: a library loaded again registers its class again.
    for (auto it = s.classes.rbegin(); it != s.classes.rend(); ++it)
        if (std::string((*it)->name->s_name) == name)
            return it->get();
    return nullptr;
}

// This and the other readers of a single class take no lock and need a valid class pointer, such
// as standin_class returns when it finds the name.
t_newmethod standin_class_new(const t_class *c)
{
    return c->newMethod;
}

t_method standin_class_free(const t_class *c)
{
    return c->freeMethod;
}

size_t standin_class_size(const t_class *c)
{
    return c->size;
}

int standin_class_flags(const t_class *c)
{
    return c->flags;
}

int standin_class_arg(const t_class *c, int i)
{
    // Past the end this answers A_NULL, so a caller can step through the types until the
    // terminator just as if it had been stored.
    return i >= 0 && i < static_cast<int>(c->args.size()) ? c->args[static_cast<size_t>(i)]
                                                          : A_NULL;
}

t_method standin_class_bang(const t_class *c)
{
    return c->bang;
}

t_method standin_class_method(const t_class *c, const char *selector, int *firstArgType)
{
    // The first method with this selector wins. If there is none, the result is null and
    // firstArgType is left untouched.
    for (const auto &m : c->methods) {
        if (std::string(m.selector->s_name) == selector) {
            // A method without arguments reports A_NULL; pass null for firstArgType if the type is
            // of no interest.
            if (firstArgType)
                *firstArgType = m.args.empty() ? A_NULL : m.args[0];
            return m.fn;
        }
    }
    return nullptr;
}

int standin_live_objects(void)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.liveObjects;
}

int standin_outlet_count(const t_object *x)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // An object that made no outlets has no entry, hence the 0; the same goes for one already
    // freed.
    auto it = s.outlets.find(x);
    return it == s.outlets.end() ? 0 : static_cast<int>(it->second.size());
}

t_symbol *standin_outlet_type(const t_object *x, int i)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.outlets.find(x);
    if (it == s.outlets.end() || i < 0 || i >= static_cast<int>(it->second.size()))
        return nullptr;
    return it->second[static_cast<size_t>(i)]->type;
}

int standin_dsp_size(void)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return static_cast<int>(s.dsp.size());
}

t_perfroutine standin_dsp_routine(int i)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // at() throws std::out_of_range for a bad index, a negative one included, as the cast turns it
    // into a huge number. The two functions below do the same.
    return s.dsp.at(static_cast<size_t>(i)).routine;
}

int standin_dsp_argc(int i)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return static_cast<int>(s.dsp.at(static_cast<size_t>(i)).args.size());
}

const t_int *standin_dsp_args(int i)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Points into the stored copy, so it is good until standin_dsp_clear.
    return s.dsp.at(static_cast<size_t>(i)).args.data();
}

void standin_dsp_clear(void)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.dsp.clear();
}
