#include "Win32PortCalls.h"

namespace
{

// The calls themselves come through the import table, whose addresses are known only at
// run time.
BOOL WINAPI systemReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED ov)
{
    return ReadFile(file, buffer, size, got, ov);
}

BOOL WINAPI systemDuplicateHandle(HANDLE fromProcess, HANDLE handle, HANDLE toProcess,
                                  LPHANDLE copy, DWORD access, BOOL inherit, DWORD options)
{
    return DuplicateHandle(fromProcess, handle, toProcess, copy, access, inherit, options);
}

// Constant: set before any code runs, so no constructor can see the table unset.
constexpr Win32PortCalls kSystemCalls = {systemReadFile, systemDuplicateHandle};

} // namespace

Win32PortCalls Win32PortCalls::system()
{
    return kSystemCalls;
}

Win32PortCalls portCalls = kSystemCalls;
