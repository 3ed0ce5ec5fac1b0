// The stand-in pd.dll: the Pd functions that kolvar~.dll imports (exactly the names of
// cmake/pd.def), backed by a tiny model of Pd that records what is called, plus this control
// interface for the stand-in host.
//
// Calls from a thread other than the one that loaded the stand-in are counted: the external
// must call Pd from Pd's own thread only.
#pragma once

#include <cstddef>
#include <m_pd.h>

#ifdef PD_STANDIN_BUILD
#    define PD_STANDIN_API extern "C" __declspec(dllexport)
#else
#    define PD_STANDIN_API extern "C" __declspec(dllimport)
#endif

// How often a Pd function was called, by name; and how many calls came from another thread.
PD_STANDIN_API int standin_call_count(const char *function);
PD_STANDIN_API int standin_foreign_thread_calls(void);

// Console lines, "post: ..." or "error: ...", in order.
PD_STANDIN_API int standin_console_size(void);
PD_STANDIN_API const char *standin_console_line(int i);
PD_STANDIN_API void standin_console_clear(void);

// The class last registered with class_new under this name; null if none.
PD_STANDIN_API t_class *standin_class(const char *name);
PD_STANDIN_API t_newmethod standin_class_new(const t_class *c);
PD_STANDIN_API t_method standin_class_free(const t_class *c);
PD_STANDIN_API size_t standin_class_size(const t_class *c);
PD_STANDIN_API int standin_class_flags(const t_class *c);
// Creation argument types given to class_new, A_NULL after the last.
PD_STANDIN_API int standin_class_arg(const t_class *c, int i);
PD_STANDIN_API t_method standin_class_bang(const t_class *c);
// The method added under `selector`, or null; *argTypes gets its first argument type.
PD_STANDIN_API t_method standin_class_method(const t_class *c, const char *selector,
                                             int *firstArgType);

// Objects made with pd_new and not yet given to pd_free.
PD_STANDIN_API int standin_live_objects(void);
// Outlets made on an object, and the type symbol of each.
PD_STANDIN_API int standin_outlet_count(const t_object *x);
PD_STANDIN_API t_symbol *standin_outlet_type(const t_object *x, int i);

// Perform routines added with dsp_addv since the last clear, with their arguments.
PD_STANDIN_API int standin_dsp_size(void);
PD_STANDIN_API t_perfroutine standin_dsp_routine(int i);
PD_STANDIN_API int standin_dsp_argc(int i);
PD_STANDIN_API const t_int *standin_dsp_args(int i);
PD_STANDIN_API void standin_dsp_clear(void);
