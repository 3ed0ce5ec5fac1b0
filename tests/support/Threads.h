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

// The count once the runtime's own threads have started: ThreadSanitizer, for one, starts a
// helper thread with the first thread the program makes.
inline int baselineThreadCount()
{
    std::thread([] {}).join();
    return ownThreadCount();
}

// A joined thread leaves the count a moment after join() returns (the kernel wakes the
// joiner before the task is reaped), so the count is given that moment.
inline bool threadCountBackTo(int expected, int timeoutMs = 2000)
{
    return waitUntil([&] { return ownThreadCount() == expected; }, timeoutMs);
}

} // namespace testsupport
