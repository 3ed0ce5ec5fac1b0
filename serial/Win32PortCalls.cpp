#include "Win32PortCalls.h"

namespace
{

// ReadFile itself comes through the import table, whose address is known only at run time.
BOOL WINAPI systemReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED ov)
{
    return ReadFile(file, buffer, size, got, ov);
}

// Constant: set before any code runs, so no constructor can see the table unset.
constexpr Win32PortCalls kSystemCalls = {systemReadFile};

} // namespace

Win32PortCalls Win32PortCalls::system()
{
    return kSystemCalls;
}

Win32PortCalls portCalls = kSystemCalls;
