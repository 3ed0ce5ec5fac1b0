#include "PtyPair.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

PtyPair::PtyPair()
{
    int m = -1, s = -1;
    char name[256];
    if (openpty(&m, &s, name, nullptr, nullptr) != 0)
        return;
    master = m;
    // Raw from the start, so nothing the test writes before the port opens is cooked.
    termios tio;
    tcgetattr(s, &tio);
    cfmakeraw(&tio);
    tcsetattr(s, TCSANOW, &tio);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(s, F_SETFD, FD_CLOEXEC);
    slaveKeeper = s;
    slavePath = name;
}

PtyPair::~PtyPair()
{
    hangUp();
    if (slaveKeeper >= 0)
        ::close(slaveKeeper);
}

bool PtyPair::send(const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = ::write(master, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool PtyPair::sendWhenRoom(const std::string &data, int timeoutMs)
{
    pollfd p{master, POLLOUT, 0};
    return poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLOUT) && send(data);
}

namespace
{
// Polls `done` every millisecond until it holds or the time is up.
template <class Done> bool within(int timeoutMs, Done done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        usleep(1000);
    }
    return true;
}
} // namespace

bool PtyPair::waitQueued(size_t n, int timeoutMs)
{
    return within(timeoutMs, [&] {
        int queued = 0;
        return ioctl(slaveKeeper, TIOCINQ, &queued) == 0 && static_cast<size_t>(queued) >= n;
    });
}

bool PtyPair::waitDrained(int timeoutMs)
{
    return within(timeoutMs, [&] {
        int queued = 0;
        return ioctl(slaveKeeper, TIOCINQ, &queued) == 0 && queued == 0;
    });
}

std::string PtyPair::receive(int timeoutMs, size_t max)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < max) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{master, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0 || !(p.revents & POLLIN))
            break;
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

void PtyPair::hangUp()
{
    const int m = master.exchange(-1);
    if (m >= 0)
        ::close(m);
}
