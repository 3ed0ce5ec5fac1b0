// Waiting for a port in select(): macOS, whose poll() does not take devices, as serial
// libraries there do. A hang-up shows as input; the read that follows finds the end.
#include "PortWait.h"

#include <algorithm>
#include <cerrno>
#include <sys/select.h>

namespace portwait
{

bool canWatch(int fd)
{
    return fd < FD_SETSIZE;
}

Woke waitOnce(int fd, Want want, int cancelFd, int timeoutMs)
{
    if (!canWatch(fd) || !canWatch(cancelFd)) {
        errno = EMFILE;
        return Woke::Failed;
    }
    fd_set input, room;
    FD_ZERO(&input);
    FD_ZERO(&room);
    if (fd >= 0)
        FD_SET(fd, want == Want::Input ? &input : &room);
    if (cancelFd >= 0)
        FD_SET(cancelFd, &input);
    timeval limit{timeoutMs / 1000, static_cast<suseconds_t>(timeoutMs % 1000 * 1000)};
    const int n = select(std::max(fd, cancelFd) + 1, &input, &room, nullptr, &limit);
    if (n < 0)
        return errno == EINTR ? Woke::Interrupted : Woke::Failed;
    if (n == 0)
        return Woke::TimedOut;
    if (cancelFd >= 0 && FD_ISSET(cancelFd, &input))
        return Woke::Cancelled;
    return Woke::Ready;
}

} // namespace portwait
