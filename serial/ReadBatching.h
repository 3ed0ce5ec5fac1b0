// When a port read should wait a moment first, so that it takes many readings at once.
//
// A device that sends faster than the 57600-baud line can carry (a full-speed USB device
// can) would otherwise wake the reader for every packet, although Pd looks at the values
// only once per audio block (1.45 ms at 44100/64). At such rates the reader waits one batch
// window before its next read and takes the whole batch at once. At or below the line rate
// every read still waits for its first byte, so latency there is unchanged; and a device
// sending so fast that a window's worth would not fit a quarter of the buffer is read
// without pause, so the reader keeps up with it.
//
// Part of a port buffer; used by its one thread.
#pragma once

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
    bool moreWaiting() const { return lastReadLarge; }
    // Whether the next read should first wait until windowEnd().
    bool due() const
    {
        return !lastReadLarge && bytesPerMs >= kMinBytesPerMs && bytesPerMs < bufferSize / 4;
    }
    Clock::time_point windowEnd() const { return lastReadAt + kWindow; }

private:
    static constexpr std::chrono::milliseconds kWindow{1};
    static constexpr double kMinBytesPerMs = 8.0; // above the line's 5.76 bytes per millisecond
    static constexpr std::chrono::milliseconds kRatePeriod{10};

    const int bufferSize;
    bool lastReadLarge = true; // the last read took half a buffer or more: more may wait
    Clock::time_point lastReadAt{};
    Clock::time_point rateStart{}; // start of the current rate period
    long rateBytes = 0;            // bytes read in the current period
    double bytesPerMs = 0.0;       // rate over the last full period
};
