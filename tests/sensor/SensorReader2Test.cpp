// The model's own rules, beside the model contract that every platform keeps
// (tests/contract/ModelContract.cpp): readings into frequencies, the decoding modes and the
// retry limit, the give-up values, fill and its lock, a stop that changes nothing and the
// real 60-second time-out. Over a pty, where bytes reach the reader as they are sent.
#include "SensorReader2.h"

#include "DevicePacket.h"
#include "ProcInfo.h"
#include "PtyPair.h"
#include "TestAccess.h"
#include "Threads.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

std::string packet(int channel, int count, int ticks)
{
    return devsim::packetBytes({channel, count, ticks});
}

std::string line(int channel, int count, int ticks)
{
    return devsim::encodeLine({channel, count, ticks});
}

// The reader thread works in wall-clock time: poll until a condition holds.
using testsupport::waitUntil;

using testsupport::baselineThreadCount;

bool threadsBack(int expected)
{
    return testsupport::threadCountBackTo(expected);
}

bool allChannelsAre(SensorReader2 &m, double v)
{
    for (int k = 0; k < kNumChannels; ++k)
        if (m.value(k) != v)
            return false;
    return true;
}

// A started model on a fresh pty, with the settings message already taken off the line.
struct Rig {
    PtyPair pty;
    std::unique_ptr<SensorReader2> model{new SensorReader2()};
    bool started = false;
    Rig()
    {
        model->setDevice(pty.path());
        started = model->start();
        pty.receive(1000, 3);
    }
};

// A text-mode device: enough lines that 64 binary attempts (15 bytes each) are used up,
// then lines until channel `channel` shows `hz`.
bool switchToText(Rig &r, int channel, int count, int ticks, double hz)
{
    std::string lines;
    for (int i = 0; i < 80; ++i)
        lines += line(channel, count, ticks);
    r.pty.send(lines);
    return waitUntil([&] { return r.model->value(channel) == hz; });
}

} // namespace

TEST(SensorReader2Test, BinaryReadingsBecomeFrequenciesOnTheirChannels)
{
    Rig r;
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.model->lastError(), "");
    // count 1000 over 16000000 ticks is one second's worth: exactly 1000 Hz.
    std::string all;
    for (int k = 0; k < kNumChannels; ++k)
        all += packet(k, 1000, 16000000 >> k);
    r.pty.send(all);
    ASSERT_TRUE(waitUntil([&] { return r.model->value(5) == 32000.0; }));
    for (int k = 0; k < kNumChannels; ++k)
        EXPECT_EQ(r.model->value(k), 1000.0 * (1 << k));

    // Computed as 1000 / (ticks / count * 0.0000625): the degenerate cases follow from it.
    r.pty.send(packet(0, 0, 16000) + packet(1, 5, 0) + packet(2, 0, 0) + packet(3, 3, 7));
    ASSERT_TRUE(waitUntil([&] { return r.model->value(3) != 8000.0; }));
    EXPECT_EQ(r.model->value(0), 0.0);
    EXPECT_TRUE(std::isinf(r.model->value(1)));
    EXPECT_TRUE(std::isnan(r.model->value(2)));
    EXPECT_EQ(r.model->value(3), 1000.0 / (7.0 / 3.0 * 0.0000625));
}

TEST(SensorReader2Test, ReadingsForChannelsOutsideTheSixAreDropped)
{
    Rig r;
    ASSERT_TRUE(r.started);
    std::string bad;
    for (int channel : {6, 7, 127, -1, -128})
        bad += packet(channel, 1000, 16000000);
    r.pty.send(bad + packet(4, 2000, 16000000));
    ASSERT_TRUE(waitUntil([&] { return r.model->value(4) == 2000.0; }));
    for (int k : {0, 1, 2, 3, 5})
        EXPECT_EQ(r.model->value(k), 0.0);
}

TEST(SensorReader2Test, TextDeviceIsDetectedAfterSixtyFourBinaryFailures)
{
    Rig r;
    ASSERT_TRUE(r.started);
    ASSERT_TRUE(switchToText(r, 3, 1000, 16000000, 1000.0));
    r.pty.send(line(0, 1000, 8000000));
    EXPECT_TRUE(waitUntil([&] { return r.model->value(0) == 2000.0; })) << r.model->value(0);
}

// The 64-failure rule, counted exactly: a packet for channel 6 decodes but has no value to
// go to, so it is one binary failure in 8 bytes; "not a reading" is one text failure. The
// good reading sent last tells which mode the reader is in (a packet has no line end, so in
// text mode it never completes; a line is no packet), so no check rests on a sleep.
struct RetryCase {
    const char *name;
    bool text;          // the device is switched to text lines first
    int failures;       // undecodable readings in a row
    bool goodThenAgain; // a good reading on channel 1, then `failures` more
    bool givesUp;       // text: all six outlets end at -1 and the reader ends
    bool lineAtEnd;     // binary: the good reading at the end is a text line
};

const RetryCase kRetryCases[] = {
    {"BinarySixtyThreeStayBinary", false, 63, false, false, false},
    {"BinarySixtyFourSwitchToText", false, 64, false, false, true},
    {"BinaryGoodReadingAtSixtyThreeResetsTheCount", false, 63, true, false, false},
    {"TextSixtyThreeKeepReading", true, 63, false, false, true},
    {"TextSixtyFourGiveUpWithMinusOne", true, 64, false, true, true},
    {"TextGoodReadingAtSixtyThreeResetsTheCount", true, 63, true, false, true},
};

void PrintTo(const RetryCase &c, std::ostream *os)
{
    *os << c.name;
}

class RetryLimitTest : public ::testing::TestWithParam<RetryCase>
{
};

std::string failuresOf(bool text, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += text ? std::string("not a reading\n") : packet(6, 1000, 16000000);
    return out;
}

TEST_P(RetryLimitTest, SixtyFourFailuresInARowEndAMode)
{
    const RetryCase &c = GetParam();
    const int threadsBefore = baselineThreadCount();
    Rig r;
    ASSERT_TRUE(r.started);
    if (c.text) {
        ASSERT_TRUE(switchToText(r, 3, 1000, 16000000, 1000.0));
    }
    const bool lines = c.text || c.lineAtEnd;
    std::string sent = failuresOf(c.text, c.failures);
    if (c.goodThenAgain)
        sent += (c.text ? line(1, 300, 16000000) : packet(1, 300, 16000000)) +
                failuresOf(c.text, c.failures);
    if (!c.givesUp)
        sent += lines ? line(4, 500, 16000000) : packet(4, 500, 16000000);
    ASSERT_TRUE(r.pty.send(sent));

    constexpr int kWaitMs = 3000; // the reader takes milliseconds; a broken rule fails soon
    if (c.givesUp) {
        ASSERT_TRUE(waitUntil([&] { return allChannelsAre(*r.model, -1.0); }, kWaitMs));
        EXPECT_TRUE(threadsBack(threadsBefore)) << "the reader did not end";
        return;
    }
    EXPECT_TRUE(waitUntil([&] { return r.model->value(4) == 500.0; }, kWaitMs))
        << "channel 4: " << r.model->value(4);
    if (c.goodThenAgain) {
        EXPECT_EQ(r.model->value(1), 300.0);
    }
    EXPECT_EQ(r.model->value(0), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryLimitTest, ::testing::ValuesIn(kRetryCases),
                         [](const ::testing::TestParamInfo<RetryCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(SensorReader2Test, HangUpGivesMinusTwoOnEveryChannel)
{
    Rig r;
    ASSERT_TRUE(r.started);
    r.pty.send(packet(0, 1000, 16000000));
    ASSERT_TRUE(waitUntil([&] { return r.model->value(0) == 1000.0; }));
    r.pty.hangUp();
    EXPECT_TRUE(waitUntil([&] { return allChannelsAre(*r.model, -2.0); }));
}

// Double-precision Pd: the vectors get the doubles as computed, float ones their rounding.
TEST(SensorReader2Test, FillWritesTheValuesInTheVectorsOwnType)
{
    Rig r;
    ASSERT_TRUE(r.started);
    const int ticks[kNumChannels] = {16000003, 13, 9876543, 16000001, 7, 16000007};
    std::string all;
    for (int k = 0; k < kNumChannels; ++k)
        all += packet(k, 440 + k, ticks[k]);
    r.pty.send(all);
    ASSERT_TRUE(waitUntil([&] { return r.model->value(5) != 0.0; }));

    constexpr unsigned kN = 67; // not a multiple of any vector width
    std::vector<double> wide(kNumChannels * kN);
    std::vector<float> narrow(kNumChannels * kN);
    double *wideOuts[kNumChannels];
    float *narrowOuts[kNumChannels];
    for (int k = 0; k < kNumChannels; ++k) {
        wideOuts[k] = &wide[static_cast<size_t>(k) * kN];
        narrowOuts[k] = &narrow[static_cast<size_t>(k) * kN];
    }
    r.model->fill(wideOuts, kN);
    r.model->fill(narrowOuts, kN);
    for (int k = 0; k < kNumChannels; ++k) {
        SCOPED_TRACE(k);
        const double hz = 1000.0 / (ticks[k] / (440.0 + k) * 0.0000625);
        ASSERT_EQ(r.model->value(k), hz);
        ASSERT_NE(static_cast<double>(static_cast<float>(hz)), hz);
        for (unsigned i = 0; i < kN; ++i) {
            EXPECT_EQ(wideOuts[k][i], hz);
            EXPECT_EQ(narrowOuts[k][i], static_cast<float>(hz));
        }
    }
}

TEST(SensorReader2Test, FillKeepsThePreviousSnapshotWhileTheReaderHoldsTheLock)
{
    Rig r;
    ASSERT_TRUE(r.started);
    r.pty.send(packet(0, 1000, 16000000));
    ASSERT_TRUE(waitUntil([&] { return r.model->value(0) == 1000.0; }));
    float block[kNumChannels][64];
    float *outs[kNumChannels];
    double wideBlock[kNumChannels][64];
    double *wideOuts[kNumChannels];
    for (int k = 0; k < kNumChannels; ++k) {
        outs[k] = block[k];
        wideOuts[k] = wideBlock[k];
    }
    r.model->fill(outs, 64);
    EXPECT_EQ(block[0][63], 1000.0f);

    {
        // Another thread stands in for the reader in the middle of a store: fill must not
        // wait for it.
        std::promise<void> held, release;
        std::thread holder([&] {
            boost::lock_guard<boost::try_mutex> g(SensorReader2TestAccess::lock(*r.model));
            held.set_value();
            release.get_future().wait();
        });
        held.get_future().wait();
        r.pty.send(packet(0, 2000, 16000000)); // the reader now blocks on the lock
        EXPECT_TRUE(r.pty.waitDrained(10000));
        // On a thread of its own with a time limit, so that a fill() that waits for the lock
        // fails here instead of hanging the test.
        auto filled = std::async(std::launch::async, [&] {
            r.model->fill(outs, 64);
            r.model->fill(wideOuts, 64);
        });
        const bool returned = filled.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        release.set_value();
        holder.join();
        filled.wait();
        ASSERT_TRUE(returned) << "fill() waited for the lock the reader holds";
        for (float v : block[0])
            EXPECT_EQ(v, 1000.0f);
        for (double v : wideBlock[0])
            EXPECT_EQ(v, 1000.0);
    }
    ASSERT_TRUE(waitUntil([&] {
        r.model->fill(outs, 64);
        return block[0][0] == 2000.0f && block[0][63] == 2000.0f;
    }));
}

TEST(SensorReader2Test, AStopChangesNoValue)
{
    Rig r;
    ASSERT_TRUE(r.started);
    r.pty.send(packet(2, 1000, 16000000));
    ASSERT_TRUE(waitUntil([&] { return r.model->value(2) == 1000.0; }));
    // The stop's cancel ends the pending read with end-of-file, which on its own would
    // give -2 on every channel.
    SensorReader2TestAccess::stopReader(*r.model);
    EXPECT_EQ(r.model->value(2), 1000.0);
    EXPECT_EQ(r.model->value(0), 0.0);
}

// The reader stores at full speed while the host fills at a high rate: run under
// ThreadSanitizer to check the sharing; every sample must be a value the device sent.
TEST(SensorReader2Test, FillAndTheReaderShareValuesSafelyUnderLoad)
{
    Rig r;
    ASSERT_TRUE(r.started);
    std::atomic<bool> done{false};
    std::thread device([&] {
        std::string burst;
        for (int i = 0; i < 60; ++i)
            burst += packet(i % kNumChannels, (i % 2 ? 1000 : 2000), 16000000);
        // Never blocks for long, so the thread ends even if the reader stopped early.
        while (!done.load())
            r.pty.sendWhenRoom(burst, 100);
    });
    float block[kNumChannels][64];
    float *outs[kNumChannels];
    for (int k = 0; k < kNumChannels; ++k)
        outs[k] = block[k];
    bool sawBoth = false, valid = true;
    const auto end = Clock::now() + std::chrono::milliseconds(1500);
    long fills = 0;
    while (valid && Clock::now() < end) {
        r.model->fill(outs, 64);
        ++fills;
        for (int k = 0; k < kNumChannels; ++k) {
            const float v = block[k][0];
            valid = valid && (v == 0.0f || v == 1000.0f || v == 2000.0f) && block[k][63] == v;
        }
        sawBoth = sawBoth || block[0][0] != 0.0f;
    }
    done = true;
    device.join();
    EXPECT_TRUE(valid) << "a sample the device never sent, after " << fills << " blocks";
    EXPECT_TRUE(sawBoth);
    EXPECT_GT(fills, 1000);
}

// The real 60-second read time-out. Labelled "slow": `ctest -LE slow` skips it.
// A device that takes nothing: the settings write waits for room up to its time-out. A start
// in the background returns at once all the same, and state() follows the reader: Opening
// while the write waits, Reading once the device takes the bytes, GaveUp when it ends alone.
TEST(SensorReader2Test, AStartInTheBackgroundNeverWaitsForTheOpenAndItsStateFollowsTheReader)
{
    using State = SensorReader2::ReaderState;
    PtyPair pty;
    ASSERT_TRUE(pty.jamTowardsDevice());
    SensorReader2 m;
    m.setDevice(pty.path());
    m.setReadTimeoutMs(500);
    const auto t0 = Clock::now();
    ASSERT_TRUE(m.startInBackground());
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000)) << "the caller waited";
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the write now waits
    EXPECT_EQ(m.state(), State::Opening);

    // The device reads what the line holds: the write ends, the reader reads.
    std::string got;
    EXPECT_TRUE(waitUntil([&] {
        got += pty.receive(50);
        return got.size() >= 3 && got.substr(got.size() - 3) == "\xFF\x08\x01";
    }));
    EXPECT_TRUE(waitUntil([&] { return m.state() != State::Opening; }));
    EXPECT_EQ(m.state(), State::Reading);
    EXPECT_EQ(m.startFailure(), StartFailure::None);
    EXPECT_FALSE(m.hasReadings());
    pty.send(packet(1, 1000, 16000000));
    EXPECT_TRUE(waitUntil([&] { return m.hasReadings(); }));

    // Silent after that: the read time-out ends the reader, the values saying so first.
    EXPECT_TRUE(waitUntil([&] { return m.state() == State::GaveUp; }));
    EXPECT_TRUE(allChannelsAre(m, SensorReader2::kStreamFailedValue));
}

// Deleting a model whose open still waits on a device that takes nothing: no one waits at
// start()'s meeting point, so the reader must not either, and the write's wait is cancelled.
TEST(SensorReader2Test, DeletingAModelDuringItsBackgroundOpenReturnsAtOnce)
{
    const int threadsBefore = baselineThreadCount();
    PtyPair pty;
    ASSERT_TRUE(pty.jamTowardsDevice());
    auto m = std::make_unique<SensorReader2>();
    m->setDevice(pty.path());
    ASSERT_TRUE(m->startInBackground());
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // into the settings write
    ASSERT_EQ(m->state(), SensorReader2::ReaderState::Opening);
    const auto t0 = Clock::now();
    m.reset();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_TRUE(threadsBack(threadsBefore)) << "the reader did not end";
}

TEST(SensorReader2SlowTest, SixtySecondsOfSilenceGiveMinusTwo)
{
    Rig r;
    ASSERT_TRUE(r.started);
    r.pty.send(packet(0, 1000, 16000000));
    ASSERT_TRUE(waitUntil([&] { return r.model->value(0) == 1000.0; }));
    const auto t0 = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return allChannelsAre(*r.model, -2.0); }, 90000));
    const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GE(waited, 59.0);
    EXPECT_LT(waited, 75.0);
}
