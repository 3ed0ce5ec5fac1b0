// The POSIX port's line set-up when a system call fails, which a healthy pty never does: the
// port layer makes those calls through a table (PosixPortCalls.h), and each case puts in one
// that fails. Whatever fails, the open fails with failbit, keeps that call's errno, and
// leaves the port closed, unlocked and without a descriptor of ours.
#include "PosixPortCalls.h"
#include "ProcInfo.h"
#include "PtyPair.h"
#include "SerialStream.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>

namespace
{

constexpr int kBaud = 57600;

int injected = 0; // the errno the failing call sets

int failWith(int err)
{
    errno = err;
    return -1;
}

// Each sets one call of the set-up to fail with `injected`.
void failFlock()
{
    portCalls.flock = [](int, int) { return failWith(injected); };
}
void failTcgetattr()
{
    portCalls.tcgetattr = [](int, termios *) { return failWith(injected); };
}
void failCfsetispeed()
{
    portCalls.cfsetispeed = [](termios *, speed_t) { return failWith(injected); };
}
void failCfsetospeed()
{
    portCalls.cfsetospeed = [](termios *, speed_t) { return failWith(injected); };
}
void failTcsetattr()
{
    portCalls.tcsetattr = [](int, int, const termios *) { return failWith(injected); };
}
// Only the switching off of the modem lines; the exclusive-use requests go through.
void failModemLines()
{
    portCalls.ioctl = [](int fd, unsigned long request, void *arg) {
        return request == TIOCMBIC ? failWith(injected) : ::ioctl(fd, request, arg);
    };
}

struct Hooks {
    ~Hooks() { portCalls = PosixPortCalls::system(); }
};

struct Case {
    const char *call;
    void (*arm)();
    int err;
};

} // namespace

TEST(PortCallTest, AFailedLineSetUpCallFailsTheOpenKeepsItsErrnoAndClosesThePort)
{
    const Case cases[] = {
        {"flock", failFlock, EIO},
        {"tcgetattr", failTcgetattr, EIO},
        {"cfsetispeed", failCfsetispeed, EINVAL},
        {"cfsetospeed", failCfsetospeed, EINVAL},
        {"tcsetattr", failTcsetattr, EIO},
        {"tcsetattr", failTcsetattr, EINTR},
        {"TIOCMBIC", failModemLines, EIO},
        {"TIOCMBIC", failModemLines, EPERM},
    };
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.call) + " failing with " + std::to_string(c.err));
        {
            Hooks hooks;
            injected = c.err;
            c.arm();
            SerialStream s(pty.path().c_str(), kBaud);
            EXPECT_TRUE(s.fail());
            EXPECT_FALSE(s.is_open());
            EXPECT_EQ(s.buffer().systemError(), static_cast<unsigned long>(c.err));
            EXPECT_EQ(testsupport::countFdsTo(pty.path()), 1); // only the fixture's own descriptor
        }
        // The lock went with the descriptor: the next open takes the port and writes to it.
        SerialStream next(pty.path().c_str(), kBaud);
        EXPECT_TRUE(next.good());
        next.write("k", 1).flush();
        EXPECT_EQ(pty.receive(1000, 1), "k");
    }
}

// Refusals that leave nothing undone, so the open goes on: ports without modem lines answer
// TIOCMBIC with ENOTTY (a pty) or EINVAL (some USB drivers), and a system that keeps no locks
// on devices answers flock with ENOTSUP (TIOCEXCL still keeps others off).
TEST(PortCallTest, RefusalsThatLeaveNothingUndoneStillOpen)
{
    const Case cases[] = {
        {"TIOCMBIC", failModemLines, ENOTTY},
        {"TIOCMBIC", failModemLines, EINVAL},
        {"flock", failFlock, ENOTSUP},
        {"flock", failFlock, EOPNOTSUPP},
    };
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.call) + " failing with " + std::to_string(c.err));
        Hooks hooks;
        injected = c.err;
        c.arm();
        SerialStream s(pty.path().c_str(), kBaud);
        EXPECT_TRUE(s.good());
        EXPECT_TRUE(s.is_open());
        s.write("m", 1).flush();
        EXPECT_EQ(pty.receive(1000, 1), "m");
    }
}
