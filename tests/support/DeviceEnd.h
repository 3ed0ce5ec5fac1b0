// The device's end of a serial line, as the contract suites drive it (tests/contract): the
// master of a pseudo-terminal on POSIX (PtyPair), the hub's end of a Wine COM port on Windows
// (DeviceLink). The code under test opens portName(). Portable.
#pragma once

#include <cstddef>
#include <string>

class DeviceEnd
{
public:
    virtual ~DeviceEnd() = default;

    virtual bool ok() const = 0;
    // Why the end could not be set up, for failure messages.
    virtual std::string error() const = 0;
    // The name the port layer opens for this line.
    virtual std::string portName() const = 0;

    // Device to port: all of `data`.
    virtual bool send(const std::string &data) = 0;
    // Port to device: whatever arrives within `timeoutMs`, up to `max` bytes.
    virtual std::string receive(int timeoutMs, size_t max) = 0;
    std::string receive(int timeoutMs) { return receive(timeoutMs, 65536); }
    // True once at least `n` of the bytes sent wait in the port's input queue, so that a
    // read finds them there; false after `timeoutMs`.
    virtual bool waitQueued(size_t n, int timeoutMs) = 0;
};

// `n` bytes of every value, in an order that does not repeat every 256 bytes: a byte lost,
// doubled or moved shows.
inline std::string bytePattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}
