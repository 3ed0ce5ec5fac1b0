// Objects made and deleted while Pd runs: nothing may stay behind in the Pd process, and
// deleting never waits for a silent device.
#include "ProcInfo.h"
#include "Scene.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <thread>

using devsim::SimOptions;
using e2e::PdScene;
using e2e::probeLine;

namespace
{

constexpr int kWaitMs = 5000;

size_t countLines(const e2e::PdProcess &pd, const std::string &text)
{
    const auto lines = pd.linesFrom(0);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const e2e::Line &l) { return l.text == text; }));
}

} // namespace

using LifecycleTest = PdScene;

TEST_F(LifecycleTest, MakingAndDeletingObjectsLeavesNoDescriptorAndNoThread)
{
    SimOptions o; // both keep sending at 720 readings a second
    auto a = e2e::startDevice(o);
    auto b = e2e::startDevice(o);
    ASSERT_TRUE(a && b);
    const auto hz = e2e::frequenciesOf(o);
    pd.sync();
    const pid_t pid = pd.pid();
    const size_t fdsBefore = testsupport::fdTargets(pid).size();
    const int threadsBefore = testsupport::threadCount(pid);
    ASSERT_GT(fdsBefore, 0u);
    ASSERT_GT(threadsBefore, 0);

    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t from = pd.sync();
        ASSERT_TRUE(addSensorOn("a", a->path()));
        ASSERT_TRUE(addSensorOn("b", b->path()));
        // Failed creations in between: busy, missing, no path.
        ASSERT_TRUE(pd.send("pd-dyn obj 10 200 kolvar~ 8 1 " + a->path()));
        ASSERT_TRUE(pd.send("pd-dyn obj 10 230 kolvar~ 8 1 /nonexistent/kolvar-e2e-port"));
        ASSERT_TRUE(pd.send("pd-dyn obj 10 260 kolvar~"));
        if (round % 5 == 0) { // now and then, see the readers deliver before deleting them
            ASSERT_TRUE(waitLine(probeLine("a", hz), kWaitMs, from)) << pd.console();
            ASSERT_TRUE(waitLine(probeLine("b", hz), kWaitMs, from)) << pd.console();
        }
        ASSERT_TRUE(clearScene());
    }
    pd.sync();
    ASSERT_TRUE(pd.running());

    // A thread that was joined may leave the thread list a moment later; allow for it, briefly.
    size_t fdsAfter = 0;
    int threadsAfter = 0;
    for (int i = 0; i < 100; ++i) {
        fdsAfter = testsupport::fdTargets(pid).size();
        threadsAfter = testsupport::threadCount(pid);
        if (fdsAfter == fdsBefore && threadsAfter == threadsBefore)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(fdsAfter, fdsBefore);
    EXPECT_EQ(threadsAfter, threadsBefore);
    EXPECT_EQ(testsupport::countFdsTo(a->devicePath(), pid), 0);
    EXPECT_EQ(testsupport::countFdsTo(b->devicePath(), pid), 0);

    // Every round the first object on a port opened it: nothing kept the port locked.
    EXPECT_EQ(countLines(pd, "kolvar~: device: " + a->path()), 2u * kRounds);
    EXPECT_EQ(countLines(pd, "error: kolvar~: Failed to open device"), 2u * kRounds);
    EXPECT_EQ(countLines(pd, "error: kolvar~: Device not specified"), 1u * kRounds);
    // The device reads the last round's settings on its own thread: give it a moment.
    EXPECT_TRUE(a->waitForSettings(kWaitMs, kRounds));
    EXPECT_TRUE(b->waitForSettings(kWaitMs, kRounds));
    EXPECT_EQ(a->settings().size(), 1u * kRounds);
    EXPECT_EQ(b->settings().size(), 1u * kRounds);

    const size_t from = pd.sync();
    ASSERT_TRUE(addSensorOn("again", a->path()));
    EXPECT_TRUE(waitLine(probeLine("again", hz), kWaitMs, from)) << pd.console();
}

TEST_F(LifecycleTest, DeletingAnObjectWhoseDeviceIsSilentReturnsAtOnce)
{
    struct Case {
        const char *what;
        long silentAfter;
        long limit;
    };
    const Case cases[] = {
        {"silent after some readings", 12, -1},
        {"never sent a reading", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimOptions o;
        o.silentAfter = c.silentAfter;
        o.limit = c.limit;
        auto sim = e2e::startDevice(o);
        ASSERT_TRUE(sim);
        const size_t from = pd.sync();
        ASSERT_TRUE(addSensorOn("p", sim->path()));
        ASSERT_TRUE(sim->waitForSettings(kWaitMs));
        if (c.silentAfter > 0) {
            ASSERT_TRUE(waitLine(probeLine("p", e2e::frequenciesOf(o)), kWaitMs, from))
                << pd.console();
        }
        // Long enough for the reader to sit in its read, waiting for the next byte.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        // The host patch times [; pd-dyn clear( with [realtime] and prints the milliseconds.
        const size_t before = pd.lineCount();
        ASSERT_TRUE(pd.send("e2e-timed-clear bang"));
        dynObjects = 0;
        const auto line = pd.waitForRegex(std::regex("^cleartime: (\\S+)$"), 10000, before);
        ASSERT_TRUE(line) << pd.console();
        const double ms = std::stod(line->text.substr(line->text.find(' ') + 1));
        std::cout << "delete_silent_ms (" << c.what << "): " << ms << " ms\n";
        // Not a speed goal: without cancelling the read this takes the 60 s read time-out.
        EXPECT_LT(ms, 2000.0);
    }
}
