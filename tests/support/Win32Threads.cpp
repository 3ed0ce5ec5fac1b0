// Threads.h on Windows: this process's threads in a Toolhelp snapshot.
#include "Threads.h"

#include <windows.h>
// needs windows.h first
#include <tlhelp32.h>

namespace testsupport
{

int ownThreadCount()
{
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return -1;
    const DWORD self = GetCurrentProcessId();
    int n = 0;
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e))
        n += e.th32OwnerProcessID == self ? 1 : 0;
    CloseHandle(snap);
    return n;
}

} // namespace testsupport
