// kolvar~ in a real Pd talking to simulated sensors on pseudo-terminals.
#include "Scene.h"

#include <array>
#include <gtest/gtest.h>

using devsim::Format;
using devsim::SimOptions;
using e2e::all;
using e2e::PdScene;
using e2e::probeLine;

namespace
{

// Upper bound in milliseconds for one wait; the sixteen-object test spends it once for all its
// objects together.
constexpr int kWaitMs = 5000;

SimOptions sendNothing()
{
    SimOptions o;
    o.limit = 0; // only listens: readings are sent by hand
    return o;
}

} // namespace

using DeviceTest = PdScene;

TEST_F(DeviceTest, OpeningSendsTheCreationArgumentsAsSettingsBytes)
{
    struct Case {
        std::string settings;
        std::array<unsigned char, 3> bytes;
    };
    // The expected bytes are 0xFF and then one byte per setting. -0.5 must give 0x00, where
    // rounding down would give -1 and so 0xFF. 300 is 0x12C, of which 0x2C is left, and -1 goes
    // out as 0xFF, the same value as the leading byte.
    const Case cases[] = {
        {"7.9 -0.5", {0xFF, 0x07, 0x00}}, // truncated toward zero
        {"8 1", {0xFF, 0x08, 0x01}},      // the defaults, given so that a path can follow
        {"300 -1", {0xFF, 0x2C, 0xFF}},   // the low 8 bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        auto sim = e2e::startDevice(sendNothing());
        ASSERT_TRUE(sim);
        const size_t from = pd.sync();
        ASSERT_TRUE(pd.send("pd-dyn obj 10 10 kolvar~ " + c.settings + " " + sim->path()));
        const size_t to = pd.sync();
        EXPECT_EQ(e2e::textsBetween(pd, from, to),
                  std::vector<std::string>{"kolvar~: device: " + sim->path()});
        // The device takes in the bytes on its own thread, so wait before looking. Comparing the
        // whole list also catches settings sent twice.
        ASSERT_TRUE(sim->waitForSettings(kWaitMs));
        EXPECT_EQ(sim->settings(), (std::vector<std::array<unsigned char, 3>>{c.bytes}));
        // The object goes while its device still exists: `sim` is destroyed at the end of this
        // pass, and the sync lets Pd deal with the clear before that.
        ASSERT_TRUE(clearScene());
        pd.sync();
    }
}

TEST_F(DeviceTest, OutletKCarriesChannelKAndZeroBeforeItsFirstReading)
{
    auto sim = e2e::startDevice(sendNothing());
    ASSERT_TRUE(sim);
    ASSERT_TRUE(addSensorOn("p0", sim->path()));
    ASSERT_TRUE(sim->waitForSettings(kWaitMs));
    EXPECT_TRUE(waitLine(probeLine("p0", all(0)), kWaitMs)) << pd.console();

    // One channel first: it must show on its own outlet and nowhere else.
    ASSERT_TRUE(sim->sendReading(devsim::readingFor(3, 3000)));
    EXPECT_TRUE(waitLine(probeLine("p0", {0, 0, 0, 3000, 0, 0}), kWaitMs)) << pd.console();

    const std::vector<double> hz = {1000, 20, 440, 3000, 50, 7};
    // Sent from channel 5 down to 0, so outlets filled in order of arrival instead of by channel
    // number would show the list reversed.
    for (int k = 5; k >= 0; --k)
        ASSERT_TRUE(sim->sendReading(devsim::readingFor(k, hz[static_cast<size_t>(k)])));
    EXPECT_TRUE(waitLine(probeLine("p0", hz), kWaitMs)) << pd.console();
}

TEST_F(DeviceTest, ATextModeDeviceIsReadAfterTheBinaryAttemptsFail)
{
    SimOptions o;
    o.format = Format::Text;
    o.frequencies[0] = 5; // 0.5 periods in the gate: sent as count 1
    auto sim = e2e::startDevice(o);
    ASSERT_TRUE(sim);
    ASSERT_TRUE(addSensorOn("p0", sim->path()));
    // The expected line comes from `frequenciesOf(o)`, not from the 5 Hz asked for, because a
    // device that sends whole counts cannot convey half a period.
    EXPECT_TRUE(waitLine(probeLine("p0", e2e::frequenciesOf(o)), kWaitMs)) << pd.console();
}

TEST_F(DeviceTest, GivingUpShowsOnAllSixOutlets)
{
    struct Case {
        const char *what;
        long garbageAfter;
        double expected;
    };
    const Case cases[] = {
        {"hang-up", -1, -2.0},          // the device end closes
        {"undecodable data", 30, -1.0}, // runs with no packet end and no line end
    };
    // Objects of earlier cases stay in the patch, so each case needs its own probe name: p0 for
    // the hang-up, p1 for the garbage.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimOptions o;
        o.garbageAfter = c.garbageAfter;
        auto sim = e2e::startDevice(o);
        ASSERT_TRUE(sim);
        const std::string name = "p" + std::to_string(n++);
        const size_t from = pd.sync();
        ASSERT_TRUE(addSensorOn(name, sim->path()));
        // A negative `garbageAfter` marks the hang-up case. There the real frequencies must show
        // first, so that -2 is seen to replace live values.
        if (c.garbageAfter < 0) {
            ASSERT_TRUE(waitLine(probeLine(name, e2e::frequenciesOf(o)), kWaitMs, from))
                << pd.console();
            sim->hangUp();
        }
        EXPECT_TRUE(waitLine(probeLine(name, all(c.expected)), kWaitMs, from)) << pd.console();
    }
}

// Built by hand because the usual probe prints unasked, and this test needs a console that stays
// silent unless asked. `connect` counts objects from 0 in the order they are made: 0 kolvar~, 1
// snapshot~, 2 print, 3 r kv-bang, 4 r kv-get. Reordering the `obj` messages would miswire the
// patch.
TEST_F(DeviceTest, BangChangesNothingAndPrintsNothing)
{
    auto sim = e2e::startDevice(sendNothing());
    ASSERT_TRUE(sim);
    // [r kv-bang] -> [kolvar~] -> outlet 2 -> [snapshot~] <- [r kv-get]; [snapshot~] -> [print]
    for (const std::string &m :
         {"obj 10 10 kolvar~ 8 1 " + sim->path(), std::string("obj 10 100 snapshot~"),
          std::string("obj 10 130 print ch2"), std::string("obj 200 10 r kv-bang"),
          std::string("obj 200 70 r kv-get"), std::string("connect 0 2 1 0"),
          std::string("connect 1 0 2 0"), std::string("connect 3 0 0 0"),
          std::string("connect 4 0 1 0")})
        ASSERT_TRUE(pd.send("pd-dyn " + m));
    ASSERT_TRUE(sim->waitForSettings(kWaitMs));
    ASSERT_TRUE(sim->sendReading(devsim::readingFor(2, 440)));
    auto readBack = [&] {
        // The value reaches the outlet at the next audio block: ask until it is there.
        for (int i = 0; i < 100; ++i) {
            // A fresh mark for each try, so that a "ch2: 440" printed earlier cannot pass for the
            // answer to this bang. 100 tries of 50 ms make about 5 s at most.
            const size_t from = pd.lineCount();
            pd.send("kv-get bang");
            if (pd.waitFor("ch2: 440", 50, from))
                return true;
        }
        return false;
    };
    // Shows that the value gets through before the bang; without this, the silence checked below
    // would prove little.
    ASSERT_TRUE(readBack()) << pd.console();

    // The sync also puts late answers to earlier kv-get bangs before the mark, where they cannot
    // spoil the empty comparison.
    const size_t from = pd.sync();
    ASSERT_TRUE(pd.send("kv-bang bang"));
    const size_t to = pd.sync();
    EXPECT_EQ(e2e::textsBetween(pd, from, to), std::vector<std::string>{}) << pd.console();
    EXPECT_TRUE(readBack()) << pd.console();
}

TEST_F(DeviceTest, ASecondObjectOnAPortInUseFailsAndTheFirstKeepsWorking)
{
    auto sim = e2e::startDevice(sendNothing());
    ASSERT_TRUE(sim);
    ASSERT_TRUE(addSensorOn("p0", sim->path()));
    // The first object must hold the port before the second tries it, and its settings are the
    // single entry counted at the end.
    ASSERT_TRUE(sim->waitForSettings(kWaitMs));
    std::vector<double> hz = {110, 220, 330, 440, 550, 660};
    for (int k = 0; k < 6; ++k)
        ASSERT_TRUE(sim->sendReading(devsim::readingFor(k, hz[static_cast<size_t>(k)])));
    ASSERT_TRUE(waitLine(probeLine("p0", hz), kWaitMs)) << pd.console();

    const size_t from = pd.sync();
    const std::string text = "kolvar~ 8 1 " + sim->path();
    ASSERT_TRUE(pd.send("pd-dyn obj 10 200 " + text));
    const size_t to = pd.sync();
    std::vector<std::string> expected = {
        "kolvar~: device: " + sim->path(), "error: kolvar~: Failed to open device",
        "kolvar~: " + sim->path() + ": in use by another program or kolvar~ object",
        e2e::portsLine()};
    for (const std::string &l : e2e::couldntCreateLines(text))
        expected.push_back(l);
    // The first object's probe may print between the two marks, so its lines are dropped before
    // the exact comparison.
    std::vector<std::string> got;
    for (const auto &t : e2e::textsBetween(pd, from, to))
        if (t.rfind("p0: ", 0) != 0)
            got.push_back(t);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(sim->settings().size(), 1u) << "the second object never spoke to the device";

    // The first object still reads the port.
    ASSERT_TRUE(sim->sendReading(devsim::readingFor(0, 770)));
    // Only channel 0 changes, from 110 to 770. The line looked for after `to` is therefore new,
    // and it also shows that the other five channels kept their values.
    hz[0] = 770;
    EXPECT_TRUE(waitLine(probeLine("p0", hz), kWaitMs, to)) << pd.console();
}

TEST_F(DeviceTest, SixteenObjectsOnSixteenPortsAllWork)
{
    constexpr int kObjects = 16;
    // Keeps every simulator alive until the test ends, as all sixteen ports must be in use at
    // once.
    std::vector<std::unique_ptr<devsim::DeviceSimulator>> sims;
    std::vector<std::vector<double>> expected;
    for (int i = 0; i < kObjects; ++i) {
        SimOptions o;
        // Object 0 gets 100 to 150 Hz and object 15 gets 1600 to 1650 Hz, in steps of 10. No two
        // of the 96 values are equal, so a mix-up of ports or channels shows.
        for (int k = 0; k < 6; ++k)
            o.frequencies[k] = 100.0 * (i + 1) + 10.0 * k;
        sims.push_back(e2e::startDevice(o));
        ASSERT_TRUE(sims.back());
        expected.push_back(e2e::frequenciesOf(o));
        ASSERT_TRUE(addSensorOn("p" + std::to_string(i), sims.back()->path()));
    }
    // One deadline for the whole loop: each object gets what its predecessors left of the 5 s,
    // instead of 5 s each.
    const e2e::Deadline deadline(kWaitMs);
    for (int i = 0; i < kObjects; ++i)
        EXPECT_TRUE(waitLine(probeLine("p" + std::to_string(i), expected[static_cast<size_t>(i)]),
                             deadline.msLeft()))
            << "object " << i << "\n"
            << pd.console().substr(0, 4000);
}
