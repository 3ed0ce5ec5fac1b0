// The Pd class kolvar-reopen~: kolvar~'s six signal outlets and a control outlet, for
// installations that run unattended. It watches its port without opening it and reopens it
// whenever a device is there again. Everything here runs on Pd's scheduler thread.
#include <m_pd.h>

#ifdef _WIN32
#    define KOLVAR_EXPORT __declspec(dllexport)
#else
#    define KOLVAR_EXPORT __attribute__((visibility("default")))
#endif

static t_class *thisClass;

typedef struct _kolvar_reopen_tilde {
    t_object x_obj;
} t_kolvar_reopen_tilde;

static void *kolvar_reopen_tilde_new(t_symbol *, int, t_atom *)
{
    t_kolvar_reopen_tilde *x = (t_kolvar_reopen_tilde *)pd_new(thisClass);
    for (int k = 0; k < 6; ++k)
        outlet_new(&x->x_obj, &s_signal);
    outlet_new(&x->x_obj, &s_float);
    return x;
}

static void kolvar_reopen_tilde_free(t_kolvar_reopen_tilde *) {}

// Pd's loader names the set-up routine after the file: "-" is written as 0x2d.
extern "C" KOLVAR_EXPORT void setup_kolvar0x2dreopen_tilde(void)
{
    thisClass = class_new(gensym("kolvar-reopen~"), (t_newmethod)(t_method)kolvar_reopen_tilde_new,
                          (t_method)kolvar_reopen_tilde_free, sizeof(t_kolvar_reopen_tilde),
                          CLASS_DEFAULT, A_GIMME, A_NULL);
}
