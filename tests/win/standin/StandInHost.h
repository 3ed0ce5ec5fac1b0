// The stand-in host: plays Pd for kolvar~.dll on Windows, where no Windows build of Pd can be
// had. It loads the library with LoadLibrary (its Pd imports resolve against the stand-in
// pd.dll beside the program), calls the set-up routine, and then creates, signals, processes
// and deletes objects the way Pd's scheduler thread does.
#pragma once

#include "PdStandIn.h"

#include <string>
#include <vector>
#include <windows.h>

class StandInHost
{
public:
    StandInHost() = default;
    ~StandInHost();
    StandInHost(const StandInHost &) = delete;
    StandInHost &operator=(const StandInHost &) = delete;

    // LoadLibrary, then the exported kolvar_tilde_setup. False with error() on failure.
    bool load(const std::string &dllPath, const char *setupName = "kolvar_tilde_setup");
    // FreeLibrary; true if the library is then gone from the process.
    bool unload();
    bool loaded() const { return module != nullptr; }
    const std::string &error() const { return errorText; }
    // The class registered by the set-up routine.
    t_class *pdClass() const { return cls; }

    // A creation argument: a number or a symbol.
    struct Arg {
        bool isSymbol;
        t_float number;
        std::string symbol;
    };
    static Arg num(t_float f) { return {false, f, ""}; }
    static Arg sym(const std::string &s) { return {true, 0, s}; }

    // The class's constructor with these arguments, as Pd calls it (A_GIMME); null if the
    // creation failed.
    t_object *create(const std::vector<Arg> &args);
    void bang(t_object *x);
    // Deletion as in Pd: pd_free, which runs the class's free method.
    void destroy(t_object *x);

    // Builds the signal chain of one object: its "dsp" method with six fresh output vectors
    // of n samples. False if it did not register one perform routine with 8 arguments.
    bool startDsp(t_object *x, int n);
    // One audio block: the perform routine once. False if it did not return w + 9.
    bool runBlock();
    const std::vector<t_sample> &outlet(int k) const { return vectors[static_cast<size_t>(k)]; }

private:
    HMODULE module = nullptr;
    std::string moduleName;
    t_class *cls = nullptr;
    std::vector<std::vector<t_sample>> vectors = std::vector<std::vector<t_sample>>(6);
    std::vector<t_signal> signals;
    std::vector<t_int> chain; // as in Pd's DSP chain: the routine, then its arguments
    std::string errorText;
};
