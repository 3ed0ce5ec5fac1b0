// Waiting for a port in poll(): Linux, and the POSIX systems whose poll() takes devices.
#include "PortWait.h"

#include <cerrno>
#include <poll.h>

namespace portwait
{

Woke waitOnce(int fd, Want want, int cancelFd, int timeoutMs)
{
    const short events = want == Want::Input ? POLLIN : POLLOUT;
    // poll() skips an entry whose descriptor is negative.
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    const int n = poll(fds, 2, timeoutMs);
    if (n < 0)
        return errno == EINTR ? Woke::Interrupted : Woke::Failed;
    if (n == 0)
        return Woke::TimedOut;
    if (fds[1].revents != 0)
        return Woke::Cancelled;
    return (fds[0].revents & events) != 0 ? Woke::Ready : Woke::HungUp;
}

bool canWatch(int)
{
    return true;
}

} // namespace portwait
