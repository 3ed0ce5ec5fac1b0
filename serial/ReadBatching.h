// When a port read should wait a moment first, so that it takes many readings at once: why,
// and the rates, in docs/DECISIONS.md, "Fast devices are read in batches".
//
// Part of a port buffer; used by its one thread.
#pragma once

#include "Wire.h"

#include <chrono>

class ReadBatching
{
public:
    using Clock = std::chrono::steady_clock;

    explicit ReadBatching(int size) : bufferSize(size) {}

    // After each read that brought n > 0 bytes.
    void noteRead(long n);
    // The last read took half a buffer or more, so more is likely waiting already: read at
    // once rather than wait first. (A Linux pty hands over at most 4095 bytes a read, so
    // "large" is half a buffer.)
    bool readAtOnce() const { return lastReadLarge; }
    // Bytes arrive faster than the line carries, and not so fast that a window's worth would
    // not fit a quarter of the buffer: the next read should first wait until windowEnd().
    bool waitWindowFirst() const
    {
        return !lastReadLarge && bytesPerMs >= kMinBytesPerMs && bytesPerMs < bufferSize / 4;
    }
    Clock::time_point windowEnd() const { return lastReadAt + kWindow; }

private:
    static constexpr std::chrono::milliseconds kWindow{1};
    // Faster than the line carries, by a margin: a device at the line's rate whose bytes
    // arrive unevenly is not taken for a fast one. 8.06 bytes per millisecond.
    static constexpr double kMinBytesPerMs = 1.4 * wire::kBytesPerMs;
    static constexpr std::chrono::milliseconds kRatePeriod{10};

    const int bufferSize;
    bool lastReadLarge = true; // the last read took half a buffer or more: more may wait
    Clock::time_point lastReadAt{};
    Clock::time_point rateStart{}; // start of the current rate period
    long rateBytes = 0;            // bytes read in the current period
    double bytesPerMs = 0.0;       // rate over the last full period
};
