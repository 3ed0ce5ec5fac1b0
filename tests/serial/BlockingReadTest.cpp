// The POSIX port on Linux, where a read waits in read() itself (VMIN 0, VTIME at most 1 s,
// the time-out counted across reads) and a cancel wakes it through the line: the cases that
// only this way of waiting has. Compiled to nothing over a library that waits otherwise.
#include "Figures.h"
#include "ProcInfo.h"
#include "PtyPair.h"
#include "ReadCanceller.h"
#include "SerialStream.h"
#include "Wait.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef __linux__
#    include <sys/syscall.h> // SYS_read
#endif
#include <thread>
#include <unistd.h>

#ifdef KOLVAR_READ_WAIT_BLOCK
namespace
{

constexpr int kBaud = 57600;
using testsupport::Clock;
using testsupport::Stopwatch;

// The stream's own descriptor on the pty (not the pty fixture's).
int portFdOf(const PtyPair &pty)
{
    for (int fd : testsupport::fdsTo(pty.path()))
        if (fd != pty.slaveFd())
            return fd;
    return -1;
}

using testsupport::syscallOf;

// A reader thread on `s` that does one get() and says when it returned, and with what. Ends
// by cancelling, so a failed check never waits out the read time-out.
struct BlockedReader {
    BlockedReader(SerialStream &s, ReadCanceller &c)
        : canceller(c), thread([this, &s] {
              tid = static_cast<int>(syscall(SYS_gettid));
              got = s.get();
              endedAt = Clock::now();
              done = true;
          })
    {
    }
    ~BlockedReader()
    {
        canceller.cancel();
        thread.join();
    }
    // True once the reader sits in read() (not poll() or anything else).
    bool inRead(int timeoutMs)
    {
        return testsupport::waitUntil([&] { return tid != 0 && syscallOf(tid) == SYS_read; },
                                      timeoutMs);
    }
    ReadCanceller &canceller;
    std::atomic<int> tid{0};
    std::atomic<bool> done{false};
    int got = 0;
    Clock::time_point endedAt;
    std::thread thread;
};

} // namespace

// VTIME is 1 s for the 60-second time-out: a cancel that does not wake the read would take
// that long, so the bound below tells a wake-up from a VTIME expiry.
TEST(SerialStreamBlockingTest, ReaderWaitsInReadAndACancelWakesItWithinMilliseconds)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ReadCanceller canceller;
    SerialStream s(pty.path().c_str(), kBaud);
    s.buffer().setCanceller(&canceller);
    {
        BlockedReader reader(s, canceller);
        ASSERT_TRUE(reader.inRead(5000)) << "the reader does not wait in read()";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_FALSE(reader.done);
        const auto cancelledAt = Clock::now();
        canceller.cancel();
        ASSERT_TRUE(testsupport::waitUntil([&] { return reader.done.load(); }, 5000));
        const double ms =
            std::chrono::duration<double, std::milli>(reader.endedAt - cancelledAt).count();
        testsupport::figure("cancel_to_return_pty", ms, "ms");
        EXPECT_LT(ms, 300.0);
        EXPECT_EQ(reader.got, std::char_traits<char>::eof());
    }
    // Data or not, every read after the cancel ends at once.
    s.clear();
    ASSERT_TRUE(pty.send("data"));
    EXPECT_EQ(s.get(), std::char_traits<char>::eof());
}

// A cancel that lands after the reader looked at the flag but before it entered read() must
// not be lost: the port stays non-blocking, so that read fails at once with EAGAIN.
TEST(SerialStreamBlockingTest, ACancelJustBeforeTheReadIsNotLost)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ReadCanceller canceller;
    SerialStream s(pty.path().c_str(), kBaud);
    s.buffer().setCanceller(&canceller);
    ASSERT_TRUE(pty.send("a"));
    ASSERT_EQ(s.get(), 'a'); // the port is now held blocking
    const int fd = portFdOf(pty);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    canceller.cancel();
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // The read the reader would make next, on the empty line.
    char c;
    const Stopwatch t0;
    EXPECT_EQ(::read(fd, &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(t0.seconds(), 0.1);
    EXPECT_EQ(s.get(), std::char_traits<char>::eof());
}

// The time-out is the buffer's own, kept across the line's one-second reads.
TEST(SerialStreamBlockingTest, SilenceRuleHoldsAcrossSeveralReads)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialStream s(pty.path().c_str(), kBaud);
    s.buffer().setReadTimeoutMs(2500);
    const Stopwatch t0;
    EXPECT_EQ(s.get(), std::char_traits<char>::eof());
    const double waited = t0.seconds();
    EXPECT_GE(waited, 2.4);
    EXPECT_LT(waited, 3.6);
    // A byte in the middle of the wait still ends it at once.
    s.clear();
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        pty.send("z");
    });
    const Stopwatch t1;
    EXPECT_EQ(s.get(), 'z');
    EXPECT_LT(t1.seconds(), 2.0);
    device.join();
}
#endif
