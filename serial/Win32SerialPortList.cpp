// The Windows listing: the COM names in HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, which the port
// drivers fill in (value "\Device\Serial0" = "COM1"); no port is opened.
#include "SerialPortList.h"
#include "Win32PortName.h"

#include <cctype>
#include <windows.h>

namespace
{
constexpr DWORD kMaxValues = 1024;
} // namespace

std::vector<std::string> listWindowsSerialPorts(const SerialPortRoots &roots)
{
    std::vector<std::string> ports;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, roots.registryKey.c_str(), 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return ports;
    for (DWORD i = 0; i < kMaxValues; ++i) {
        char name[256];
        DWORD nameSize = sizeof name;
        char data[256] = {};
        DWORD dataSize = sizeof data - 1; // room for a terminator the value may lack
        DWORD type = 0;
        const LONG r = RegEnumValueA(key, i, name, &nameSize, nullptr, &type,
                                     reinterpret_cast<BYTE *>(data), &dataSize);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        // ERROR_MORE_DATA: a value too long to be a port name; other types are not names.
        if (r != ERROR_SUCCESS || type != REG_SZ)
            continue;
        const std::string port(data);
        if (!port.empty())
            ports.push_back(port);
    }
    RegCloseKey(key);
    tidyPortNames(ports);
    return ports;
}

namespace
{
bool sameNameIgnoringCase(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
} // namespace

bool serialPortPresent(const std::string &port, const SerialPortRoots &roots)
{
    if (port.empty())
        return false;
    if (!serial::isComPortName(port, true))
        return GetFileAttributesA(port.c_str()) != INVALID_FILE_ATTRIBUTES;
    const std::string prefix = serial::kDeviceNamespace;
    const std::string name =
        port.compare(0, prefix.size(), prefix) == 0 ? port.substr(prefix.size()) : port;
    for (const std::string &listed : listWindowsSerialPorts(roots))
        if (sameNameIgnoringCase(listed, name))
            return true;
    return false;
}
