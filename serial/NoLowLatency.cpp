// POSIX systems other than Linux: no latency flag to set (see LowLatency.h).
#include "LowLatency.h"

namespace serial
{

LatencyHold lowerLatency(int)
{
    return {};
}

void restoreLatency(int, LatencyHold &hold)
{
    hold = {};
}

} // namespace serial
