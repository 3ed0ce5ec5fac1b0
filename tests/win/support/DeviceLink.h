// The device end of a Wine COM port, for the Windows tests: a loopback connection to ptyhub
// (tests/win/ptyhub/ptyhub.cpp), which holds the pseudo-terminal that the port is mapped to.
// Attach before the code under test opens the port: attaching empties the line both ways
// (unless asked to keep what waits). While no link is attached, nobody reads what the port
// writes, so the line fills up and the port's writes stall.
//
// KOLVAR_PTYHUB in the environment holds the hub's "host:port" (set by the test script).
#pragma once

#include "DeviceEnd.h"

#include <string>

class DeviceLink final : public DeviceEnd
{
public:
    enum class Attach { EmptyTheLine, KeepWhatWaits };
    explicit DeviceLink(const std::string &port, Attach how = Attach::EmptyTheLine);
    ~DeviceLink() override;
    DeviceLink(const DeviceLink &) = delete;
    DeviceLink &operator=(const DeviceLink &) = delete;

    bool ok() const override { return connected; }
    std::string error() const override { return errorText; }
    std::string portName() const override { return comPort; }

    // Device to port: all of `data`.
    bool send(const void *data, size_t n);
    bool send(const std::string &s) override { return send(s.data(), s.size()); }
    // Port to device: whatever arrives within `timeoutMs`, up to `max` bytes.
    std::string receive(int timeoutMs, size_t max) override;
    using DeviceEnd::receive;
    // True once at least `n` bytes wait to be read on the port side (sent bytes travel
    // through the hub first), false after `timeoutMs`.
    bool waitQueued(size_t n, int timeoutMs) override;

    // One-line answers of the hub about a port: its waiting bytes, its line settings.
    static long queued(const std::string &port);
    static std::string termios(const std::string &port);
    // The hub's answer to one command line; empty if it could not be reached.
    static std::string ask(const std::string &line);

private:
    unsigned long long sock; // SOCKET
    bool connected = false;
    std::string comPort;
    std::string errorText;
};

// The value of `key` in a "key=value key=value" line, or -1.
long termiosField(const std::string &line, const std::string &key);
