#include "ProcInfo.h"

#include "PtyPair.h"
#include "TempDir.h"
#include "Threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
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
#ifdef __linux__
    EXPECT_NO_THROW(text = testsupport::readFile("/proc/self"));
    EXPECT_EQ(text, "");
    EXPECT_EQ(testsupport::readFile("/proc/no-such-file"), "");
    EXPECT_NE(testsupport::readFile("/proc/self/stat").find(") "), std::string::npos);
#else
    // No /proc: a directory fails its read all the same (EISDIR).
    TempDir dir;
    EXPECT_NO_THROW(text = testsupport::readFile(dir.root()));
    EXPECT_EQ(text, "");
    EXPECT_EQ(testsupport::readFile(dir.path("no-such-file")), "");
    std::ofstream(dir.path("file")) << "contents";
    EXPECT_EQ(testsupport::readFile(dir.path("file")), "contents");
#endif
}

// Descriptors are found by the path they were opened with, also where the system names the
// file by its real path (macOS's /tmp is /private/tmp), and counted as they open and close.
TEST(ProcInfoTest, DescriptorsAreFoundByThePathTheyWereOpenedWith)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TempDir dir;
    const std::string file = dir.path("file");
    std::ofstream(file) << "x";
    for (const std::string &path : {pty.path(), file}) {
        SCOPED_TRACE(path);
        const int before = testsupport::countFdsTo(path);
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(testsupport::countFdsTo(path), before + 1);
        const std::vector<int> fds = testsupport::fdsTo(path);
        EXPECT_TRUE(std::find(fds.begin(), fds.end(), fd) != fds.end());
        EXPECT_TRUE(std::is_sorted(fds.begin(), fds.end()));
        ::close(fd);
        EXPECT_EQ(testsupport::countFdsTo(path), before);
    }
    EXPECT_EQ(testsupport::fdsTo(pty.path()), std::vector<int>{pty.slaveFd()});
}

// A thread started now is among the new ids, under the id it has for itself, and its CPU
// time is its own; it leaves the count once joined.
TEST(ProcInfoTest, ANewThreadIsSeenByItsOwnIdWithItsOwnCpuTime)
{
    const int count = testsupport::baselineThreadCount();
    const auto before = testsupport::threadIds();
    ASSERT_EQ(static_cast<int>(before.size()), count);
    std::atomic<testsupport::ThreadId> id{0};
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
        id = testsupport::currentThreadId();
        timespec t{};
        do {
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        } while (t.tv_sec * 1000000000L + t.tv_nsec < 100000000L); // 100 ms of CPU
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // (No ASSERT while the spinner runs: it is joined at the end.)
    EXPECT_TRUE(testsupport::waitUntil([&] { return id != 0; }, 5000));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::threadUsage(id).cpuSeconds >= 0.09; }, 20000))
        << testsupport::threadUsage(id).cpuSeconds << " s";
    // (A runtime may start a thread of its own meanwhile: the spinner must be among the new.)
    const auto fresh = testsupport::newThreads(before, testsupport::threadIds());
    EXPECT_TRUE(std::find(fresh.begin(), fresh.end(), id.load()) != fresh.end())
        << "the spinner " << id << " is not among the new threads " << testing::PrintToString(fresh)
        << "; before: " << testing::PrintToString(before);
    EXPECT_GE(testsupport::threadCount(), count + 1);
    EXPECT_LT(testsupport::threadUsage(testsupport::currentThreadId()).cpuSeconds +
                  testsupport::threadUsage(id).cpuSeconds,
              testsupport::liveThreadsCpuSeconds(0) + 0.01);
    stop = true;
    spinner.join();
    EXPECT_TRUE(testsupport::threadCountBackTo(count));
}

TEST(ProcInfoTest, ThisProcessReadsBack)
{
    testsupport::ProcStat s;
    ASSERT_TRUE(testsupport::readStat(getpid(), s));
    EXPECT_EQ(s.parent, getppid());
    EXPECT_EQ(s.name.substr(0, 13), "support_tests");
    EXPECT_EQ(testsupport::processUser(getpid()), geteuid());
    EXPECT_GE(testsupport::threadCount(), 1);
    EXPECT_FALSE(testsupport::fdTargets().empty());
    const auto files = testsupport::mappedFiles();
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const std::string &f) {
        return f.find("/support_tests") != std::string::npos;
    })) << "the program itself is not among the mapped files";
    // Once gone: nothing to read.
    EXPECT_FALSE(testsupport::readStat(999999999, s));
    EXPECT_EQ(testsupport::threadCount(999999999), -1);
    EXPECT_TRUE(testsupport::threadIds(999999999).empty());
    EXPECT_EQ(testsupport::processUser(999999999), static_cast<uid_t>(-1));
}

// The Pd runner finds Pd as the child of `timeout` that is not named as `timeout` itself
// (gtimeout on a Mac): a child is found by its parent, under the name of the program it
// runs, and is gone once reaped.
TEST(ProcInfoTest, AChildIsFoundByItsParentUnderItsProgramsName)
{
    extern char **environ;
    char program[] = "/bin/sleep", seconds[] = "10";
    char *argv[] = {program, seconds, nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
    testsupport::ProcStat s;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::readStat(child, s) && s.name == "sleep"; }, 5000))
        << "named " << s.name;
    EXPECT_EQ(s.parent, getpid());
    EXPECT_EQ(testsupport::childOf(getpid()), child);
    EXPECT_EQ(testsupport::childOf(getpid(), "sleep"), -1);
    EXPECT_GE(testsupport::processCpuSeconds(child), 0.0);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(testsupport::readStat(child, s));
    EXPECT_EQ(testsupport::childOf(getpid()), -1);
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
