#include "ReadCanceller.h"
#include "Win32PortCalls.h"

#include <windows.h>

struct ReadCanceller::SystemState {
    // The bound thread's HANDLE; written by the reader thread, read by cancel().
    std::atomic<HANDLE> thread{nullptr};
};

ReadCanceller::ReadCanceller() : state(new SystemState) {}

ReadCanceller::~ReadCanceller()
{
    if (HANDLE h = state->thread.load())
        CloseHandle(h);
}

// Windows ports are not descriptors; reads do not watch one.
int ReadCanceller::pollFd() const
{
    return -1;
}

// GetCurrentThread() is a pseudo-handle that means "the caller" to whoever uses it: cancel()
// runs on another thread, so it needs a real handle.
bool ReadCanceller::bindToCurrentThread()
{
    HANDLE h = nullptr;
    if (!portCalls.duplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h,
                                   0, FALSE, DUPLICATE_SAME_ACCESS))
        return false;
    state->thread.store(h);
    return true;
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
    HANDLE h = state->thread.load();
    if (!h)
        return;
    // The reader may be between its look at the flag and ReadFile; retry until it is gone.
    do {
        CancelSynchronousIo(h);
    } while (WaitForSingleObject(h, 5) == WAIT_TIMEOUT);
}
