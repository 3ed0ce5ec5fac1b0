// The model on Windows: its Boost.Thread reader, barrier and lock built for Win32, reading a
// Wine COM port, giving up, and being deleted with a silent or a streaming device. Devices
// that must deliver readings stream (see Streamer.h); the ports keep the shipped 60 s
// read time-out unless a test shortens it.
#include "SensorReader2.h"

#include "DeviceLink.h"
#include "SerialStream.h"
#include "Streamer.h"
#include "WinePorts.h"
#include "WineSupport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace
{

const double kHz[6] = {110, 220, 330, 440, 550, 660};
const double kOtherHz[6] = {1000, 2000, 3000, 4000, 5000, 6000};

// Polls until every channel holds `want` (the reader works on its own thread).
bool waitForValues(SensorReader2 &m, const double (&want)[6], int timeoutMs)
{
    Stopwatch t;
    for (;;) {
        bool all = true;
        for (int k = 0; k < 6; ++k)
            all = all && m.value(k) == want[k];
        if (all)
            return true;
        if (t.ms() > timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void expectedValues(const double (&hz)[6], double (&out)[6])
{
    const auto round = roundOf(hz);
    for (int k = 0; k < 6; ++k)
        out[k] = frequencyOf(round[static_cast<size_t>(k)]);
}

} // namespace

TEST(Win32Sensor, StartSendsTheSettingsAndReadingsReachTheValuesAndOutlets)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    Streamer streamer(dev);
    SensorReader2 model;
    model.setSetting1(7);
    model.setSetting2(0x1FF); // only the low 8 bits reach the device
    model.setDevice(ports::kDevice);
    ASSERT_TRUE(model.start()) << model.lastError();
    EXPECT_EQ(dev.receive(2000, 3), std::string("\xFF\x07\xFF", 3));

    streamer.start(roundOf(kHz));
    double want[6];
    expectedValues(kHz, want);
    ASSERT_TRUE(waitForValues(model, want, 10000));

    float outs[6][64];
    float *const vectors[6] = {outs[0], outs[1], outs[2], outs[3], outs[4], outs[5]};
    model.fill(vectors, 64);
    for (int k = 0; k < 6; ++k)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(outs[k][i], static_cast<float>(want[k]))
                << "channel " << k << " sample " << i;
}

TEST(Win32Sensor, OpenFailuresReportTheirTextAndEndTheReader)
{
    struct Case {
        std::string device;
        const char *error;
    };
    const Case cases[] = {
        {"", "Device not specified"},
        {ports::kMissing, "Failed to open device"},
        {ports::kNotAPort, "Failed to open device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        auto model = std::make_unique<SensorReader2>();
        model->setDevice(c.device);
        EXPECT_FALSE(model->start());
        EXPECT_EQ(model->lastError(), c.error);
        Stopwatch t;
        model.reset();
        EXPECT_LT(t.ms(), 5000.0);
    }
}

TEST(Win32Sensor, ASilentDeviceEndsInTheStreamFailedValue)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    SensorReader2 model;
    model.setDevice(ports::kDevice);
    model.setReadTimeoutMs(400);
    ASSERT_TRUE(model.start()) << model.lastError();
    const double failed[6] = {-2, -2, -2, -2, -2, -2};
    EXPECT_TRUE(waitForValues(model, failed, 10000));
}

TEST(Win32Sensor, TwoModelsOnTwoPortsRunSideBySide)
{
    DeviceLink a(ports::kDevice), b(ports::kSecond);
    ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
    Streamer sa(a), sb(b);
    SensorReader2 ma, mb;
    ma.setDevice(ports::kDevice);
    mb.setDevice(ports::kSecond);
    ASSERT_TRUE(ma.start()) << ma.lastError();
    ASSERT_TRUE(mb.start()) << mb.lastError();
    sa.start(roundOf(kHz));
    sb.start(roundOf(kOtherHz));
    double wantA[6], wantB[6];
    expectedValues(kHz, wantA);
    expectedValues(kOtherHz, wantB);
    EXPECT_TRUE(waitForValues(ma, wantA, 10000));
    EXPECT_TRUE(waitForValues(mb, wantB, 10000));
}

TEST(Win32Sensor, DeletionWhileTheDeviceStreamsReturnsAtOnce)
{
    // The shipped 60 s time-out: deletion must not depend on it while data flows.
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    Streamer streamer(dev);
    auto model = std::make_unique<SensorReader2>();
    model->setDevice(ports::kDevice);
    ASSERT_TRUE(model->start()) << model->lastError();
    streamer.start(roundOf(kHz));
    double want[6];
    expectedValues(kHz, want);
    ASSERT_TRUE(waitForValues(*model, want, 10000));
    Stopwatch t;
    model.reset();
    const double ms = t.ms();
    streamer.stop();
    std::printf("win_delete_streaming: %.1f ms\n", ms);
    EXPECT_LT(ms, 5000.0);
}

TEST(Win32Sensor, DeletionWithASilentDeviceReturnsWithinMilliseconds)
{
    constexpr int kConstant = 3000;
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    auto model = std::make_unique<SensorReader2>();
    model->setDevice(ports::kDevice);
    model->setReadTimeoutMs(kConstant);
    ASSERT_TRUE(model->start()) << model->lastError();
    Stopwatch sinceStart; // the reader's first read starts about now
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // into its ReadFile
    Stopwatch t;
    model.reset();
    const double ms = t.ms();
    const double total = sinceStart.ms();
    std::printf("win_delete_silent_3s_timeout: %.1f ms\n", ms);
    // Whatever the platform, the reader ends no later than its read time-out.
    EXPECT_LT(ms, kConstant + 2000.0);
    // A reader that lived for its whole read time-out was not cancelled.
    if (runningUnderWine() && total >= kConstant - 50)
        WINE_DIFFERENCE("deleting the model with a silent device waited for the read time-out "
                        "(" +
                        std::to_string(static_cast<int>(ms)) +
                        " ms): Wine 8.0 cannot cancel the reader's pending ReadFile "
                        "(CancelSynchronousIo), so deletion ends only at the time-out");
    EXPECT_LT(ms, kConstant / 2.0);
}
