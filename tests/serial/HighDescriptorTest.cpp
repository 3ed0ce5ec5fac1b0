// A process with more than FD_SETSIZE descriptors open (Pd with many files or sockets): the
// port or the canceller gets a descriptor that select() cannot take. Where reads wait in
// select() the port refuses it with EMFILE and never writes past an fd_set; the other ways
// open, read and cancel as usual.
#include "ProcInfo.h"
#include "PtyPair.h"
#include "ReadCanceller.h"
#include "SerialStream.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kBaud = 57600;
using Clock = std::chrono::steady_clock;

#ifdef KOLVAR_READ_WAIT_SELECT
constexpr bool kSelect = true;
#else
constexpr bool kSelect = false;
#endif

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Holds every free descriptor below FD_SETSIZE, so the next one opened is beyond it.
class LowDescriptorsTaken
{
public:
    LowDescriptorsTaken()
    {
        constexpr rlim_t kNeeded = FD_SETSIZE + 16;
        rlimit lim{};
        if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < kNeeded)
            return;
        saved = lim;
        lim.rlim_cur = std::max(lim.rlim_cur, kNeeded);
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return;
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            if (fd >= FD_SETSIZE) {
                ::close(fd);
                ok = true;
                return;
            }
            taken.push_back(fd);
        }
    }
    ~LowDescriptorsTaken()
    {
        for (int fd : taken)
            ::close(fd);
        if (saved.rlim_max != 0)
            setrlimit(RLIMIT_NOFILE, &saved);
    }
    LowDescriptorsTaken(const LowDescriptorsTaken &) = delete;
    LowDescriptorsTaken &operator=(const LowDescriptorsTaken &) = delete;

    bool ready() const { return ok; }
    // Lets the next descriptor opened be a low one again.
    void freeOne()
    {
        ::close(taken.back());
        taken.pop_back();
    }

private:
    std::vector<int> taken;
    rlimit saved{};
    bool ok = false;
};

} // namespace

TEST(HighDescriptorTest, APortBeyondFdSetsizeIsRefusedOnlyWhereReadsWaitInSelect)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    LowDescriptorsTaken low;
    if (!low.ready())
        GTEST_SKIP() << "cannot open " << FD_SETSIZE << " descriptors here";
    SerialStream s(pty.path().c_str(), kBaud);
    if (kSelect) {
        EXPECT_TRUE(s.fail());
        EXPECT_FALSE(s.is_open());
        EXPECT_EQ(s.buffer().systemError(), static_cast<unsigned long>(EMFILE));
        EXPECT_EQ(testsupport::countFdsTo(pty.path()), 1); // only the fixture's own
        // Nothing of the refused open holds the port: a low descriptor opens it.
        low.freeOne();
        s.clear();
        s.open(pty.path().c_str(), kBaud);
    }
    ASSERT_TRUE(s.good());
    s.write("h", 1).flush();
    EXPECT_EQ(pty.receive(1000, 1), "h");
    ASSERT_TRUE(pty.send("r"));
    EXPECT_EQ(s.get(), 'r');
}

TEST(HighDescriptorTest, ACancellerBeyondFdSetsizeEndsTheReadWithEmfileWhereReadsWaitInSelect)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    LowDescriptorsTaken low;
    if (!low.ready())
        GTEST_SKIP() << "cannot open " << FD_SETSIZE << " descriptors here";
    ReadCanceller canceller;
    ASSERT_GE(canceller.pollFd(), FD_SETSIZE);
    low.freeOne();
    SerialStream s(pty.path().c_str(), kBaud);
    ASSERT_TRUE(s.is_open());
    s.buffer().setCanceller(&canceller);
    s.buffer().setReadTimeoutMs(5000);
    // The other ways wait as usual, and the cancel still reaches them.
    std::thread host;
    if (!kSelect)
        host = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            canceller.cancel();
        });
    const auto t0 = Clock::now();
    EXPECT_EQ(s.get(), std::char_traits<char>::eof());
    EXPECT_LT(secondsSince(t0), 2.5);
    EXPECT_EQ(s.buffer().systemError(), static_cast<unsigned long>(kSelect ? EMFILE : ECANCELED));
    if (host.joinable())
        host.join();
}
