// Windows port names: which names are communications ports rather than files.
#pragma once

#include <string>

namespace serial
{

// The device namespace's prefix, "\\.\".
constexpr const char *kDeviceNamespace = "\\\\.\\";

// "COM3" (in any case), or "\\.\COM3" with `prefixed`: a communications port, not a file.
inline bool isComPortName(const std::string &name, bool prefixed)
{
    const std::string prefix = kDeviceNamespace;
    const bool hasPrefix = name.compare(0, prefix.size(), prefix) == 0;
    if (hasPrefix && !prefixed)
        return false;
    const std::string n = hasPrefix ? name.substr(prefix.size()) : name;
    return n.size() > 3 && (n[0] == 'C' || n[0] == 'c') && (n[1] == 'O' || n[1] == 'o') &&
           (n[2] == 'M' || n[2] == 'm') &&
           n.find_first_not_of("0123456789", 3) == std::string::npos;
}

} // namespace serial
