// Lets one thread end another thread's pending port read at once.
//
// Owned by whoever outlives the reading thread (the sensor model); the port buffer only
// borrows it. Its constructor allocates (the system's part), so it is made outside the
// audio path, as the model is. cancel() is sticky: every read after it ends at once with
// end-of-file, so a cancel that lands just before the reader enters its wait is not lost.
//
// One face for every system; what each system keeps to cancel with (descriptors, a thread
// handle) is its file's own: PosixReadCanceller.cpp, Win32ReadCanceller.cpp.
#pragma once

#include <atomic>
#include <memory>

class ReadCanceller
{
public:
    ReadCanceller();
    ~ReadCanceller();
    ReadCanceller(const ReadCanceller &) = delete;
    ReadCanceller &operator=(const ReadCanceller &) = delete;

    // Any thread. Safe to call more than once. On Windows it is in effect a join: a read that
    // starts just after the flag was looked at cannot be cancelled in advance, so cancel()
    // cancels the bound thread's I/O every 5 ms until that thread has ended, and returns only
    // then. Call it where the reader's end is waited for next anyway (the model's destructor
    // joins right after).
    void cancel();
    bool cancelled() const { return cancelFlag.load(std::memory_order_acquire); }

    // Reader thread, Windows: names the thread whose synchronous reads cancel() must
    // interrupt. False if the system gave no handle to it (DuplicateHandle failed): cancel()
    // could then never end a read, so the reader must not go on. True on POSIX, where a read
    // watches pollFd() instead.
    bool bindToCurrentThread();
    // POSIX: readable once cancel() has been called; -1 if it could not be created, in which
    // case reads can only end on their own (data, hang-up or the read time-out). Always -1 on
    // Windows.
    int pollFd() const;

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
    struct SystemState; // what the system keeps to cancel with, defined in its file

    std::atomic<bool> cancelFlag{false};
    const std::unique_ptr<SystemState> state;
};
