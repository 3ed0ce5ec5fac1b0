// Lets one thread end another thread's pending port read at once.
//
// Owned by whoever outlives the reading thread (the sensor model); the port buffer only
// borrows it. cancel() is sticky: every read after it ends at once with end-of-file, so a
// cancel that lands just before the reader enters its wait is not lost.
#pragma once

#include <atomic>

#ifdef _WIN32
typedef void *HANDLE;
#endif

class ReadCanceller
{
public:
    ReadCanceller();
    ~ReadCanceller();
    ReadCanceller(const ReadCanceller &) = delete;
    ReadCanceller &operator=(const ReadCanceller &) = delete;

    // Any thread. Safe to call more than once. On Windows a read that starts just after the
    // flag was looked at cannot be cancelled in advance, so cancel() keeps cancelling the
    // bound thread's I/O until that thread has ended.
    void cancel();
    bool cancelled() const { return cancelFlag.load(std::memory_order_acquire); }

#ifdef _WIN32
    // Reader thread: names the thread whose synchronous reads cancel() must interrupt.
    void bindToCurrentThread();
#else
    void bindToCurrentThread() {} // a POSIX read watches pollFd() instead
    // Readable once cancel() has been called; -1 if it could not be created, in which case
    // reads can only end on their own (data, hang-up or the read time-out).
    int pollFd() const
    {
        return readFd;
    }
#endif

private:
    std::atomic<bool> cancelFlag{false};
#ifdef _WIN32
    std::atomic<HANDLE> thread{nullptr}; // written by the reader thread, read by cancel()
#else
    int readFd = -1;
    int writeFd = -1; // the same descriptor as readFd where an eventfd is used
#endif
};
