// What the two Pd classes of the library say and read alike: the ports line after a failed
// open and the settings' conversion from Pd's numbers. Pd's scheduler thread only.
#pragma once

#include <m_pd.h>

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

} // namespace kolvar
