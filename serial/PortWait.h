// Waiting for a POSIX port descriptor, beside the canceller's descriptor. The build picks
// the system call of one wait (KOLVAR_READ_WAIT): PollPortWait.cpp, or SelectPortWait.cpp
// where poll() does not take devices (Darwin's poll() manual says so). The waits that loop
// until a deadline are the same over either (PortWait.cpp).
#pragma once

#include <chrono>

class ReadCanceller;

namespace portwait
{

using Clock = std::chrono::steady_clock;

enum class Want { Input, Room };
enum class Woke {
    Ready,       // the port has input or room for output
    HungUp,      // the port hung up or failed (poll() only; select() reports it as Ready)
    TimedOut,    // nothing within the time
    Cancelled,   // the cancel descriptor became readable
    Interrupted, // a signal: wait again
    Failed,      // the call failed; errno says why
};

// Waits up to timeoutMs (>= 0) for `fd` to be ready for `want`, or for `cancelFd` to become
// readable. Either descriptor may be -1, and is then not watched.
Woke waitOnce(int fd, Want want, int cancelFd, int timeoutMs);

// Whether waitOnce() can watch `fd` at all: select() takes only descriptors below
// FD_SETSIZE, and a higher one would write past its set. -1 can always be passed.
bool canWatch(int fd);

// How a wait came out, and every step of a read or write that decides whether it waits on:
// ready (the read or write goes on), or not, with the errno the port buffer records as its
// system error (0 where no call failed: a hang-up, end of file).
struct WaitResult {
    bool ready;
    int error;
};
constexpr WaitResult kReady{true, 0};
constexpr WaitResult notReady(int error)
{
    return {false, error};
}

// Whole milliseconds until `deadline`, 0 once it has passed.
int remainingMs(Clock::time_point deadline);

// Waits until `fd` is ready for `want`, or ends with why not: the deadline passed
// (ETIMEDOUT), a cancel (ECANCELED, also one that came before), a hang-up (0), a failed
// wait (its errno). `canceller` may be null.
WaitResult waitUntilReady(int fd, Want want, const ReadCanceller *canceller,
                          Clock::time_point deadline);

// Sleeps until `end`; only a cancel (ECANCELED) ends it early.
WaitResult sleepUntil(const ReadCanceller *canceller, Clock::time_point end);

} // namespace portwait
