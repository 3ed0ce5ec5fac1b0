/*
 * Fills a descriptor by alternating write() and poll(): each write() hands over what fits, and
 * poll() is reached only after one that took nothing. The deadline and keepOn are checked only on
 * that waiting path, so a write that keeps progressing is not cut short. The caller sees just true
 * or false, and onWrite alone tells how far the buffer got.
 */
#include "WriteAll.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace devsim
{

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int kWatchedWaitMs = 20; // how long a stoppable writer may go unasked

} // namespace

bool writeAll(int fd, const void *data, size_t n, int timeoutMs, const WriteWatch &watch)
{
    const char *p = static_cast<const char *>(data);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t in = 0;
    while (in < n) {
        const auto called = watch.onWrite ? Clock::now() : Clock::time_point{};
        const ssize_t w = ::write(fd, p + in, n - in);
        if (w > 0) {
            in += static_cast<size_t>(w);
            if (watch.onWrite)
                watch.onWrite(in, called);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        if (watch.keepOn && !watch.keepOn())
            return false;
        int waitMs = -1;
        if (timeoutMs >= 0) {
            // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            waitMs = static_cast<int>(left.count());
        }
        if (watch.keepOn)
            waitMs = waitMs < 0 ? kWatchedWaitMs : std::min(waitMs, kWatchedWaitMs);
        // revents starts at 0, so a poll() ended by EINTR passes the test below.
        pollfd pf{fd, POLLOUT, 0};
        if (::poll(&pf, 1, waitMs) < 0 && errno != EINTR)
            return false;
        if (pf.revents & (POLLERR | POLLHUP | POLLNVAL))
            return false;
    }
    return true;
}

} // namespace devsim
