// The COM ports that scripts/run-windows-tests.sh maps in the Wine prefix of the tests.
#pragma once

namespace ports
{
constexpr const char *kDevice = "COM5";   // a pseudo-terminal held by ptyhub
constexpr const char *kSecond = "COM6";   // another one
constexpr const char *kHigh = "COM12";    // one with a two-digit number
constexpr const char *kNotAPort = "COM7"; // mapped to /dev/null
constexpr const char *kMissing = "COM99"; // not mapped at all
} // namespace ports
