// Reads that wait in read() itself: the Linux way (KOLVAR_READ_WAIT=block).
//
// Linux's tty layer wakes a read() blocked on a line when another thread rewrites the line's
// settings, so the reader blocks in read() (one system call per reading) and a cancel goes
// through the line (ReadCanceller::blockReadsUntilCancel). The line has VMIN 0 and a VTIME
// of at most a second; the read time-out is counted across the reads that VTIME ends.
// Elsewhere that wake-up is not proven, and reads wait in poll() or select() instead.
#include "PosixSerialBuf.h"
#include "ReadCanceller.h"
#include "SerialConfig.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>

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

// A blocking read returns as soon as a byte is there, or with 0 after VTIME.
void PosixSerialBuf::setReadLine(termios &tio)
{
    lineVtime = vtimeFor(readTimeoutMs);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = lineVtime;
}

// Makes the port blocking for reads, with the VTIME the read time-out asks for. False if
// cancelled or the line cannot be set.
bool PosixSerialBuf::prepareRead()
{
    if (!blocking) {
        if (canceller) {
            if (!canceller->blockReadsUntilCancel(fd))
                return fail(canceller->cancelled() ? ECANCELED : errno);
            heldBy = canceller;
        } else {
            const int flags = fcntl(fd, F_GETFL);
            if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
                return fail(errno);
        }
        blocking = true;
    }
    const cc_t vtime = vtimeFor(readTimeoutMs);
    if (vtime != lineVtime) {
        if (!setVtime(fd, vtime))
            return fail(errno);
        lineVtime = vtime;
    }
    return true;
}

// The read itself waits: it returns with whatever is waiting as soon as there is a byte,
// with 0 after VTIME, or at once on a hang-up or a cancel.
bool PosixSerialBuf::waitForInput(Clock::time_point)
{
    return true;
}

bool PosixSerialBuf::readAgain(ssize_t n, int err, Clock::time_point deadline)
{
    // Only a cancel makes the port non-blocking while it is held: EAGAIN is one. Any other
    // error (EIO after a pty's hang-up) ends the stream at once.
    if (n < 0)
        return fail(err == EAGAIN ? ECANCELED : err);
    // 0 bytes: VTIME passed, or the driver hung up (cdc-acm and ftdi_sio return 0 then).
    // One poll tells them apart; the silence rule holds across the reads.
    if (canceller && canceller->cancelled())
        return fail(ECANCELED);
    if (hungUp(fd))
        return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= serial::kReadDeadlineSlackMs)
        return fail(ETIMEDOUT);
    return true;
}

// Writes never block: a device that stops reading must fail the write in time. The next
// read makes the port blocking again.
void PosixSerialBuf::prepareWrite()
{
    if (blocking) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        blocking = false;
    }
}

void PosixSerialBuf::endReads()
{
    if (heldBy)
        heldBy->releasePort(fd);
    heldBy = nullptr;
    blocking = false;
}
