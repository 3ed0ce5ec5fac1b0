// Lets one thread end another thread's pending port read at once.
//
// Owned by whoever outlives the reading thread (the sensor model); the port buffer only
// borrows it. cancel() is sticky: every read after it ends at once with end-of-file, so a
// cancel that lands just before the reader enters its wait is not lost.
//
// One face for every system; PosixReadCanceller.cpp and Win32ReadCanceller.cpp each use the
// members their system needs and leave the others as constructed.
#pragma once

#include <atomic>
#include <mutex>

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

    // Reader thread, Windows: names the thread whose synchronous reads cancel() must
    // interrupt. Does nothing on POSIX, where a read watches pollFd() instead.
    void bindToCurrentThread();
    // POSIX: readable once cancel() has been called; -1 if it could not be created, in which
    // case reads can only end on their own (data, hang-up or the read time-out). Always -1 on
    // Windows.
    int pollFd() const { return readFd; }

    // POSIX reader thread, for a port whose reads block in read() itself (Linux): clears
    // O_NONBLOCK on `fd` unless cancel() has come first (false then, and the descriptor stays
    // non-blocking). From then on cancel() ends such a read: it sets O_NONBLOCK again and
    // rewrites the line's settings unchanged, which wakes a reader blocked on the line; the
    // flag stays set, so a read that starts after the cancel fails at once with EAGAIN.
    // Windows has no such ports: false.
    bool blockReadsUntilCancel(int fd);
    // Reader thread, before the port is closed: cancel() no longer touches `fd`.
    void releasePort(int fd);

private:
    std::atomic<bool> cancelFlag{false};
    int readFd = -1;  // POSIX; written by the constructor only
    int writeFd = -1; // POSIX; the same descriptor as readFd where an eventfd is used
    // POSIX: orders blockReadsUntilCancel() and releasePort() against cancel().
    std::mutex portMutex;
    int portFd = -1; // POSIX, under portMutex: the port made blocking until a cancel
    std::atomic<void *> thread{nullptr}; // Windows: the bound thread's HANDLE; written by the
                                         // reader thread, read by cancel()
};
