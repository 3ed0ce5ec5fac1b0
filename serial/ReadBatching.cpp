#include "ReadBatching.h"

// Keeps the time of the last read and the rate at which bytes arrive, measured over
// periods of at least kRatePeriod.
void ReadBatching::noteRead(long n)
{
    lastReadAt = Clock::now();
    lastReadLarge = n >= bufferSize / 2;
    rateBytes += n;
    const std::chrono::duration<double, std::milli> elapsed = lastReadAt - rateStart;
    if (elapsed >= kRatePeriod) {
        bytesPerMs = static_cast<double>(rateBytes) / elapsed.count();
        rateBytes = 0;
        rateStart = lastReadAt;
    }
}
