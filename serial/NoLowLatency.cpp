// POSIX systems other than Linux: no latency flag to set (see LowLatency.h).
#include "LowLatency.h"

namespace serial
{

LatencyChange lowerLatency(int)
{
    return {};
}

void restoreLatency(int, LatencyChange &change)
{
    change = {};
}

} // namespace serial
