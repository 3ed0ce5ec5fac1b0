// Readings whose frequencies a float cannot hold, and numbers as Pd prints them: for the
// tests that tell the values of a double-precision Pd's outlets from their float roundings
// (tests/e2e/FloatSizeTest.cpp in Linux Pd, tests/win/RealPdTest.cpp in Pd for Windows).
#pragma once

#include "DevicePacket.h"

#include <cstdio>
#include <string>
#include <vector>

namespace testsupport
{

// Readings whose frequencies a float cannot hold; each channel's differs.
inline const std::vector<devsim::Reading> kReadings = {{0, 440, 16000003},  {1, 1, 3},
                                                       {2, 12345, 9876543}, {3, 60, 16000001},
                                                       {4, 3, 7},           {5, 1000, 16000007}};

// A number as Pd prints a float (%g, with the C runtime's own exponent digits: three on
// Windows).
inline std::string gText(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Enough digits that the text reads back as the same double.
inline std::string exactText(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

} // namespace testsupport
