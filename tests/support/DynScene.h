// Scenes of kolvar~ objects in the host patch's [pd dyn] (tests/e2e/patches/e2e-host.pd),
// made by messages as a patch would make them at run time, through any Pd runner that has
// send(): PdProcess for the Linux tests, WinPd for Pd for Windows. `objects` counts what
// [pd dyn] holds, for the indices of the connect messages.
#pragma once

#include <string>

namespace testsupport
{

// [kolvar~ <args>] in [pd dyn], its six outlets into [kv-show <name>]. The connections also
// rebuild the DSP graph.
template <class Pd>
bool addDynSensor(Pd &pd, int &objects, const std::string &name, const std::string &args)
{
    const int obj = objects;
    const std::string x = std::to_string(10 + 40 * (obj / 2));
    bool ok = pd.send("pd-dyn obj " + x + " 10 kolvar~ " + args) &&
              pd.send("pd-dyn obj " + x + " 60 kv-show " + name);
    for (int k = 0; k < 6; ++k)
        ok = ok && pd.send("pd-dyn connect " + std::to_string(obj) + " " + std::to_string(k) + " " +
                           std::to_string(obj + 1) + " " + std::to_string(k));
    objects += 2;
    return ok;
}

// Deletes everything in [pd dyn].
template <class Pd> bool clearDyn(Pd &pd, int &objects)
{
    objects = 0;
    return pd.send("pd-dyn clear");
}

} // namespace testsupport
