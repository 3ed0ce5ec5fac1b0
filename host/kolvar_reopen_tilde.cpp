// The Pd class kolvar-reopen~: kolvar~'s six signal outlets and a control outlet, for
// installations that run unattended. It watches its port without opening it and opens it
// again whenever it is there; the logic is Reopener's (sensor/), driven by a Pd clock.
//
// Everything here runs on Pd's scheduler thread: the clock, the perform routine, creation and
// deletion. The port is opened and the settings are sent on the reader's own thread, so a
// device that takes nothing never stops Pd.
#include "HostCommon.h"
#include "Reopener.h"
#include "SerialPortList.h"

#include <exception>
#include <m_pd.h>
#include <new>
#include <string>

#ifdef _WIN32
#    include <windows.h>
#else
#    include <dlfcn.h>
#endif

namespace
{
const char *const kClassName = "kolvar-reopen~";
// Pd 0.54's flag for a class that sets its outlets' channel counts itself.
constexpr int kClassMultichannel = 0x10;

// Pd 0.54 and later; looked up when the library loads, so that it still loads in older Pd.
typedef void (*t_setmultiout)(t_signal **sig, int nchans);
t_setmultiout setMultiOut = nullptr;

t_setmultiout findSetMultiOut()
{
#ifdef _WIN32
    HMODULE pd = GetModuleHandleA("pd.dll");
    FARPROC f = pd ? GetProcAddress(pd, "signal_setmultiout") : nullptr;
    if (!f)
        f = GetProcAddress(GetModuleHandleA(nullptr), "signal_setmultiout");
    return reinterpret_cast<t_setmultiout>(reinterpret_cast<void (*)()>(f));
#else
    return reinterpret_cast<t_setmultiout>(dlsym(RTLD_DEFAULT, "signal_setmultiout"));
#endif
}
} // namespace

static t_class *thisClass;

struct PdReopenerHost;

typedef struct _kolvar_reopen_tilde {
    t_object x_obj;
    Reopener *reopener;
    PdReopenerHost *host;
    t_clock *clock;
    double createdAt; // Pd's logical time at creation: the reopener's clock starts there
    int multichannel; // -m: one six-channel outlet instead of six
    t_outlet *control;
} t_kolvar_reopen_tilde;

// What the reopener does to Pd and the port, for one object.
struct PdReopenerHost final : ReopenerHost {
    PdReopenerHost(t_kolvar_reopen_tilde *owner, int s1, int s2)
        : x(owner), setting1(s1), setting2(s2)
    {
    }

    bool portPresent(const std::string &name) override { return serialPortPresent(name); }
    std::unique_ptr<ReopenAttempt> startAttempt(const std::string &port,
                                                const double (&initial)[kNumChannels]) override
    {
        try {
            return std::unique_ptr<ReopenAttempt>(
                new ModelAttempt(setting1, setting2, port, initial));
        } catch (const std::exception &) {
            return nullptr; // bad_alloc, or the lock could not be made: tried again later
        }
    }
    void sayWaiting(const std::string &port) override
    {
        post("%s: waiting for %s", kClassName, port.c_str());
    }
    // kolvar~'s own lines, so that a console reads the same with either object.
    void sayOpened(const std::string &port) override
    {
        post("%s: device: %s", kolvar::kKolvarName, port.c_str());
    }
    void sayWhyNot(const std::string &reason) override
    {
        post("%s: %s", kolvar::kKolvarName, reason.c_str());
    }
    void portHeld(bool held) override { outlet_float(x->control, held ? 1 : 0); }

    t_kolvar_reopen_tilde *x;
    const int setting1, setting2;
};

static void kolvar_reopen_tilde_tick(t_kolvar_reopen_tilde *x)
{
    const int next = x->reopener->tick(clock_gettimesince(x->createdAt));
    if (next != Reopener::kNoTick)
        clock_delay(x->clock, next);
}

// After a message: the reopener acts on it at once, in this logical time.
static void kolvar_reopen_tilde_tickNow(t_kolvar_reopen_tilde *x)
{
    clock_delay(x->clock, 0);
}

// Without a port there is nothing to wait for: it fails as kolvar~ does.
static void *kolvar_reopen_tilde_noPort(t_kolvar_reopen_tilde *x)
{
    post("%s: device: ", kClassName);
    error("%s: %s", kClassName, startFailureText(StartFailure::NoDevice));
    post("%s: no port given: the port is the third argument, after the two settings: "
         "[kolvar~/kolvar-reopen~ 8 1 PORT]",
         kClassName);
    kolvar::postPorts(kClassName);
    pd_free(&x->x_obj.ob_pd);
    return nullptr;
}

// Makes the outlets, the reopener and its clock; false if memory ran out.
static bool kolvar_reopen_tilde_make(t_kolvar_reopen_tilde *x, int setting1, int setting2,
                                     const char *port)
{
    for (int k = 0; k < (x->multichannel ? 1 : kNumChannels); ++k)
        outlet_new(&x->x_obj, &s_signal);
    x->control = outlet_new(&x->x_obj, &s_float);
    try {
        x->host = new PdReopenerHost(x, setting1, setting2);
        x->reopener = new Reopener(*x->host, port);
    } catch (const std::exception &) {
        return false;
    }
    x->createdAt = clock_getlogicaltime();
    x->clock = clock_new(x, (t_method)kolvar_reopen_tilde_tick);
    // The first tick sends the control outlet's first value, once the patch is connected.
    clock_delay(x->clock, 0);
    return true;
}

// Arguments: [-m] setting1 (default 8), setting2 (default 1), port, as kolvar~'s.
static void *kolvar_reopen_tilde_new(t_symbol *, int argc, t_atom *argv)
{
    t_kolvar_reopen_tilde *x = (t_kolvar_reopen_tilde *)pd_new(thisClass);
    if (!x)
        return nullptr;
    if (argc > 0 && argv[0].a_type == A_SYMBOL && atom_getsymbol(&argv[0]) == gensym("-m")) {
        if (!setMultiOut) {
            error("%s: -m (one multichannel outlet) needs Pd 0.54 or later", kClassName);
            pd_free(&x->x_obj.ob_pd);
            return nullptr;
        }
        x->multichannel = 1;
        --argc;
        ++argv;
    }
    if (argc < 3)
        return kolvar_reopen_tilde_noPort(x);
    const int setting1 = kolvar::toSetting(atom_getfloat(&argv[0]));
    const int setting2 = kolvar::toSetting(atom_getfloat(&argv[1]));
    const char *port = atom_getsymbol(&argv[2])->s_name;
    if (!*port)
        return kolvar_reopen_tilde_noPort(x);
    if (!kolvar_reopen_tilde_make(x, setting1, setting2, port)) {
        error("%s: assertion failed: %s", kClassName, "x->reopener = new Reopener()");
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }
    return x;
}

// Deletes the reader at once (which lets the port go) and unsets the clock: nothing follows.
static void kolvar_reopen_tilde_free(t_kolvar_reopen_tilde *x)
{
    if (x->clock)
        clock_free(x->clock);
    delete x->reopener;
    delete x->host;
}

static void kolvar_reopen_tilde_bang(t_kolvar_reopen_tilde *) {}

// "ports": the serial ports here, as the failed-open line of kolvar~ lists them (no port is
// opened), out of the control outlet as one message "ports NAME1 NAME2 ...".
static void kolvar_reopen_tilde_ports(t_kolvar_reopen_tilde *x)
{
    t_atom names[kMaxListedPorts];
    int n = 0;
    try {
        for (const std::string &port : listSerialPorts()) {
            if (n == (int)kMaxListedPorts)
                break;
            SETSYMBOL(&names[n], gensym(port.c_str())); // a macro: its arguments go twice
            ++n;
        }
    } catch (const std::exception &) {
        n = 0; // bad_alloc: as if none were found
    }
    outlet_anything(x->control, gensym("ports"), n, names);
}

// "port NAME": from now on NAME is watched instead. The box's text stays as it was typed.
static void kolvar_reopen_tilde_port(t_kolvar_reopen_tilde *x, t_symbol *, int argc, t_atom *argv)
{
    if (argc < 1 || argv[0].a_type != A_SYMBOL || !*argv[0].a_w.w_symbol->s_name) {
        pd_error(x, "%s: port needs a name: port /dev/ttyACM0 (or COM3)", kClassName);
        return;
    }
    x->reopener->watch(argv[0].a_w.w_symbol->s_name);
    kolvar_reopen_tilde_tickNow(x);
}

// "close": lets go of the port and tries nothing until "open".
static void kolvar_reopen_tilde_close(t_kolvar_reopen_tilde *x)
{
    x->reopener->close();
    clock_unset(x->clock);
}

// "open": looks for the port and opens it at once, without the back-off's wait.
static void kolvar_reopen_tilde_open(t_kolvar_reopen_tilde *x)
{
    x->reopener->open();
    kolvar_reopen_tilde_tickNow(x);
}

using kolvar::kPerformArgs;

// w[1] is the object, w[2] the block size, w[3]..w[8] the six channels' vectors (six
// outlets, or the six channels of one multichannel outlet). The reader behind the object
// changes between blocks (on the same thread), so it is looked up each time.
static t_int *kolvar_reopen_tilde_perform(t_int *w)
{
    t_kolvar_reopen_tilde *x = (t_kolvar_reopen_tilde *)w[1];
    t_sample *outs[kNumChannels];
    kolvar::channelVectors(w, outs);
    x->reopener->fill(outs, (unsigned)w[2]);
    return w + 1 + kPerformArgs;
}

static void kolvar_reopen_tilde_dsp(t_kolvar_reopen_tilde *x, t_signal **sp)
{
    t_int args[kPerformArgs];
    args[0] = (t_int)x;
    if (setMultiOut && x->multichannel) {
        setMultiOut(&sp[0], kNumChannels);
        args[1] = (t_int)sp[0]->s_n;
        for (int k = 0; k < kNumChannels; ++k)
            args[2 + k] = (t_int)(sp[0]->s_vec + k * sp[0]->s_n);
    } else {
        // A multichannel class gets no outlet signals of its own: one channel each.
        for (int k = 0; setMultiOut && k < kNumChannels; ++k)
            setMultiOut(&sp[k], 1);
        args[1] = (t_int)sp[0]->s_n;
        for (int k = 0; k < kNumChannels; ++k)
            args[2 + k] = (t_int)sp[k]->s_vec;
    }
    dsp_addv(kolvar_reopen_tilde_perform, kPerformArgs, args);
}

// Pd's loader names the set-up routine after the file: "-" is written as 0x2d.
extern "C" KOLVAR_EXPORT void setup_kolvar0x2dreopen_tilde(void)
{
    setMultiOut = findSetMultiOut();
    thisClass = class_new(gensym(kClassName), (t_newmethod)(t_method)kolvar_reopen_tilde_new,
                          (t_method)kolvar_reopen_tilde_free, sizeof(t_kolvar_reopen_tilde),
                          CLASS_DEFAULT | (setMultiOut ? kClassMultichannel : 0), A_GIMME, A_NULL);
    if (!thisClass) {
        error("%s: not loaded: this %d-bit-float Pd needs %s, the library for its float size",
              kClassName, KOLVAR_OTHER_FLOATSIZE, KOLVAR_OTHER_FLOATSIZE_FILE);
        return;
    }
    class_addbang(thisClass, (t_method)kolvar_reopen_tilde_bang);
    class_addmethod(thisClass, (t_method)kolvar_reopen_tilde_ports, gensym("ports"), A_NULL);
    class_addmethod(thisClass, (t_method)kolvar_reopen_tilde_port, gensym("port"), A_GIMME, A_NULL);
    class_addmethod(thisClass, (t_method)kolvar_reopen_tilde_close, gensym("close"), A_NULL);
    class_addmethod(thisClass, (t_method)kolvar_reopen_tilde_open, gensym("open"), A_NULL);
    class_addmethod(thisClass, (t_method)kolvar_reopen_tilde_dsp, gensym("dsp"), A_CANT, A_NULL);
}
