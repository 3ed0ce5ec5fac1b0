#include "PtyPair.h"

#include "Wait.h"
#include "WriteAll.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#ifdef __linux__
#    include <pty.h>
#endif
#include <cstdlib>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace
{

// A pseudo-terminal's two ends and the port end's path; false if none could be made.
bool openPty(int &m, int &s, std::string &name)
{
#ifdef __linux__
    char path[256];
    if (openpty(&m, &s, path, nullptr, nullptr) != 0)
        return false;
    name = path;
    return true;
#else
    // POSIX's way: openpty's header (util.h) is not among the cross compiler's macOS headers.
    m = posix_openpt(O_RDWR | O_NOCTTY);
    const char *path = nullptr;
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || (path = ptsname(m)) == nullptr ||
        (s = ::open(path, O_RDWR | O_NOCTTY)) < 0) {
        if (m >= 0)
            ::close(m);
        return false;
    }
    name = path;
    return true;
#endif
}

} // namespace

PtyPair::PtyPair()
{
    int m = -1, s = -1;
    std::string name;
    if (!openPty(m, s, name))
        return;
    master = m;
    // Raw from the start, so nothing the test writes before the port opens is cooked.
    termios tio;
    tcgetattr(s, &tio);
    cfmakeraw(&tio);
    tcsetattr(s, TCSANOW, &tio);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    // Non-blocking, so that a send gives up on a port that takes nothing (writeAll waits for
    // room in poll).
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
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
    return devsim::writeAll(master, data, n, kSendLimitMs);
}

bool PtyPair::sendWhenRoom(const std::string &data, int timeoutMs)
{
    pollfd p{master, POLLOUT, 0};
    return poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLOUT) && send(data);
}

int PtyPair::queued() const
{
    int n = 0;
#ifdef TIOCINQ
    return ioctl(slaveKeeper, TIOCINQ, &n) == 0 ? n : -1;
#else
    return ioctl(slaveKeeper, FIONREAD, &n) == 0 ? n : -1; // macOS: the same request's name
#endif
}

bool PtyPair::waitQueued(size_t n, int timeoutMs)
{
    return testsupport::waitUntil(
        [&] {
            const int q = queued();
            return q >= 0 && static_cast<size_t>(q) >= n;
        },
        timeoutMs);
}

bool PtyPair::waitDrained(int timeoutMs)
{
    return testsupport::waitUntil([&] { return queued() == 0; }, timeoutMs);
}

bool PtyPair::jamTowardsDevice(int timeoutMs)
{
    const int fd = slaveKeeper;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The kernel moves queued bytes on towards the device's end in the background, so the
    // line counts as full only once it has stayed full for a while.
    const std::string block(4096, 'x');
    const testsupport::Deadline deadline(timeoutMs);
    int stillFull = 0;
    while (stillFull < 5 && !deadline.passed()) {
        if (write(fd, block.data(), block.size()) > 0) {
            stillFull = 0;
        } else if (errno == EAGAIN) {
            ++stillFull;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return stillFull >= 5;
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
