// One wait for a POSIX port descriptor, beside the canceller's descriptor. The build picks
// the system call (KOLVAR_READ_WAIT): PollPortWait.cpp, or SelectPortWait.cpp where poll()
// does not take devices (Darwin's poll() manual says so).
#pragma once

namespace portwait
{

enum class Want { Input, Room };
enum class Woke {
    Ready,       // the port has input or room for output
    Ended,       // the port hung up or failed (poll() only; select() reports it as Ready)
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

} // namespace portwait
