// The Windows listing: the COM names in HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, which the port
// drivers fill in (value "\Device\Serial0" = "COM1"); no port is opened.
#include "SerialPortList.h"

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
