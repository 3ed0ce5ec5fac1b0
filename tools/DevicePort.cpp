#include "DevicePort.h"

#include "Wire.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace devsim
{

bool setFlags(int fd, int statusFlags)
{
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | statusFlags) != 0)
        return false;
    return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

std::string errnoText(const std::string &what, int err)
{
    return what + ": " + std::strerror(err);
}

namespace
{

// termios names each speed by a constant of its own: this is the line's.
constexpr speed_t kLineSpeed = B57600;
static_assert(wire::kBaudRate == 57600, "kLineSpeed must name the speed of wire::kBaudRate");

// Closes its descriptor unless released: one owner for the open's error paths.
class OwnedFd
{
public:
    explicit OwnedFd(int descriptor) : fd(descriptor) {}
    ~OwnedFd() { closeFd(fd); }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    int get() const { return fd; }
    int release()
    {
        const int out = fd;
        fd = -1;
        return out;
    }

private:
    int fd;
};

} // namespace

DevicePort::~DevicePort()
{
    closeFd(device);
    closeFd(keeper);
    // Only our own link: someone may have put something else there meanwhile.
    if (!linkPath.empty()) {
        char target[4096];
        const ssize_t n = readlink(linkPath.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == portPath)
            unlink(linkPath.c_str());
    }
}

namespace
{

// A new pty's master, non-blocking, and the name of its port side; -1 with `error` set if
// there is none.
int openMaster(std::string &slave, std::string &error)
{
#ifdef __linux__
    OwnedFd m(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
#else
    OwnedFd m(posix_openpt(O_RDWR | O_NOCTTY));
#endif
    if (m.get() < 0) {
        error = errnoText("posix_openpt", errno);
        return -1;
    }
    const char *name = nullptr;
    if (!setFlags(m.get(), O_NONBLOCK) || grantpt(m.get()) != 0 || unlockpt(m.get()) != 0 ||
        (name = ptsname(m.get())) == nullptr) {
        error = errnoText("pty set-up", errno);
        return -1;
    }
    slave = name;
    return m.release();
}

// Our own open port side, for the simulator's whole life: without one the device end reports
// a hang-up whenever no client has the port open (poll would spin), and the raw settings
// would fall back to cooked ones between clients. -1 with `error` set on failure.
int openKeeper(const std::string &slave, std::string &error)
{
    OwnedFd s(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    termios tio;
    if (s.get() < 0 || tcgetattr(s.get(), &tio) != 0) {
        error = errnoText("open " + slave, errno);
        return -1;
    }
    // Raw before the first byte: no echo of the settings back to us, no CR/LF games, no
    // 8th bit stripped from the 0x80 terminator.
    cfmakeraw(&tio);
    cfsetispeed(&tio, kLineSpeed);
    cfsetospeed(&tio, kLineSpeed);
    if (tcsetattr(s.get(), TCSANOW, &tio) != 0) {
        error = errnoText("tcsetattr " + slave, errno);
        return -1;
    }
    return s.release();
}

// A symbolic link at `link` to `target`; an old link there is replaced, any other file is not.
bool makeLink(const std::string &link, const std::string &target, std::string &error)
{
    struct stat st;
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        unlink(link.c_str()); // left over from a run that did not end cleanly
    if (symlink(target.c_str(), link.c_str()) != 0) {
        error = errnoText("symlink " + link, errno);
        return false;
    }
    return true;
}

} // namespace

bool DevicePort::openPty(const std::string &link)
{
    if (device >= 0) {
        errorText = "already open";
        return false;
    }
    std::string slave;
    OwnedFd m(openMaster(slave, errorText));
    if (m.get() < 0)
        return false;
    OwnedFd s(openKeeper(slave, errorText));
    if (s.get() < 0)
        return false;
    if (!link.empty()) {
        if (!makeLink(link, slave, errorText))
            return false;
        linkPath = link;
    }
    device = m.release();
    keeper = s.release();
    pty = true;
    portPath = slave;
    return true;
}

bool DevicePort::openPort(const std::string &port)
{
    if (device >= 0) {
        errorText = "already open";
        return false;
    }
    OwnedFd fd(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        errorText = errnoText("open " + port, errno);
        return false;
    }
    termios tio;
    if (!isatty(fd.get()) || tcgetattr(fd.get(), &tio) != 0) {
        errorText = errnoText(port + " is not a serial port", errno);
        return false;
    }
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE | HUPCL);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, kLineSpeed) != 0 || cfsetospeed(&tio, kLineSpeed) != 0 ||
        tcsetattr(fd.get(), TCSANOW, &tio) != 0) {
        errorText = errnoText("configure " + port, errno);
        return false;
    }
    device = fd.release();
    pty = false;
    portPath = port;
    return true;
}

long DevicePort::unreadBytes() const
{
    int queued = 0;
    if (pty)
        return ioctl(keeper, FIONREAD, &queued) == 0 ? queued : -1;
    if (device < 0)
        return -1;
    return ioctl(device, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

void DevicePort::discardUnread()
{
    if (pty)
        tcflush(keeper, TCIFLUSH);
}

} // namespace devsim
