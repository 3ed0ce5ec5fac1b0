// The words of each cause of a failed open, as the console shows them on every system: pinned
// here once, and read by each platform's test of its port error texts
// (tests/serial/PortErrorTextTest.cpp, tests/win/PortErrorTextTest.cpp), which give their own
// system's error codes for each cause. Patches and users go by these words: a change here is a
// change of what kolvar~ says.
#pragma once

#include <string>

namespace causewords
{

enum class Cause { InUse, NoSuchDevice, NotASerialPort, PermissionDenied, NoReason };

inline std::string wordsFor(Cause cause)
{
    switch (cause) {
    case Cause::InUse:
        return "in use by another program or kolvar~ object";
    case Cause::NoSuchDevice:
        return "no such device";
    case Cause::NotASerialPort:
        return "not a serial port";
    case Cause::PermissionDenied:
        return "permission denied";
    case Cause::NoReason:
        return "the system gave no reason";
    }
    return "";
}

} // namespace causewords
