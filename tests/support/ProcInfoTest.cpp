#include "ProcInfo.h"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>
#include <time.h>
#include <unistd.h>

// Every process's stat is read in a scan for a child, and any of them may end between the
// open and the read: read() then fails (ESRCH). That must give what could be read, not an
// exception (a file buffer's one, uncaught, once aborted a benchmark). A directory fails
// its read in the same way (EISDIR), every time.
TEST(ProcInfoTest, AFailedReadGivesWhatWasReadAndThrowsNothing)
{
    std::string text = "x";
    EXPECT_NO_THROW(text = testsupport::readFile("/proc/self"));
    EXPECT_EQ(text, "");
    EXPECT_EQ(testsupport::readFile("/proc/no-such-file"), "");
    EXPECT_NE(testsupport::readFile("/proc/self/stat").find(") "), std::string::npos);
}

TEST(ProcInfoTest, ThisProcessReadsBack)
{
    testsupport::ProcStat s;
    ASSERT_TRUE(testsupport::readStat(getpid(), s));
    EXPECT_EQ(s.parent, getppid());
    EXPECT_GE(testsupport::threadCount(), 1);
    EXPECT_FALSE(testsupport::fdTargets().empty());
    EXPECT_FALSE(testsupport::mappedFiles().empty());
}

// The figure counts every live thread, not only the main one: a second thread that burns
// 200 ms of its own CPU time shows in it while the main thread only waits. The spinner counts
// its own CPU clock, not the wall clock, so a loaded machine only makes it run longer.
TEST(ProcInfoTest, LiveThreadsCpuCountsEveryThreadInNanoseconds)
{
    const double before = testsupport::liveThreadsCpuSeconds(0);
    ASSERT_FALSE(std::isnan(before));
    double during = 0;
    std::thread spinner([&] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        timespec t{};
        do {
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        } while (t.tv_sec * 1000000000L + t.tv_nsec < 200000000L &&
                 std::chrono::steady_clock::now() < giveUp);
        during = testsupport::liveThreadsCpuSeconds(0);
    });
    spinner.join();
    EXPECT_GE(during - before, 0.15);
    EXPECT_TRUE(std::isnan(testsupport::liveThreadsCpuSeconds(999999999)));
}
