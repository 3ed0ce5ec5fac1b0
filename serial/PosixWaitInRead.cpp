#include "PosixWaitInRead.h"

#include "ReadCanceller.h"
#include "SerialConfig.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>

using portwait::kReady;
using portwait::notReady;
using portwait::WaitResult;

namespace
{

// The longest a blocked read waits before it looks at the time-out again: should a driver
// not wake the reader on a cancel, deleting the object still ends within it; an idle line
// costs one wake-up per period. A short read time-out (tests) gets a shorter one.
constexpr int kMaxVtimeDeciseconds = 10;

cc_t vtimeFor(int readTimeoutMs)
{
    const int tenths = (readTimeoutMs + 99) / 100;
    return static_cast<cc_t>(std::min(std::max(tenths, 1), kMaxVtimeDeciseconds));
}

bool setVtime(int fd, cc_t vtime)
{
    termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return false;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = vtime;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

bool hungUp(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

} // namespace

void PosixWaitInRead::setVminVtime(termios &tio, int readTimeoutMs)
{
    lineVtime = vtimeFor(readTimeoutMs);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = lineVtime;
}

// Ends the read if cancelled or the line cannot be set.
WaitResult PosixWaitInRead::prepare(int fd, ReadCanceller *canceller, int readTimeoutMs)
{
    if (!blocking) {
        if (canceller) {
            if (!canceller->blockReadsUntilCancel(fd))
                return notReady(canceller->cancelled() ? ECANCELED : errno);
            blockingCanceller = canceller;
        } else {
            const int flags = fcntl(fd, F_GETFL);
            if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
                return notReady(errno);
        }
        blocking = true;
    }
    const cc_t vtime = vtimeFor(readTimeoutMs);
    if (vtime != lineVtime) {
        if (!setVtime(fd, vtime))
            return notReady(errno);
        lineVtime = vtime;
    }
    return kReady;
}

WaitResult PosixWaitInRead::afterEmptyRead(int fd, const ReadCanceller *canceller, ssize_t n,
                                           int err, portwait::Clock::time_point deadline) const
{
    // Only a cancel makes the port non-blocking while it is held: EAGAIN is one. Any other
    // error (EIO after a pty's hang-up) ends the stream at once.
    if (n < 0)
        return notReady(err == EAGAIN ? ECANCELED : err);
    // 0 bytes: VTIME passed, or the driver hung up (cdc-acm and ftdi_sio return 0 then).
    // One poll tells them apart; the silence rule holds across the reads.
    if (canceller && canceller->cancelled())
        return notReady(ECANCELED);
    if (hungUp(fd))
        return notReady(0);
    if (portwait::remainingMs(deadline) <= serial::kReadDeadlineSlackMs)
        return notReady(ETIMEDOUT);
    return kReady;
}

void PosixWaitInRead::beforeWrite(int fd)
{
    if (blocking) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        blocking = false;
    }
}

void PosixWaitInRead::release(int fd)
{
    if (blockingCanceller)
        blockingCanceller->releasePort(fd);
    blockingCanceller = nullptr;
    blocking = false;
}
