// kolvar-reopen~'s messages in a real Pd: "ports" (the listing, out of the control outlet),
// "port NAME" (another port from now on), "close" and "open" (let the port go, take it back),
// bang and an unknown message; and messages queued in one tick with a try due, an open under
// way, or the object's deletion.
#include "ReopenScene.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

using devsim::SimOptions;
using e2e::probeLine;
using testsupport::PortLink;

namespace
{

constexpr int kWaitMs = 5000;

// Whether another program can take the port now, as kolvar~ takes it: open and lock it.
bool anotherProgramTakes(const std::string &port)
{
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
}

using ReopenMessagesTest = e2e::ReopenScene;

} // namespace

TEST_F(ReopenMessagesTest, PortLetsGoOfTheOldPortAndOpensTheNewOneOnce)
{
    ASSERT_TRUE(dir.ok());
    PortLink linkA(dir.path("a")), linkB(dir.path("b"));
    SimOptions oa, ob;
    ob.frequencies[0] = 1000;
    auto a = plugIn(linkA, oa), b = plugIn(linkB, ob);
    ASSERT_TRUE(a && b);
    const size_t from = pd.sync();
    ASSERT_TRUE(addReopen("m", "8 1 " + linkA.path()));
    ASSERT_TRUE(waitLine(probeLine("m", e2e::frequenciesOf(oa)), kWaitMs, from)) << pd.console();
    ASSERT_TRUE(waitLine(openLine("m", 1), kWaitMs, from));

    const size_t moved = pd.sync();
    ASSERT_TRUE(pd.send("m-in port " + linkB.path()));
    pd.sync(); // handled: the old reader has gone with the message
    EXPECT_TRUE(anotherProgramTakes(a->devicePath())) << "the old port is still held";
    EXPECT_TRUE(waitLine(probeLine("m", e2e::frequenciesOf(ob)), 2000, moved)) << pd.console();
    EXPECT_TRUE(waitLine(openLine("m", 1), kWaitMs, moved));
    EXPECT_EQ(otherLines(moved), (std::vector<std::string>{"kolvar~: device: " + linkB.path(),
                                                           "m-open: 0", "m-open: 1"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(b->settings().size(), 1u);
    EXPECT_EQ(a->settings().size(), 1u);

    // Without a name (or with a number): one error each, and nothing changes.
    for (const std::string bad : {"m-in port", "m-in port 5"}) {
        SCOPED_TRACE(bad);
        const size_t sent = pd.sync();
        ASSERT_TRUE(pd.send(bad));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pd.sync();
        EXPECT_EQ(otherLines(sent),
                  std::vector<std::string>{
                      "error: kolvar-reopen~: port needs a name: port /dev/ttyACM0 (or COM3)"});
        EXPECT_EQ(b->settings().size(), 1u);
        EXPECT_EQ(probeLinesOtherThan(sent, "m", e2e::frequenciesOf(ob)),
                  std::vector<std::string>{});
    }
}

TEST_F(ReopenMessagesTest, CloseLetsAnotherProgramHaveThePortUntilOpen)
{
    ASSERT_TRUE(dir.ok());
    PortLink link(dir.path("sensor"));
    SimOptions o;
    auto sim = plugIn(link, o);
    ASSERT_TRUE(sim);
    const size_t from = pd.sync();
    ASSERT_TRUE(addReopen("c", "8 1 " + link.path()));
    ASSERT_TRUE(waitLine(probeLine("c", e2e::frequenciesOf(o)), kWaitMs, from)) << pd.console();

    const size_t closed = pd.sync();
    ASSERT_TRUE(pd.send("c-in close"));
    pd.sync();
    // Another program opens the port at once, and writes to it; for 10 s the object neither
    // opens it again nor lets anything of it reach the outlets.
    const int other = ::open(sim->devicePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "the port is still held";
    EXPECT_EQ(::write(other, "monitor\n", 8), 8);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    pd.sync();
    EXPECT_EQ(sim->settings().size(), 1u) << "tried again after close";
    EXPECT_EQ(otherLines(closed), std::vector<std::string>{"c-open: 0"});
    EXPECT_EQ(probeLinesOtherThan(closed, "c", e2e::frequenciesOf(o)), std::vector<std::string>{});

    // It lets go; "open" takes the port within a second, with one settings message.
    ::close(other);
    const size_t opened = pd.sync();
    ASSERT_TRUE(pd.send("c-in open"));
    EXPECT_TRUE(waitLine(openLine("c", 1), 1000, opened)) << pd.console();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sim->settings().size(), 2u);
}

TEST_F(ReopenMessagesTest, CloseWhileWaitingForAnAbsentPortStopsTheWaiting)
{
    ASSERT_TRUE(dir.ok());
    PortLink link(dir.path("later"));
    const size_t from = pd.sync();
    ASSERT_TRUE(addReopen("w", "8 1 " + link.path()));
    ASSERT_TRUE(waitLine("kolvar-reopen~: waiting for " + link.path(), kWaitMs, from));
    ASSERT_TRUE(pd.send("w-in close"));
    pd.sync();
    SimOptions o;
    auto sim = plugIn(link, o);
    ASSERT_TRUE(sim);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(sim->settings().empty()) << "opened after close";

    // "open" looks again, at once.
    ASSERT_TRUE(pd.send("w-in open"));
    EXPECT_TRUE(sim->waitForSettings(1000, 1)) << pd.console();
}

TEST_F(ReopenMessagesTest, BangDoesNothingAndAnUnknownMessageGetsPdsError)
{
    ASSERT_TRUE(dir.ok());
    const std::string port = dir.path("absent");
    const size_t from = pd.sync();
    ASSERT_TRUE(addReopen("u", "8 1 " + port));
    ASSERT_TRUE(waitLine("kolvar-reopen~: waiting for " + port, kWaitMs, from));
    const size_t sent = pd.sync();
    ASSERT_TRUE(pd.send("u-in bang"));
    ASSERT_TRUE(pd.send("u-in frobnicate 3"));
    pd.sync();
    const std::vector<std::string> lines = otherLines(sent);
    ASSERT_EQ(lines.size(), 1u) << pd.console();
    EXPECT_NE(lines[0].find("kolvar-reopen~: no method for 'frobnicate'"), std::string::npos)
        << lines[0];
}

// Messages queued in one tick (as a patch's message box sends them), with a try due, with an
// open under way (a device that takes nothing: the settings write waits 2 s), and with the
// object's deletion behind them: no crash, never a second reader, no open after deletion.
TEST_F(ReopenMessagesTest, MessagesQueuedInOneTickNeverMakeASecondReaderNorOpenAfterDeletion)
{
    ASSERT_TRUE(dir.ok());
    PtyPair jammed;
    ASSERT_TRUE(jammed.jamTowardsDevice());
    PortLink linkJ(dir.path("jammed")), linkS(dir.path("sensor")), linkL(dir.path("late"));
    ASSERT_TRUE(linkJ.plug(jammed.path()));
    SimOptions o;
    auto sim = plugIn(linkS, o);
    ASSERT_TRUE(sim);
    const std::string notAPort = notAPortFile("not-a-port");
    if (!testsupport::OpenWatch::available())
        GTEST_SKIP() << "counts the opens with inotify (Linux)";
    testsupport::OpenWatch opens(notAPort);
    ASSERT_TRUE(opens.ok());

    // During an open: the jammed port's reader goes with the first message.
    const size_t from = pd.sync();
    ASSERT_TRUE(addReopen("q", "8 1 " + linkJ.path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(pd.send("q-in open;\nq-in port " + linkS.path() + ";\nq-in close;\nq-in open"));
    EXPECT_TRUE(waitLine(probeLine("q", e2e::frequenciesOf(o)), kWaitMs, from)) << pd.console();
    pd.sync();
    EXPECT_EQ(testsupport::countFdsTo(jammed.path(), pd.pid()), 0) << "a second reader";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sim->settings().size(), 1u);

    // A try due: a path that is no port, tried at once by each message that asks.
    ASSERT_TRUE(pd.send("q-in port " + notAPort + ";\nq-in open;\nq-in open;\nq-in ports"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pd.sync();
    EXPECT_GE(opens.opens(), 1);
    EXPECT_LE(opens.opens(), 3);
    EXPECT_TRUE(anotherProgramTakes(sim->devicePath()));

    // Deleted in the same tick as the messages that ask for a try: none follows.
    ASSERT_TRUE(pd.send("q-in port " + linkL.path() + ";\nq-in open;\npd-q clear"));
    pd.sync();
    SimOptions ol;
    auto late = plugIn(linkL, ol);
    ASSERT_TRUE(late);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(late->settings().empty()) << "a deleted object opened its port";
    ASSERT_TRUE(pd.running());
}

// "ports" lists what [kolvar~]'s failed-open line lists, in its order, without opening a
// port. Pd runs with the listing's roots replaced by the test's own folders (a mount
// namespace of its own: root only).
class ReopenPortsTest : public e2e::ReopenScene
{
protected:
    void SetUp() override
    {
        namespaced = ::geteuid() == 0 && std::system("unshare -m true 2>/dev/null") == 0;
        if (!namespaced) {
            e2e::ReopenScene::SetUp();
            return;
        }
        ASSERT_TRUE(dir.ok());
        testsupport::PdProcess::Options o;
        o.patch = testsupport::patchDir() + "/e2e-host.pd";
        o.extraArgs = {"-lib", "kolvar~"};
        o.runAs = {testsupport::patchDir() + "/../with-listing.sh", dir.path("tty"),
                   dir.path("dev")};
        for (const char *d : {"tty/ttyACM0/device/driver", "tty/ttyUSB3/device/driver", "tty/tty0",
                              "dev/serial/by-id"})
            ASSERT_EQ(std::system(("mkdir -p '" + dir.path(d) + "'").c_str()), 0);
        for (const char *f : {"dev/ttyACM0", "dev/ttyUSB3"})
            std::ofstream(dir.path(f)) << "";
        ASSERT_EQ(
            ::symlink("../../ttyACM0", dir.path("dev/serial/by-id/usb-Kolvar_Sensor-if00").c_str()),
            0);
        ASSERT_TRUE(pd.start(o)) << pd.console();
    }

    bool namespaced = false;
};

TEST_F(ReopenPortsTest, PortsGivesTheListingInItsOrderAndOpensNone)
{
    if (!namespaced)
        GTEST_SKIP() << "needs root and unshare, to give Pd a listing of the test's own";
    if (!testsupport::OpenWatch::available())
        GTEST_SKIP() << "counts the opens with inotify (Linux)";
    testsupport::OpenWatch acm(dir.path("dev/ttyACM0")), usb(dir.path("dev/ttyUSB3"));
    ASSERT_TRUE(acm.ok() && usb.ok());
    const std::string port = dir.path("absent");
    const size_t from = pd.sync();
    ASSERT_TRUE(addReopen("p", "8 1 " + port));
    ASSERT_TRUE(waitLine("kolvar-reopen~: waiting for " + port, kWaitMs, from)) << pd.console();
    ASSERT_TRUE(pd.send("p-in ports"));
    EXPECT_TRUE(waitLine("p-open: ports /dev/serial/by-id/usb-Kolvar_Sensor-if00 /dev/ttyUSB3",
                         kWaitMs, from))
        << pd.console();
    EXPECT_EQ(acm.opens() + usb.opens(), 0) << "a port was opened to list it";

    // None there: "ports" alone.
    ASSERT_EQ(
        std::system(("rm -rf '" + dir.path("tty") + "'/* '" + dir.path("dev/serial") + "'/by-id/*")
                        .c_str()),
        0);
    const size_t empty = pd.sync();
    ASSERT_TRUE(pd.send("p-in ports"));
    EXPECT_TRUE(waitLine("p-open: ports", kWaitMs, empty)) << pd.console();
}

// The help's port chooser, as a user clicks it: "ports", then one listed name, then the other:
// two simulators behind the listing's two by-id links, each read in turn.
TEST_F(ReopenPortsTest, TheHelpsPortChooserSwitchesBetweenTwoSimulatorsByClicking)
{
    if (!namespaced)
        GTEST_SKIP() << "needs root and unshare, to give Pd a listing of the test's own";
    // Only the two simulators are listed.
    ASSERT_EQ(std::system(("mkdir -p '" + dir.path("nodes") + "'; rm -rf '" +
                           dir.path("dev/serial/by-id") + "'/* '" + dir.path("tty") + "'/*")
                              .c_str()),
              0);
    const std::string byId = "/dev/serial/by-id/";
    PortLink one(dir.path("dev/serial/by-id/usb-Sim_One-if00"), dir.path("nodes")),
        two(dir.path("dev/serial/by-id/usb-Sim_Two-if00"), dir.path("nodes"));
    SimOptions o1, o2;
    o2.frequencies[0] = 1000;
    auto sim1 = plugIn(one, o1), sim2 = plugIn(two, o2);
    ASSERT_TRUE(sim1 && sim2);

    const std::string copy = e2e::reopenHelpCopy(dir, dir.path("absent"));
    ASSERT_FALSE(copy.empty());
    size_t from = pd.sync();
    ASSERT_TRUE(pd.send("pd open kolvar-reopen~-help.pd " + dir.root()));
    ASSERT_TRUE(waitLine("kolvar-reopen~: waiting for " + dir.path("absent"), kWaitMs, from));
    // The boxes a user clicks, and what the help shows, reached by receivers of the test's.
    const std::string canvas = "pd-kolvar-reopen~-help.pd ";
    const int top = 54; // the help's own objects; the test's come after them
    ASSERT_TRUE(pd.send(canvas + "obj 10 900 r click-ports;\n" + canvas + "connect " +
                        std::to_string(top) + " 0 35 0;\n" + canvas + "obj 10 900 r click-1;\n" +
                        canvas + "connect " + std::to_string(top + 1) + " 0 38 0;\n" + canvas +
                        "obj 10 900 r click-2;\n" + canvas + "connect " + std::to_string(top + 2) +
                        " 0 39 0;\n" + canvas + "obj 10 900 print help-open;\n" + canvas +
                        "connect 6 6 " + std::to_string(top + 3) + " 0;\n" + canvas +
                        "obj 10 900 kv-show help;\n" + canvas + "connect 6 0 " +
                        std::to_string(top + 4) + " 0"));
    for (int k = 1; k < 6; ++k)
        ASSERT_TRUE(pd.send(canvas + "connect 6 " + std::to_string(k) + " " +
                            std::to_string(top + 4) + " " + std::to_string(k)));

    ASSERT_TRUE(pd.send("click-ports bang"));
    EXPECT_TRUE(
        waitLine("help-open: ports " + byId + "usb-Sim_One-if00 " + byId + "usb-Sim_Two-if00",
                 kWaitMs, from))
        << pd.console();
    from = pd.sync();
    ASSERT_TRUE(pd.send("click-1 bang"));
    EXPECT_TRUE(waitLine(probeLine("help", e2e::frequenciesOf(o1)), 2000, from)) << pd.console();
    from = pd.sync();
    ASSERT_TRUE(pd.send("click-2 bang"));
    EXPECT_TRUE(waitLine(probeLine("help", e2e::frequenciesOf(o2)), 2000, from)) << pd.console();
    EXPECT_EQ(sim1->settings().size(), 1u);
    EXPECT_EQ(sim2->settings().size(), 1u);
    EXPECT_TRUE(anotherProgramTakes(sim1->devicePath()));
}
