// A device that keeps sending: the same round of readings as binary packets, over and over,
// from a thread of its own, from start() until stop(), through any device end. Under Wine a
// port read returns only once a full buffer (4096 bytes) is waiting or the read time-out has
// passed, so a device that streams is what lets reads end promptly there, as they do on
// Windows and POSIX with any data. Portable.
//
// Declare it before the model or object that reads the port: that one must be deleted while
// the device still streams, or under Wine its last read waits out the time-out.
#pragma once

#include "DeviceEnd.h"
#include "DevicePacket.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

class Streamer
{
public:
    explicit Streamer(DeviceEnd &device) : link(device) {}
    ~Streamer() { stop(); }
    Streamer(const Streamer &) = delete;
    Streamer &operator=(const Streamer &) = delete;

    void start(const std::vector<devsim::Reading> &round);
    void stop();

private:
    DeviceEnd &link;
    std::string batch;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// The round of six readings, one per channel, at the given frequencies.
std::vector<devsim::Reading> roundOf(const double (&hz)[6]);
// What the model stores for a reading: the period in milliseconds, then its inverse, in
// double precision and in that order.
double frequencyOf(const devsim::Reading &r);
// The packets of `rounds` repetitions of `round`.
std::string packets(const std::vector<devsim::Reading> &round, int rounds);
