#include "PosixSerialBuf.h"

#include "PosixPortCalls.h"
#include "ReadCanceller.h"
#include "SerialConfig.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{

using serial::kWriteTimeoutMs;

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

} // namespace

PosixSerialBuf::PosixSerialBuf(int size) : SerialBufBase(size, serial::kReadTimeoutMs) {}

PosixSerialBuf::~PosixSerialBuf()
{
    close();
}

bool PosixSerialBuf::fail(int err)
{
    systemErrorCode = static_cast<unsigned long>(err);
    return false;
}

bool PosixSerialBuf::ready(portwait::WaitResult waited)
{
    return waited.ready || fail(waited.error);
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
    // A descriptor that reads cannot wait on (select() takes none from FD_SETSIZE on) is
    // refused as well. flock holds against root too, which TIOCEXCL alone does not; where
    // the system keeps no locks on devices (ENOTSUP, as macOS's devfs may answer), TIOCEXCL
    // alone keeps others off.
    int err = 0;
    if (!isatty(f))
        err = errno;
    else if (!portwait::canWatch(f))
        err = EMFILE;
    else if (portCalls.flock(f, LOCK_EX | LOCK_NB) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP)
        err = errno;
    if (err != 0) {
        fail(err);
        ::close(f);
        return nullptr;
    }
    fd = f;
    if (!configure(baudRate)) {
        const unsigned long saved = systemErrorCode;
        close();
        systemErrorCode = saved;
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
    if (portCalls.tcgetattr(fd, &tio) != 0)
        return fail(errno);
    // Raw bytes: ISTRIP would turn the 0x80 terminator into 0x00, ICRNL turns 13 into 10,
    // IXON swallows 0x11 and 0x13.
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXOFF | IXANY | INPCK | IGNPAR);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | HUPCL | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    readWait.setVminVtime(tio, readTimeoutMs);
    if (portCalls.cfsetispeed(&tio, speed) != 0 || portCalls.cfsetospeed(&tio, speed) != 0)
        return fail(errno);
    if (portCalls.tcsetattr(fd, TCSANOW, &tio) != 0)
        return fail(errno);

    int lines = TIOCM_DTR | TIOCM_RTS;
    // A pseudo-terminal has no modem lines and answers ENOTTY (some drivers EINVAL):
    // there is nothing to switch off.
    if (portCalls.ioctl(fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
        return fail(errno);
    latencyChange = serial::lowerLatency(fd);
    return true;
}

bool PosixSerialBuf::closePort()
{
    readWait.release(fd);
    serial::restoreLatency(fd, latencyChange);
    ioctl(fd, TIOCNXCL);
    // The descriptor is gone after close() even when it reports an error (EINTR included),
    // so it is never retried.
    const bool closed = ::close(fd) == 0 || fail(errno);
    fd = -1;
    return closed;
}

int PosixSerialBuf::sync()
{
    if (!is_open())
        return -1;
    readWait.beforeWrite(fd);
    char *begin = pbase();
    const size_t pending = static_cast<size_t>(pptr() - begin);
    size_t done = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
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
        if (!full ||
            !ready(portwait::waitUntilReady(fd, portwait::Want::Room, canceller, deadline))) {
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

PosixSerialBuf::int_type PosixSerialBuf::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    if (!is_open() || (canceller && canceller->cancelled()) ||
        !ready(readWait.prepare(fd, canceller, readTimeoutMs)))
        return traits_type::eof();
    const auto deadline = Clock::now() + std::chrono::milliseconds(readTimeoutMs);
    // After a large read (data is streaming) more is likely waiting: read at once. After a
    // short one the line is most likely empty: wait first.
    bool readNow = batching.readAtOnce();
    if (batching.waitWindowFirst()) {
        if (!ready(portwait::sleepUntil(canceller, batching.windowEnd())))
            return traits_type::eof();
        readNow = true;
    }
    for (;;) {
        if (!readNow && !ready(readWait.waitForInput(fd, canceller, deadline)))
            return traits_type::eof();
        // Whatever is waiting comes back at once, up to the buffer's size.
        const ssize_t n = ::read(fd, readBuffer.get(), static_cast<size_t>(bufferSize));
        if (n > 0) {
            batching.noteRead(n);
            setg(readBuffer.get(), readBuffer.get(), readBuffer.get() + n);
            return traits_type::to_int_type(*gptr());
        }
        const int err = n < 0 ? errno : 0;
        // Interrupted by a signal: read again at once.
        readNow = n < 0 && err == EINTR;
        if (!readNow && !ready(readWait.afterEmptyRead(fd, canceller, n, err, deadline)))
            return traits_type::eof();
    }
}
