// A failed port call in words a user can act on, from the system's error the port buffer
// recorded (systemError(): errno on POSIX, GetLastError() on Windows). One file per platform
// gives the words: PosixPortErrorText.cpp, Win32PortErrorText.cpp.
#pragma once

#include "SerialConfig.h"

#include <string>

enum class PortCall {
    Open,  // open() and the line set-up
    Write, // a write and its flush
};

// What went wrong, without the port's name, e.g. "no such device". `port` is the name the
// user gave (on Windows it tells a COM port from a file).
std::string portErrorText(PortCall call, unsigned long systemError, const std::string &port);

// The system's own code for "out of memory": for an open that failed because an allocation
// did, not a system call.
unsigned long outOfMemoryError();

// Words both platforms use: each cause is worded here once, so both say it alike.
constexpr const char *kInUseText = "in use by another program or kolvar~ object";
constexpr const char *kNoSuchDeviceText = "no such device";
constexpr const char *kNotASerialPortText = "not a serial port";
constexpr const char *kPermissionDeniedText = "permission denied";
constexpr const char *kNoSystemReason = "the system gave no reason";
inline std::string writeTimeoutText()
{
    return "the port took nothing for " + std::to_string(serial::kWriteTimeoutMs / 1000) +
           " s (write time-out): the device is not taking data";
}
