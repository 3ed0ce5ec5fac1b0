#include "ReadCanceller.h"

#include <windows.h>

ReadCanceller::ReadCanceller() = default;

ReadCanceller::~ReadCanceller()
{
    if (HANDLE h = thread.load())
        CloseHandle(h);
}

void ReadCanceller::bindToCurrentThread()
{
    HANDLE h = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
        thread.store(h);
}

// Windows ports are not descriptors; cancel() reaches a read through its thread instead.
bool ReadCanceller::blockReadsUntilCancel(int)
{
    return false;
}

void ReadCanceller::releasePort(int) {}

void ReadCanceller::cancel()
{
    cancelFlag.store(true, std::memory_order_release);
    HANDLE h = thread.load();
    if (!h)
        return;
    // The reader may be between its look at the flag and ReadFile; retry until it is gone.
    do {
        CancelSynchronousIo(h);
    } while (WaitForSingleObject(h, 5) == WAIT_TIMEOUT);
}
