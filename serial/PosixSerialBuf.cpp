#include "PosixSerialBuf.h"

#include "ReadCanceller.h"
#include "SerialConfig.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// The line set-up's system calls. A test build (KOLVAR_PORT_CALL_HOOKS) routes them through a
// table that the tests can make fail; the library calls them directly.
#ifdef KOLVAR_PORT_CALL_HOOKS
#    include "PortCallHooks.h"
#    define PORT_CALL(name) portcalls::name
#else
#    define PORT_CALL(name) ::name
#endif

// Linux's tty layer wakes a read() blocked on a line when another thread rewrites the line's
// settings, so there the reader blocks in read() itself (one system call per reading) and a
// cancel goes through the line (ReadCanceller::holdPort). Elsewhere that is not proven, and
// the reader waits in poll() beside the canceller's descriptor. KOLVAR_READ_POLL chooses the
// poll path on Linux too.
#if defined(__linux__) && !defined(KOLVAR_READ_POLL)
#    define KOLVAR_BLOCKING_READ 1
#else
#    define KOLVAR_BLOCKING_READ 0
#endif

namespace
{

using serial::kWriteTimeoutMs;

#if KOLVAR_BLOCKING_READ
// The longest a blocked read waits before it looks at the time-out again: should a driver
// not wake the reader on a cancel, deleting the object still ends within it; an idle line
// costs one wake-up per period. A short read time-out (tests) gets a shorter one.
constexpr int kMaxVtimeDeciseconds = 10;
// A read that wakes this close to the deadline counts as the time-out (timer ticks).
constexpr int kDeadlineSlackMs = 20;

cc_t vtimeFor(int readTimeoutMs)
{
    const int tenths = (readTimeoutMs + 99) / 100;
    return static_cast<cc_t>(std::min(std::max(tenths, 1), kMaxVtimeDeciseconds));
}
#endif

// A device that sends faster than the 57600-baud line can carry (a full-speed USB device
// can) would otherwise wake the reader for every packet, although Pd looks at the values
// only once per audio block (1.45 ms at 44100/64). At such rates the reader waits one batch
// window before its next read and takes the whole batch at once. At or below the line rate
// every read still waits for its first byte, so latency there is unchanged; and a device
// sending so fast that a window's worth would not fit a quarter of the buffer is read
// without pause, so the reader keeps up with it.
constexpr auto kBatchWindow = std::chrono::milliseconds(1);
constexpr double kBatchMinBytesPerMs = 8.0; // above the line's 5.76 bytes per millisecond
constexpr auto kRatePeriod = std::chrono::milliseconds(10);

bool baudConstant(int baudRate, speed_t &speed)
{
    static const struct {
        int rate;
        speed_t constant;
    } table[] = {
        {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
        {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
    };
    for (const auto &entry : table) {
        if (entry.rate == baudRate) {
            speed = entry.constant;
            return true;
        }
    }
    return false;
}

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

PosixSerialBuf::PosixSerialBuf(int size) : SerialBufBase(size, serial::kReadTimeoutMs) {}

PosixSerialBuf::~PosixSerialBuf()
{
    close();
}

bool PosixSerialBuf::fail(int err)
{
    lastError = static_cast<unsigned long>(err);
    return false;
}

short PosixSerialBuf::noEvents(int err)
{
    fail(err);
    return 0;
}

PosixSerialBuf *PosixSerialBuf::open(const char *name, int baudRate)
{
    if (is_open())
        return nullptr;
    // O_NONBLOCK: the open must not wait for carrier; O_CLOEXEC: children of the host
    // process must not inherit the port.
    int f;
    do {
        f = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (f < 0 && errno == EINTR);
    if (f < 0) {
        fail(errno);
        return nullptr;
    }
    // Only a terminal is a port; anything else is closed again before a byte is written.
    if (!isatty(f)) {
        fail(errno);
        ::close(f);
        return nullptr;
    }
    // flock holds against root too, which TIOCEXCL alone does not.
    if (flock(f, LOCK_EX | LOCK_NB) != 0) {
        fail(errno);
        ::close(f);
        return nullptr;
    }
    fd = f;
    if (!configure(baudRate)) {
        const unsigned long err = lastError;
        close();
        lastError = err;
        return nullptr;
    }
    return this;
}

bool PosixSerialBuf::configure(int baudRate)
{
    // Keeps programs that honour it (and do not use flock) off the port; cleared on close.
    ioctl(fd, TIOCEXCL);

    speed_t speed;
    if (!baudConstant(baudRate, speed))
        return fail(EINVAL);
    termios tio;
    if (PORT_CALL(tcgetattr)(fd, &tio) != 0)
        return fail(errno);
    // Raw bytes: ISTRIP would turn the 0x80 terminator into 0x00, ICRNL turns 13 into 10,
    // IXON swallows 0x11 and 0x13.
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXOFF | IXANY | INPCK | IGNPAR);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | HUPCL | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
#if KOLVAR_BLOCKING_READ
    // A blocking read returns as soon as a byte is there, or with 0 after VTIME.
    lineVtime = vtimeFor(readTimeoutMs);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = lineVtime;
#else
    // With VMIN 0 a non-blocking read of an empty line returns 0, which would look like end
    // of file; with 1 it fails with EAGAIN, and 0 then means a hang-up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
#endif
    if (PORT_CALL(cfsetispeed)(&tio, speed) != 0 || PORT_CALL(cfsetospeed)(&tio, speed) != 0)
        return fail(errno);
    if (PORT_CALL(tcsetattr)(fd, TCSANOW, &tio) != 0)
        return fail(errno);

    int lines = TIOCM_DTR | TIOCM_RTS;
    // A pseudo-terminal has no modem lines and answers ENOTTY (some drivers EINVAL):
    // there is nothing to switch off.
    if (PORT_CALL(ioctl)(fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
        return fail(errno);
    return true;
}

bool PosixSerialBuf::closePort()
{
    if (heldBy)
        heldBy->releasePort(fd);
    heldBy = nullptr;
    blocking = false;
    ioctl(fd, TIOCNXCL);
    // The descriptor is gone after close() even when it reports an error (EINTR included),
    // so it is never retried.
    const bool closed = ::close(fd) == 0 || fail(errno);
    fd = -1;
    return closed;
}

// Waits until the port is ready for `events`, has hung up or failed, or the time runs out.
// Returns the port's poll events; 0 on time-out, on cancel and on a failed poll.
short PosixSerialBuf::waitFor(short events, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{fd, events, 0}, {canceller ? canceller->pollFd() : -1, POLLIN, 0}};
    for (;;) {
        if (canceller && canceller->cancelled())
            return noEvents(ECANCELED);
        const int n = poll(fds, 2, remainingMs(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return noEvents(errno);
        if (n == 0)
            return noEvents(ETIMEDOUT);
        if (fds[1].revents != 0)
            return noEvents(ECANCELED);
        return fds[0].revents;
    }
}

int PosixSerialBuf::sync()
{
    if (!is_open())
        return -1;
#if KOLVAR_BLOCKING_READ
    // Writes never block: a device that stops reading must fail the write in time. The next
    // read makes the port blocking again.
    if (blocking) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        blocking = false;
    }
#endif
    char *begin = pbase();
    const size_t pending = static_cast<size_t>(pptr() - begin);
    size_t done = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    // Like the one blocking WriteFile: pending bytes go out in full or the sync fails. A
    // zero-byte write is still made, so a port that has gone away fails here too.
    do {
        const ssize_t n = ::write(fd, begin + done, pending - done);
        if (n > 0 || (n == 0 && pending == 0)) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Nothing taken: wait until the port has room, as for EAGAIN.
        const bool full = n == 0 || errno == EAGAIN;
        if (!full)
            fail(errno);
        if (!full || (waitFor(POLLOUT, remainingMs(deadline)) & POLLOUT) == 0) {
            // Keep what was not sent, so a failed write loses nothing from the buffer.
            std::memmove(begin, begin + done, pending - done);
            setp(begin, epptr());
            pbump(static_cast<int>(pending - done));
            return -1;
        }
    } while (done < pending);
    setp(begin, epptr());
    return 0;
}

// Keeps the time of the last read and the rate at which bytes arrive, measured over
// periods of at least kRatePeriod.
void PosixSerialBuf::noteRead(long n)
{
    lastReadAt = std::chrono::steady_clock::now();
    rateBytes += n;
    const std::chrono::duration<double, std::milli> elapsed = lastReadAt - rateStart;
    if (elapsed >= kRatePeriod) {
        bytesPerMs = static_cast<double>(rateBytes) / elapsed.count();
        rateBytes = 0;
        rateStart = lastReadAt;
    }
}

// Sleeps through the batch window; only a cancel ends it early. False if cancelled.
bool PosixSerialBuf::holdOff()
{
    const int cancelFd = canceller ? canceller->pollFd() : -1;
    pollfd p{cancelFd, POLLIN, 0};
    const auto end = lastReadAt + kBatchWindow;
    int left;
    while ((left = remainingMs(end)) > 0 || std::chrono::steady_clock::now() < end) {
        if (canceller && canceller->cancelled())
            return fail(ECANCELED);
        if (poll(&p, 1, left > 0 ? left : 1) > 0)
            return fail(ECANCELED);
    }
    return true;
}

#if KOLVAR_BLOCKING_READ

// Makes the port blocking for reads, with the VTIME the read time-out asks for. False if
// cancelled or the line cannot be set.
bool PosixSerialBuf::holdLine()
{
    if (!blocking) {
        if (canceller) {
            if (!canceller->holdPort(fd))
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
        termios tio;
        if (tcgetattr(fd, &tio) != 0)
            return fail(errno);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = vtime;
        if (tcsetattr(fd, TCSANOW, &tio) != 0)
            return fail(errno);
        lineVtime = vtime;
    }
    return true;
}

PosixSerialBuf::int_type PosixSerialBuf::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    if (!is_open() || (canceller && canceller->cancelled()) || !holdLine())
        return traits_type::eof();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(readTimeoutMs);
    if (!lastReadLarge && bytesPerMs >= kBatchMinBytesPerMs && bytesPerMs < bufferSize / 4 &&
        !holdOff())
        return traits_type::eof();
    for (;;) {
        // Returns with whatever is waiting (up to the buffer's size) as soon as there is a
        // byte, with 0 after VTIME, or at once on a hang-up or a cancel.
        const ssize_t n = ::read(fd, readBuffer.get(), static_cast<size_t>(bufferSize));
        if (n > 0) {
            noteRead(n);
            lastReadLarge = n >= bufferSize / 2;
            setg(readBuffer.get(), readBuffer.get(), readBuffer.get() + n);
            return traits_type::to_int_type(*gptr());
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Only a cancel makes the port non-blocking while it is held: EAGAIN is one. Any
        // other error (EIO after a pty's hang-up) ends the stream at once.
        if (n < 0) {
            fail(errno == EAGAIN ? ECANCELED : errno);
            return traits_type::eof();
        }
        // 0 bytes: VTIME passed, or the driver hung up (cdc-acm and ftdi_sio return 0 then).
        // One poll tells them apart; the silence rule holds across the reads.
        if (canceller && canceller->cancelled()) {
            fail(ECANCELED);
            return traits_type::eof();
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return traits_type::eof();
        if (remainingMs(deadline) <= kDeadlineSlackMs) {
            fail(ETIMEDOUT);
            return traits_type::eof();
        }
    }
}

#else

PosixSerialBuf::int_type PosixSerialBuf::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    if (!is_open() || (canceller && canceller->cancelled()))
        return traits_type::eof();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(readTimeoutMs);
    // After a large read (data is streaming) more is likely waiting: read at once. After a
    // short one the line is most likely empty: wait in poll first, which saves the read
    // that would only fail with EAGAIN (one system call per reading at the line rate). A
    // Linux pty hands over at most 4095 bytes a read, so "large" is half a buffer.
    bool readFirst = lastReadLarge;
    if (!readFirst && bytesPerMs >= kBatchMinBytesPerMs && bytesPerMs < bufferSize / 4) {
        if (!holdOff())
            return traits_type::eof();
        readFirst = true;
    }
    for (;;) {
        // A hang-up or error with nothing left to read ends the stream too.
        if (!readFirst && (waitFor(POLLIN, remainingMs(deadline)) & POLLIN) == 0)
            return traits_type::eof();
        readFirst = false;
        // Whatever is waiting comes back at once, up to the buffer's size.
        const ssize_t n = ::read(fd, readBuffer.get(), static_cast<size_t>(bufferSize));
        if (n > 0) {
            noteRead(n);
            lastReadLarge = n >= bufferSize / 2;
            setg(readBuffer.get(), readBuffer.get(), readBuffer.get() + n);
            return traits_type::to_int_type(*gptr());
        }
        if (n < 0 && errno == EINTR) {
            readFirst = true;
            continue;
        }
        // 0 bytes (end of file) or an error other than "nothing yet" (EIO after a hang-up,
        // for one) ends the stream at once, not after the time-out.
        if (n == 0 || errno != EAGAIN) {
            fail(n == 0 ? 0 : errno);
            return traits_type::eof();
        }
    }
}

#endif
