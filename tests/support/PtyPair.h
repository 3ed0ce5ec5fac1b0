// A pseudo-terminal standing in for the serial device: the test holds the device's end
// (the master) and hands the port's path (the slave) to the code under test.
#pragma once

#include "DeviceEnd.h"

#include <atomic>
#include <string>

class PtyPair final : public DeviceEnd
{
public:
    PtyPair();
    ~PtyPair() override;
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool ok() const override { return master >= 0; }
    std::string error() const override { return ok() ? "" : "openpty failed"; }
    const std::string &path() const { return slavePath; }
    std::string portName() const override { return slavePath; }
    int masterFd() const { return master; }
    // A descriptor of the port's end, opened before the code under test: for reading the
    // line settings that code applied (they belong to the terminal, not to a descriptor).
    int slaveFd() const { return slaveKeeper; }

    // Device to port: writes all of `data`, waiting for room; false if the port has not
    // taken it all within kSendLimitMs (a port that stopped reading fails a test that
    // feeds it, instead of hanging it).
    static constexpr int kSendLimitMs = 10000;
    bool send(const void *data, size_t n);
    bool send(const std::string &s) override { return send(s.data(), s.size()); }
    // Device to port, but only if the line has room within `timeoutMs`: for writers that
    // must not block forever when the port stops reading. Keep `data` small.
    bool sendWhenRoom(const std::string &data, int timeoutMs);
    // Bytes written towards the port that it has not read yet (its input queue); -1 on error.
    int queued() const;
    // Waits until the port's input queue holds at least `n` bytes. False on time-out.
    bool waitQueued(size_t n, int timeoutMs) override;
    // Waits until the port has read everything (its input queue is empty). False on time-out.
    bool waitDrained(int timeoutMs);
    // Fills the line towards the device until it stays full, standing in for a device that
    // takes nothing: a write to the port then waits for room (and times out). False if the
    // line did not fill within `timeoutMs`.
    bool jamTowardsDevice(int timeoutMs = 10000);
    // Port to device: whatever arrives within `timeoutMs`, up to `max` bytes.
    std::string receive(int timeoutMs, size_t max) override;
    using DeviceEnd::receive;
    // Closes the device's end: the port sees a hang-up.
    void hangUp();

private:
    std::atomic<int> master{-1}; // hangUp() may come from another thread than send()
    int slaveKeeper = -1;        // keeps the pty's raw settings alive between openers
    std::string slavePath;
};
