// What the two Pd classes of the library do alike: the ports line after a failed open, the
// settings' conversion from Pd's numbers, the perform routine's arguments. Pd's scheduler
// thread only.
#pragma once

#include "Channels.h"

#include <m_pd.h>

// The set-up routine is the one symbol a library file exports.
#ifdef _WIN32
#    define KOLVAR_EXPORT __declspec(dllexport)
#else
#    define KOLVAR_EXPORT __attribute__((visibility("default")))
#endif

// Pd still exports error() but its header no longer declares it.
extern "C" {
EXTERN void error(const char *fmt, ...) ATTRIBUTE_FORMAT_PRINTF(1, 2);
}

namespace kolvar
{

// The class whose console lines kolvar-reopen~ repeats (the device line, the reasons).
constexpr const char *kKolvarName = "kolvar~";

// Truncates toward zero like a C cast, which is undefined for numbers beyond the int range
// (and NaN): those are clamped instead. Only the low 8 bits reach the device.
int toSetting(t_float f);

// "CLASS: serial ports here: ..." or "CLASS: no serial port found". Reads directories only
// (never opens a port).
void postPorts(const char *className);

// A perform routine's arguments: w[1] the object or its model, w[2] the block size, then
// w[3]..w[8] the six channels' vectors in Pd's sample type (double in a PD_FLOATSIZE 64 build).
constexpr int kPerformArgs = 2 + kNumChannels;
inline void channelVectors(const t_int *w, t_sample *outs[kNumChannels])
{
    for (int k = 0; k < kNumChannels; ++k)
        outs[k] = (t_sample *)w[3 + k];
}

} // namespace kolvar
