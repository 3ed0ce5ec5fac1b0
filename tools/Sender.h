// What the device simulator sends, and when: the background thread's loop, which paces
// readings (or sends them as fast as the port takes them), batches them, drops what a full
// port cannot take, and ends in silence, a limit or a hang-up as SimOptions says. The line
// itself, and the other threads, it reaches only through SenderLine.
#pragma once

#include "SimOptions.h"

#include <chrono>
#include <climits>
#include <cstddef>
#include <functional>
#include <string>

namespace devsim
{

// What the Sender needs of the simulator around it. Called on the background thread only.
class SenderLine
{
public:
    using Clock = std::chrono::steady_clock;

    // The controlling thread has asked to stop; or someone, to hang up.
    virtual bool stopAsked() const = 0;
    virtual bool hangUpAsked() const = 0;
    // Closes the device end as a hang-up ("hang-up" in the log).
    virtual void hangUpNow() = 0;
    // The port went away under the simulator: "port closed" in the log, then the close.
    virtual void portClosed() = 0;
    virtual void log(const std::string &line) = 0;
    // What the port side has not read yet, in bytes; -1 if unknown.
    virtual long unreadBytes() const = 0;
    // Writes what the port takes now of batch[pos..) and moves pos on. False if the port has
    // gone (an error other than a full port).
    virtual bool writeSome(const std::string &batch, size_t &pos) = 0;
    // A batch went out in full, with this many readings.
    virtual void batchWritten(long readings) = 0;
    // Readings that never went out.
    virtual void countDropped(long readings) = 0;
    // A new client: what the port has not read yet is stale; the batch the Sender had begun
    // is abandoned (the Sender counts it dropped).
    virtual void discardUnread() = 0;
    // Waits at most `timeout` (negative: no limit) for input, for room to write if `forRoom`,
    // or for a wake-up, and takes what came in: settings messages, `newClient` running before
    // each is recorded. False when the loop must end (the port closed, or the wait failed).
    virtual bool waitAndRead(Clock::duration timeout, bool forRoom,
                             const std::function<void()> &newClient) = 0;

protected:
    ~SenderLine() = default;
};

// The background thread's sending state, one method per step of its loop. A "unit" is what
// takes one reading's place on the line: a reading, or a garbage unit once garbageAfter is
// reached. Units go out in batches; a batch the port takes only part of is finished first.
class Sender
{
public:
    Sender(SenderLine &line, const SimOptions &opts);
    // Runs until a stop, a hang-up or the end of the port.
    void run();

private:
    using Clock = SenderLine::Clock;

    void writePending();
    void sendDue();
    bool endOrDrain(); // true once the device end is closed

    long long dueUnits(Clock::time_point now) const;
    Clock::duration waitTimeout() const;
    Clock::time_point dueTime(long long k) const;
    void writeOut();
    void finishOut();
    void build(long units);
    void appendReading(int channel, long unitInBatch);
    void drop(long long units);
    void newClient();
    bool sendingMore() const { return sending && committed + outUnits < stopAt; }
    bool garbageAt(long unit) const { return opts.garbageAfter >= 0 && unit >= opts.garbageAfter; }

    SenderLine &line;
    const SimOptions &opts;
    const bool paced;
    const std::function<void()> onNewClient;
    std::string encoded[kNumChannels]; // each channel's reading, as it goes on the line
    std::string garbage;
    long stopAt = LONG_MAX; // units written after which nothing more goes out
    bool hangUpAtStop = false;

    bool sending;
    Clock::time_point base = Clock::now(); // paced: slot k is due at base + k / rate
    long long slot = 0;
    int nextChannel = 0;
    long committed = 0; // units written in full
    std::string out;    // the batch being written
    size_t outPos = 0;
    long outUnits = 0, outReadings = 0;
    bool portGone = false;
    bool garbageLogged = false, stopHandled = false;
    bool draining = false, quiet = false;
    Clock::time_point drainDeadline, quietSince;
};

} // namespace devsim
