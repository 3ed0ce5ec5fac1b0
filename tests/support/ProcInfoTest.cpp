#include "ProcInfo.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

} // namespace

// The scan for a child reads /proc/<pid>/stat of every process, and any of them may end
// between the open and the read; read() then fails with ESRCH. That must count as "gone",
// not end the program (an uncaught exception from the file buffer once aborted a benchmark).
TEST(ProcInfoTest, ProcessesEndingDuringAScanAreSkipped)
{
    std::atomic<bool> stop{false};
    std::atomic<long> ended{0};
    std::vector<std::thread> churn;
    for (int i = 0; i < 8; ++i)
        churn.emplace_back([&] {
            while (!stop.load()) {
                const pid_t p = fork();
                if (p == 0)
                    _exit(0);
                if (p > 0 && waitpid(p, nullptr, 0) == p)
                    ++ended;
            }
        });
    long scans = 0;
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
        EXPECT_EQ(testsupport::childOf(-5), -1); // no parent: every process is read
        ++scans;
    }
    stop = true;
    for (auto &t : churn)
        t.join();
    EXPECT_GT(scans, 10);
    EXPECT_GT(ended.load(), 100);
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
