// The model's contract on every platform: its reader thread, barrier and lock built for the
// platform, over the platform's port. Starting sends the settings, readings reach the values
// and every sample, a failed start names its reason and leaves no thread, a silent device
// ends in the stream-failed value, two models run side by side, and deleting a model returns
// at once whether its device streams or is silent. Run over this build's rig (Rig.h); the
// model's own rules (decoding modes, the retry limit, fill's lock) are pinned over a pty in
// tests/sensor, where bytes arrive as they are sent.
#include "Figures.h"
#include "Rig.h"
#include "SensorReader2.h"
#include "SerialConfig.h"
#include "Streamer.h"
#include "Threads.h"
#include "Wait.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace
{

using testsupport::Stopwatch;
using Values = double[kNumChannels];

const double kHz[kNumChannels] = {110, 220, 330, 440, 550, 660};
const double kOtherHz[kNumChannels] = {1000, 2000, 3000, 4000, 5000, 6000};

// What the model holds for readings of `hz`, as it computes them.
void expectedValues(const double (&hz)[kNumChannels], Values &out)
{
    const auto round = roundOf(hz);
    for (int k = 0; k < kNumChannels; ++k)
        out[k] = frequencyOf(round[static_cast<size_t>(k)]);
}

bool valuesAre(SensorReader2 &m, const Values &want)
{
    for (int k = 0; k < kNumChannels; ++k)
        if (m.value(k) != want[k])
            return false;
    return true;
}

// The reader works on its own thread: polls until every channel holds `want`.
bool waitForValues(SensorReader2 &m, const Values &want, int timeoutMs = 10000)
{
    return testsupport::waitUntil([&] { return valuesAre(m, want); }, timeoutMs, 5);
}

// The checks that need no device end: they also run on a machine with no serial port.
class ModelContractWithoutDevice : public ::testing::TestWithParam<const Rig *>
{
protected:
    void SetUp() override
    {
        // GoogleTest on Windows starts a thread that lives on for a thread's first trace
        // (SCOPED_TRACE) or failure: started before the count, it is not counted as the model's.
        {
            SCOPED_TRACE("the thread count");
        }
        threadsBefore = testsupport::baselineThreadCount();
    }

    const Rig &rig() const { return *GetParam(); }

    int threadsBefore = 0;
};

class ModelContract : public ModelContractWithoutDevice
{
protected:
    void SetUp() override
    {
        dev = rig().deviceEnd(0);
        ASSERT_TRUE(dev->ok()) << dev->error();
        ModelContractWithoutDevice::SetUp();
    }

    // A model (not started) on `end`'s port, its reads giving up after `timeoutMs`.
    std::unique_ptr<SensorReader2> model(int timeoutMs = serial::kReadTimeoutMs,
                                         DeviceEnd *end = nullptr) const
    {
        auto m = std::make_unique<SensorReader2>();
        m->setDevice((end ? end : dev.get())->portName());
        m->setReadTimeoutMs(timeoutMs);
        return m;
    }

    // The model's reader has ended and left nothing open on the port.
    void expectNothingLeft() const
    {
        EXPECT_TRUE(testsupport::threadCountBackTo(threadsBefore)) << "the reader did not end";
        const int handles = rig().portHandlesOfOurs(*dev);
        if (handles >= 0) {
            EXPECT_EQ(handles, 0) << "the port was left open";
        }
    }

    // One figure line, `<name>_<rig>: <value> ms`.
    void figure(const std::string &name, double ms) const
    {
        testsupport::figure(name + "_" + rig().name(), ms, "ms");
    }

    std::unique_ptr<DeviceEnd> dev;
};

} // namespace

TEST_P(ModelContractWithoutDevice, ValuesStartAtZeroAndFillCopiesThemToEverySample)
{
    SensorReader2 m;
    float out[kNumChannels][64];
    float *outs[kNumChannels];
    for (int k = 0; k < kNumChannels; ++k) {
        outs[k] = out[k];
        for (float &v : out[k])
            v = 7.0f;
    }
    m.fill(outs, 64);
    for (int k = 0; k < kNumChannels; ++k) {
        EXPECT_EQ(m.value(k), 0.0);
        for (float v : out[k])
            EXPECT_EQ(v, 0.0f) << "channel " << k;
    }
}

TEST_P(ModelContract, StartSendsTheSettingsOnceWithTheirLowEightBits)
{
    struct Case {
        int setting1, setting2;
        std::string wire;
    } cases[] = {
        {8, 1, std::string("\xFF\x08\x01", 3)},    // the defaults
        {300, -1, std::string("\xFF\x2C\xFF", 3)}, // low 8 bits only
        {255, 0, std::string("\xFF\xFF\x00", 3)},  // 255 looks like the leading byte
        {7, 0x1FF, std::string("\xFF\x07\xFF", 3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.setting1) + " " + std::to_string(c.setting2));
        auto m = model(500); // short: under Wine a silent model is deleted at its time-out
        if (c.setting1 != 8 || c.setting2 != 1) {
            m->setSetting1(c.setting1);
            m->setSetting2(c.setting2);
        }
        ASSERT_TRUE(m->start()) << m->lastError();
        EXPECT_EQ(m->lastError(), "");
        EXPECT_EQ(dev->receive(2000, 3), c.wire);
        EXPECT_EQ(dev->receive(100), "") << "sent more than once";
    }
}

TEST_P(ModelContract, ReadingsReachTheValuesAndEverySampleOfABlock)
{
    Streamer streamer(*dev); // before the model: it is deleted while the device streams
    auto m = model();
    ASSERT_TRUE(m->start()) << m->lastError();
    EXPECT_EQ(dev->receive(2000, 3), std::string("\xFF\x08\x01", 3));

    streamer.start(roundOf(kHz));
    Values want;
    expectedValues(kHz, want);
    ASSERT_TRUE(waitForValues(*m, want));
    float outs[kNumChannels][64];
    float *const vectors[kNumChannels] = {outs[0], outs[1], outs[2], outs[3], outs[4], outs[5]};
    // A block whose try-lock met the reader storing a value keeps the previous block's values
    // (here the first, all 0): the next block takes the new ones. Slow CPUs (qemu) meet it.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            m->fill(vectors, 64);
            return outs[0][0] != 0.0f;
        },
        5000, 1));
    for (int k = 0; k < kNumChannels; ++k)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(outs[k][i], static_cast<float>(want[k]))
                << "channel " << k << " sample " << i;
}

TEST_P(ModelContractWithoutDevice, AFailedStartNamesItsReasonAndLeavesNoThread)
{
    struct Case {
        std::string device, error;
    } cases[] = {
        {"", "Device not specified"},
        {rig().missingPort(), "Failed to open device"},
        {rig().notAPort(), "Failed to open device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("'" + c.device + "'");
        auto m = std::make_unique<SensorReader2>();
        m->setDevice(c.device);
        EXPECT_FALSE(m->start());
        EXPECT_EQ(m->lastError(), c.error);
        EXPECT_EQ(m->device(), c.device);
        Stopwatch t;
        m.reset(); // the reader has ended by itself already
        EXPECT_LT(t.ms(), 1000.0);
        EXPECT_TRUE(testsupport::threadCountBackTo(threadsBefore));
    }
}

TEST_P(ModelContract, ASilentDeviceEndsInTheStreamFailedValueAtTheReadTimeOut)
{
    constexpr int kTimeoutMs = 400;
    auto m = model(kTimeoutMs);
    Stopwatch t;
    ASSERT_TRUE(m->start()) << m->lastError();
    const Values failed = {-2, -2, -2, -2, -2, -2};
    EXPECT_TRUE(waitForValues(*m, failed));
    EXPECT_GE(t.ms(), kTimeoutMs - 50.0) << "gave up before the read time-out";
}

TEST_P(ModelContract, TwoModelsOnTwoPortsRunSideBySide)
{
    auto second = rig().deviceEnd(1);
    ASSERT_TRUE(second->ok()) << second->error();
    Streamer sa(*dev), sb(*second);
    auto ma = model(), mb = model(serial::kReadTimeoutMs, second.get());
    ASSERT_TRUE(ma->start()) << ma->lastError();
    ASSERT_TRUE(mb->start()) << mb->lastError();
    sa.start(roundOf(kHz));
    sb.start(roundOf(kOtherHz));
    Values wantA, wantB;
    expectedValues(kHz, wantA);
    expectedValues(kOtherHz, wantB);
    EXPECT_TRUE(waitForValues(*ma, wantA));
    EXPECT_TRUE(waitForValues(*mb, wantB));
}

// The shipped 60 s time-out: deletion must not depend on it while data flows.
TEST_P(ModelContract, DeletingAModelWhoseDeviceStreamsReturnsAtOnce)
{
    Streamer streamer(*dev);
    auto m = model();
    ASSERT_TRUE(m->start()) << m->lastError();
    streamer.start(roundOf(kHz));
    Values want;
    expectedValues(kHz, want);
    ASSERT_TRUE(waitForValues(*m, want));
    Stopwatch t;
    m.reset();
    const double ms = t.ms();
    streamer.stop();
    figure("delete_streaming", ms);
    EXPECT_LT(ms, 1000.0);
    expectNothingLeft();
}

// The model's destructor cancels the reader's pending read; without that, deletion would
// wait out the read time-out (60 s as shipped, 3 s here).
TEST_P(ModelContract, DeletingAModelWhoseDeviceIsSilentReturnsAtOnce)
{
    constexpr int kTimeoutMs = 3000;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto m = model(kTimeoutMs);
        ASSERT_TRUE(m->start()) << m->lastError();
        Stopwatch sinceStart; // the reader's first read starts about now
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // into its read
        Stopwatch t;
        m.reset();
        const double ms = t.ms();
        figure("delete_silent_3s_timeout", ms);
        // Whatever the platform, the reader ends no later than its read time-out.
        EXPECT_LT(ms, kTimeoutMs + 2000.0);
        expectNothingLeft();
        // A reader that lived for its whole read time-out was not cancelled.
        if (sinceStart.ms() >= kTimeoutMs - 50)
            SKIP_IF_KNOWN_DIFFERENCE(rig(), Limit::CancelPendingRead,
                                     "deleting the model waited " +
                                         std::to_string(static_cast<int>(ms)) + " ms");
        EXPECT_LT(ms, 1000.0);
        dev->receive(100); // the settings message of this round
    }
}

TEST_P(ModelContractWithoutDevice, AFailedStartInTheBackgroundEndsInFailedWithItsReason)
{
    struct Case {
        std::string device;
        StartFailure failure;
    } cases[] = {
        {"", StartFailure::NoDevice},
        {rig().missingPort(), StartFailure::CannotOpen},
        {rig().notAPort(), StartFailure::CannotOpen},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("'" + c.device + "'");
        auto m = std::make_unique<SensorReader2>();
        m->setDevice(c.device);
        ASSERT_TRUE(m->startInBackground());
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return m->state() == SensorReader2::ReaderState::Failed; }, 3000, 5));
        EXPECT_EQ(m->startFailure(), c.failure);
        Stopwatch t;
        m.reset();
        EXPECT_LT(t.ms(), 1000.0);
        EXPECT_TRUE(testsupport::threadCountBackTo(threadsBefore));
    }
}

// A model that takes over from one that gave up starts from the values the outlets held, and
// each channel keeps its value until its own first reading: no false 0 Hz in between.
TEST_P(ModelContract, InitialValuesHoldUntilEachChannelsFirstReading)
{
    const double held[kNumChannels] = {-2, -2, -2, -2, -2, -2};
    auto m = model(3000);
    m->setInitialValues(held);
    float out[kNumChannels][8];
    float *const outs[kNumChannels] = {out[0], out[1], out[2], out[3], out[4], out[5]};
    m->fill(outs, 8);
    EXPECT_EQ(out[0][0], -2.0f) << "before the start";
    ASSERT_TRUE(m->startInBackground());
    EXPECT_EQ(dev->receive(2000, 3), std::string("\xFF\x08\x01", 3));
    EXPECT_FALSE(m->hasReadings());

    const devsim::Reading two = devsim::readingFor(2, 440.0);
    ASSERT_TRUE(dev->send(packets({two}, 600)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return m->value(2) == frequencyOf(two); }, 5000, 5));
    EXPECT_TRUE(m->hasReadings());
    for (int k = 0; k < kNumChannels; ++k)
        if (k != 2) {
            EXPECT_EQ(m->value(k), -2.0) << "channel " << k;
        }
}

INSTANTIATE_TEST_SUITE_P(OnThisPlatform, ModelContractWithoutDevice, ::testing::Values(&thisRig()),
                         rigTestName);
INSTANTIATE_TEST_SUITE_P(OnThisPlatform, ModelContract, ::testing::Values(&thisRig()), rigTestName);
