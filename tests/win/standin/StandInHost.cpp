/*
 * Plays Pd's part for the external: loads its DLL, runs the set-up routine and drives the class
 * which that registers. load() must succeed first, since create(), bang() and startDsp() go
 * through the class it finds. startDsp() builds a chain of one perform routine, and runBlock()
 * then runs it for one block per call. The signal vectors stay in the host between the two,
 * because the routine's arguments may point into them.
 */
#include "StandInHost.h"

#include <cstring>

StandInHost::~StandInHost()
{
    unload();
}

bool StandInHost::load(const std::string &dllPath, const char *setupName)
{
    module = LoadLibraryA(dllPath.c_str());
    if (!module) {
        errorText = "LoadLibrary(" + dllPath + ") failed: " + std::to_string(GetLastError());
        return false;
    }
    const size_t slash = dllPath.find_last_of("\\/");
    moduleName = slash == std::string::npos ? dllPath : dllPath.substr(slash + 1);
    const FARPROC setup = GetProcAddress(module, setupName);
    if (!setup) {
        errorText = std::string("no export ") + setupName;
        return false;
    }
    reinterpret_cast<void (*)()>(reinterpret_cast<void *>(setup))();
    cls = standin_class("kolvar~");
    if (!cls) {
        errorText = "the set-up routine registered no class kolvar~";
        return false;
    }
    return true;
}

bool StandInHost::unload()
{
    if (!module)
        return true;
    const bool freed = FreeLibrary(module) != 0;
    module = nullptr;
    cls = nullptr;
    // FreeLibrary only drops one reference, so the bare file name is looked up to see that the DLL
    // has really left the process.
    return freed && GetModuleHandleA(moduleName.c_str()) == nullptr;
}

t_object *StandInHost::create(const std::vector<Arg> &args)
{
    std::vector<t_atom> atoms(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].isSymbol) {
            atoms[i].a_type = A_SYMBOL;
            atoms[i].a_w.w_symbol = gensym(args[i].symbol.c_str());
        } else {
            atoms[i].a_type = A_FLOAT;
            atoms[i].a_w.w_float = args[i].number;
        }
    }
    using Gimme = void *(*)(t_symbol *, int, t_atom *);
    // Through void (*)(), the generic function type, as Pd does.
    const Gimme ctor =
        reinterpret_cast<Gimme>(reinterpret_cast<void (*)()>(standin_class_new(cls)));
    return static_cast<t_object *>(
        ctor(gensym("kolvar~"), static_cast<int>(atoms.size()), atoms.data()));
}

void StandInHost::bang(t_object *x)
{
    reinterpret_cast<void (*)(t_object *)>(standin_class_bang(cls))(x);
}

void StandInHost::destroy(t_object *x)
{
    pd_free(&x->ob_pd);
}

bool StandInHost::startDsp(t_object *x, int n)
{
    int argType = -1;
    const t_method dsp = standin_class_method(cls, "dsp", &argType);
    if (!dsp || argType != A_CANT)
        return false;
    // Sized before the loop takes the elements' addresses; growing it later would leave sp
    // dangling.
    signals.assign(6, t_signal{});
    std::vector<t_signal *> sp;
    for (size_t k = 0; k < 6; ++k) {
        // Not zero, so a routine that writes nothing is seen.
        vectors[k].assign(static_cast<size_t>(n), 12345.0f);
        signals[k].s_n = n;
        signals[k].s_vec = vectors[k].data();
        signals[k].s_sr = 44100;
        signals[k].s_vecsize = n;
        sp.push_back(&signals[k]);
    }
    standin_dsp_clear();
    reinterpret_cast<void (*)(t_object *, t_signal **)>(dsp)(x, sp.data());
    if (standin_dsp_size() != 1 || standin_dsp_argc(0) != 8)
        return false;
    // Laid out like Pd's own chain: the routine at index 0, its 8 arguments at 1 to 8, 9 words in
    // all.
    chain.assign(1, reinterpret_cast<t_int>(standin_dsp_routine(0)));
    const t_int *args = standin_dsp_args(0);
    chain.insert(chain.end(), args, args + 8);
    return true;
}

bool StandInHost::runBlock()
{
    if (chain.empty())
        return false;
    const t_perfroutine routine = reinterpret_cast<t_perfroutine>(chain[0]);
    t_int *w = chain.data();
    // A perform routine returns the address just past its arguments, here w + 9; with any other
    // value Pd would go on at the wrong word.
    return routine(w) == w + chain.size();
}
