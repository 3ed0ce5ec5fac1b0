// The Pd class kolvar~: six signal outlets carrying the six channels of a frequency sensor.
// Everything here runs on Pd's scheduler thread; the device work lives in SensorReader2.
#include "HostCommon.h"
#include "SensorReader2.h"

#include <exception>
#include <m_pd.h>
#include <string>

namespace
{
const char *const kClassName = kolvar::kKolvarName;
} // namespace

static t_class *thisClass;

typedef struct _kolvar_tilde {
    t_object x_obj;
    SensorReader2 *model;
    t_outlet *outlet0;
    t_outlet *outlet1;
    t_outlet *outlet2;
    t_outlet *outlet3;
    t_outlet *outlet4;
    t_outlet *outlet5;
} t_kolvar_tilde;
// One outlet field per channel, as Pd patches know the object: a change of the channel
// count must change these fields (and kolvar_tilde_new, which makes them) too.
static_assert(kNumChannels == 6, "t_kolvar_tilde has the six fields outlet0 .. outlet5");

static t_outlet *signalout(t_kolvar_tilde *x)
{
    return outlet_new(&x->x_obj, &s_signal);
}

// Frees what a failed creation made so far; kolvar_tilde_free deletes the model, whose
// reader has already ended, so no thread and no port stay behind.
static void *kolvar_tilde_fail(t_kolvar_tilde *x, const char *step)
{
    if (step)
        error("%s: assertion failed: %s", kClassName, step);
    pd_free(&x->x_obj.ob_pd);
    return nullptr;
}

// After a wrong or missing port, the ports there are, so the user need not look elsewhere.
// Only here, at a failed creation.
static void kolvar_tilde_postPorts()
{
    kolvar::postPorts(kClassName);
}

// After the error line: what happened, in words the user can act on (the system's reason).
static void kolvar_tilde_postReason(const SensorReader2 &model)
{
    try {
        const std::string reason =
            startFailureReason(model.startFailure(), model.systemError(), model.device());
        if (!reason.empty())
            post("%s: %s", kClassName, reason.c_str());
    } catch (const std::exception &) {
        // bad_alloc: the error line above has said what failed
    }
}

// After "no port given": the way to the help from here. Help on a box that failed to create
// opens the help of Pd's text class, so give the help patch's place (the folder Pd loaded
// the class from) and the menu that opens it.
static void kolvar_tilde_postHelp()
{
    post("%s: its help, with an example to try without a sensor: File > Open, %s/%s-help.pd",
         kClassName, class_gethelpdir(thisClass), kClassName);
}

static SensorReader2 *newModel()
{
    try {
        return new SensorReader2();
    } catch (const std::exception &) {
        // bad_alloc, or the thread library failing to make the lock: no exception may
        // reach Pd.
        return nullptr;
    }
}

// Arguments: setting1 (default 8), setting2 (default 1), device path. Null on failure.
static void *kolvar_tilde_new(t_symbol *, int argc, t_atom *argv)
{
    t_kolvar_tilde *x = (t_kolvar_tilde *)pd_new(thisClass);
    if (!x) {
        error("%s: assertion failed: %s", kClassName, "x = (t_kolvar_tilde*)pd_new(thisClass)");
        return nullptr;
    }
    x->model = nullptr;
    if (!(x->outlet0 = signalout(x)))
        return kolvar_tilde_fail(x, "x->outlet0 = signalout(x)");
    if (!(x->outlet1 = signalout(x)))
        return kolvar_tilde_fail(x, "x->outlet1 = signalout(x)");
    if (!(x->outlet2 = signalout(x)))
        return kolvar_tilde_fail(x, "x->outlet2 = signalout(x)");
    if (!(x->outlet3 = signalout(x)))
        return kolvar_tilde_fail(x, "x->outlet3 = signalout(x)");
    if (!(x->outlet4 = signalout(x)))
        return kolvar_tilde_fail(x, "x->outlet4 = signalout(x)");
    if (!(x->outlet5 = signalout(x)))
        return kolvar_tilde_fail(x, "x->outlet5 = signalout(x)");
    if (!(x->model = newModel()))
        return kolvar_tilde_fail(x, "x->model = new SensorReader2()");

    if (argc > 0)
        x->model->setSetting1(kolvar::toSetting(atom_getfloat(&argv[0])));
    if (argc > 1)
        x->model->setSetting2(kolvar::toSetting(atom_getfloat(&argv[1])));
    if (argc > 2)
        x->model->setDevice(atom_getsymbol(&argv[2])->s_name);

    const bool ok = x->model->start();
    post("%s: device: %s", kClassName, x->model->device().c_str());
    if (ok)
        return x;
    error("%s: %s", kClassName, x->model->lastError().c_str());
    kolvar_tilde_postReason(*x->model);
    if (x->model->startFailure() == StartFailure::NoDevice)
        kolvar_tilde_postHelp();
    if (portMayBeWrong(x->model->startFailure()))
        kolvar_tilde_postPorts();
    return kolvar_tilde_fail(x, nullptr);
}

static void kolvar_tilde_free(t_kolvar_tilde *x)
{
    delete x->model;
    x->model = nullptr;
}

static void kolvar_tilde_bang(t_kolvar_tilde *) {}

using kolvar::kPerformArgs;

// w[0] is this routine, w[1] the model, w[2] the block size, w[3]..w[8] the six outlet
// vectors, whose sample type picks the model's fill of that type. Returns the next routine's
// place, past the arguments.
static t_int *kolvar_tilde_perform(t_int *w)
{
    SensorReader2 *model = (SensorReader2 *)w[1];
    t_sample *outs[kNumChannels];
    kolvar::channelVectors(w, outs);
    model->fill(outs, (unsigned)w[2]);
    return w + 1 + kPerformArgs;
}

// No signal inlets, so sp[0]..sp[5] are the six outlets in order.
static void kolvar_tilde_dsp(t_kolvar_tilde *x, t_signal **sp)
{
    t_int args[kPerformArgs];
    args[0] = (t_int)x->model;
    args[1] = (t_int)sp[0]->s_n;
    for (int k = 0; k < kNumChannels; ++k)
        args[2 + k] = (t_int)sp[k]->s_vec;
    dsp_addv(kolvar_tilde_perform, kPerformArgs, args);
}

extern "C" KOLVAR_EXPORT void kolvar_tilde_setup(void)
{
    // Through t_method, the generic function type that -Wcast-function-type accepts.
    thisClass = class_new(gensym(kClassName), (t_newmethod)(t_method)kolvar_tilde_new,
                          (t_method)kolvar_tilde_free, sizeof(t_kolvar_tilde), CLASS_DEFAULT,
                          A_GIMME, A_NULL);
    if (!thisClass) {
        // Pd refuses a library built for the other float size (and has said so): name the
        // file of the package that this Pd loads instead, and print no banner.
        error("%s: not loaded: this %d-bit-float Pd needs %s, the library for its float size",
              kClassName, KOLVAR_OTHER_FLOATSIZE, KOLVAR_OTHER_FLOATSIZE_FILE);
        return;
    }
    class_addbang(thisClass, (t_method)kolvar_tilde_bang);
    class_addmethod(thisClass, (t_method)kolvar_tilde_dsp, gensym("dsp"), A_CANT, A_NULL);
    post("%s: six-channel frequency sensor input, by the kolvar~ developers (BSD licence)",
         kClassName);
}
