// A reader whose thread cancel() cannot reach: when DuplicateHandle gives no handle to the
// reader's thread, a cancel could never end its reads, and deleting the object would wait out
// the read time-out with Pd standing still. The model refuses at creation instead: a failed
// start with an existing text, no thread left, the port never opened. The failing call is a
// stand-in put into the port layer's call table (Win32PortCalls.h) before the real one.
#include "DeviceLink.h"
#include "SensorReader2.h"
#include "Streamer.h"
#include "Threads.h"
#include "Wait.h"
#include "Win32PortCalls.h"
#include "WinePorts.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// While it exists, DuplicateHandle fails as a system out of handles would.
class NoHandleToGive
{
public:
    NoHandleToGive() { portCalls.duplicateHandle = refuse; }
    ~NoHandleToGive() { portCalls = Win32PortCalls::system(); }
    NoHandleToGive(const NoHandleToGive &) = delete;
    NoHandleToGive &operator=(const NoHandleToGive &) = delete;

private:
    static BOOL WINAPI refuse(HANDLE, HANDLE, HANDLE, LPHANDLE copy, DWORD, BOOL, DWORD)
    {
        *copy = nullptr;
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return FALSE;
    }
};

} // namespace

TEST(Win32CancelBind, AReaderThatCancelCannotReachFailsTheStartAtCreation)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    const int threadsBefore = testsupport::baselineThreadCount();
    {
        NoHandleToGive noHandle;
        SensorReader2 model;
        model.setDevice(ports::kDevice);
        EXPECT_FALSE(model.start());
        EXPECT_EQ(model.startFailure(), StartFailure::NoReaderThread);
        EXPECT_EQ(model.lastError(), "Failed to start reader thread");

        SensorReader2 background;
        background.setDevice(ports::kDevice);
        ASSERT_TRUE(background.startInBackground());
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return background.state() == SensorReader2::ReaderState::Failed; }));
        EXPECT_EQ(background.startFailure(), StartFailure::NoReaderThread);
    }
    EXPECT_TRUE(testsupport::threadCountBackTo(threadsBefore));
    EXPECT_EQ(dev.receive(300, 3), "") << "the port was opened and the settings sent";

    // With a handle the same port opens as ever. The device streams before the model goes,
    // or under Wine its last read would wait out the time-out.
    Streamer streamer(dev);
    SensorReader2 next;
    next.setDevice(ports::kDevice);
    ASSERT_TRUE(next.start()) << next.lastError();
    EXPECT_EQ(dev.receive(2000, 3), std::string("\xFF\x08\x01", 3));
    const double hz[6] = {110, 220, 330, 440, 550, 660};
    streamer.start(roundOf(hz));
}
