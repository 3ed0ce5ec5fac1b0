// Counting this process's threads, for "the reader thread has ended" checks. Portable: the
// count itself comes from the process readers on POSIX (ProcInfo.h: /proc on Linux, libproc
// on macOS) and from a Toolhelp snapshot on Windows (Win32Threads.cpp).
#pragma once

#include "Wait.h"

#include <thread>

namespace testsupport
{

// The threads of this process now; -1 if they cannot be counted.
int ownThreadCount();

// A joined thread leaves the count a moment after join() returns (the kernel wakes the
// joiner before the task is reaped), so the count is given that moment.
inline bool threadCountBackTo(int expected, int timeoutMs = 2000)
{
    return waitUntil([&] { return ownThreadCount() == expected; }, timeoutMs);
}

// The count once the runtime's own threads have started: ThreadSanitizer, for one, starts a
// helper thread with the first thread the program makes. The thread made for that is let
// leave the count first: under qemu-user that moment lasts long enough to be counted.
inline int baselineThreadCount()
{
    int during = -1;
    std::thread([&during] { during = ownThreadCount(); }).join();
    if (during > 0)
        threadCountBackTo(during - 1);
    return ownThreadCount();
}

} // namespace testsupport
