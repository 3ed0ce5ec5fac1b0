// A driver whose ReadFile returns 0 bytes long before the read time-out (one that does not
// honour every part of MAXDWORD/MAXDWORD/constant): such a read is not the device's silence.
// The port reads again, bytes and the model's values keep coming, and only the read time-out
// without a byte ends the stream; a cancel still ends it at once. The driver is a stand-in
// put into the port's call table before the real ReadFile.
#include "DeviceLink.h"
#include "ReadCanceller.h"
#include "SensorReader2.h"
#include "SerialStream.h"
#include "Streamer.h"
#include "Wait.h"
#include "Win32PortCalls.h"
#include "WinePorts.h"
#include "WineSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace
{

constexpr int kBaud = 57600;
constexpr DWORD kEarlyMs = 20; // how soon the stand-in gives up

// While it exists, ReadFile returns 0 bytes after kEarlyMs for the first `first` reads (-1:
// all of them), and after those for every `every`-th read (0: none); the other reads are the
// real ReadFile.
class EarlyEmptyReads
{
public:
    EarlyEmptyReads(int first, int every, DWORD afterMs = kEarlyMs)
    {
        leading = first;
        period = every;
        delayMs = afterMs;
        calls = 0;
        empties = 0;
        portCalls.readFile = read;
    }
    ~EarlyEmptyReads() { portCalls = Win32PortCalls::system(); }
    EarlyEmptyReads(const EarlyEmptyReads &) = delete;
    EarlyEmptyReads &operator=(const EarlyEmptyReads &) = delete;

    int emptyReads() const { return empties.load(); }

private:
    static BOOL WINAPI read(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, LPOVERLAPPED ov)
    {
        const int call = calls++;
        const int lead = leading.load(), every = period.load();
        const bool early = lead < 0 || call < lead || (every > 0 && (call - lead) % every == 0);
        if (!early)
            return ReadFile(h, buf, n, got, ov);
        ++empties;
        Sleep(delayMs.load());
        *got = 0;
        return TRUE;
    }

    // The reads come from the stream's thread, the counts go to the test's.
    static std::atomic<int> leading, period, calls, empties;
    static std::atomic<DWORD> delayMs;
};

std::atomic<int> EarlyEmptyReads::leading{0}, EarlyEmptyReads::period{0}, EarlyEmptyReads::calls{0},
    EarlyEmptyReads::empties{0};
std::atomic<DWORD> EarlyEmptyReads::delayMs{kEarlyMs};

} // namespace

// The device end of the COM port, and a stream that open() opens on the port.
class Win32EmptyRead : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dev.ok()) << dev.error(); }

    ::testing::AssertionResult open(int readTimeoutMs)
    {
        s.buffer().setReadTimeoutMs(readTimeoutMs);
        s.open(ports::kDevice, kBaud);
        if (s.good())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "open failed, error " << s.buffer().systemError();
    }

    DeviceLink dev{ports::kDevice};
    SerialStream s;
};

TEST_F(Win32EmptyRead, EarlyEmptyReadsBeforeTheFirstByteDoNotEndTheRead)
{
    ASSERT_TRUE(open(1500));
    ASSERT_TRUE(dev.send("abc"));
    ASSERT_TRUE(dev.waitQueued(3, 5000));
    EarlyEmptyReads driver(5, 0);
    std::string got(3, '\0');
    s.read(&got[0], 3);
    EXPECT_TRUE(s.good());
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(driver.emptyReads(), 5);
}

TEST_F(Win32EmptyRead, OnlyTheReadTimeOutWithoutAByteEndsTheStream)
{
    constexpr int kTimeoutMs = 1000;
    ASSERT_TRUE(open(kTimeoutMs));
    EarlyEmptyReads driver(-1, 0);
    Stopwatch t;
    EXPECT_EQ(s.get(), std::char_traits<char>::eof());
    const double ms = t.ms();
    EXPECT_TRUE(s.eof());
    EXPECT_GE(ms, kTimeoutMs - 2.0 * kEarlyMs) << "ended before the time-out";
    EXPECT_LT(ms, kTimeoutMs + 1000.0);
    EXPECT_GT(driver.emptyReads(), 10);
    EXPECT_EQ(s.buffer().systemError(), static_cast<unsigned long>(ERROR_TIMEOUT));
}

// The silence is counted from the first read on: after an empty read that came back late but
// early (600 of 1000 ms), the next read waits only for the 400 ms that are left, not for a
// whole time-out more.
TEST_F(Win32EmptyRead, TheReadAfterAnEarlyEmptyOneWaitsOnlyForWhatIsLeft)
{
    constexpr int kTimeoutMs = 1000;
    ASSERT_TRUE(open(kTimeoutMs));
    EarlyEmptyReads driver(1, 0, 600);
    Stopwatch t;
    EXPECT_EQ(s.get(), std::char_traits<char>::eof());
    const double ms = t.ms();
    EXPECT_EQ(driver.emptyReads(), 1);
    EXPECT_GE(ms, kTimeoutMs - 2.0 * kEarlyMs) << "ended before the time-out";
    EXPECT_LT(ms, kTimeoutMs + 300.0) << "the read after the early one waited a whole time-out";
    // The next read has the whole time-out again: bytes after 700 ms of it still arrive.
    s.clear();
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        dev.send("z");
    });
    EXPECT_EQ(s.get(), 'z');
    late.join();
}

TEST_F(Win32EmptyRead, ACancelStillEndsTheReadAtOnce)
{
    ReadCanceller canceller;
    s.buffer().setCanceller(&canceller);
    ASSERT_TRUE(open(10000));
    EarlyEmptyReads driver(-1, 0);
    std::atomic<bool> bound{false};
    int result = 0;
    double readMs = 0;
    std::thread reader([&] {
        canceller.bindToCurrentThread();
        bound = true;
        Stopwatch r;
        result = s.get();
        readMs = r.ms();
    });
    EXPECT_TRUE(testsupport::waitUntil([&] { return bound.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // a few empty reads in
    canceller.cancel(); // returns once the reader thread has ended
    reader.join();
    EXPECT_EQ(result, std::char_traits<char>::eof());
    EXPECT_LT(readMs, 2000.0);
}

// The model's reader reads through the same port: its first two reads and every second one
// after those come back empty, and the values still arrive and stay.
TEST_F(Win32EmptyRead, TheModelKeepsItsValuesAcrossEarlyEmptyReads)
{
    const double hz[6] = {110, 220, 330, 440, 550, 660};
    Streamer streamer(dev);
    EarlyEmptyReads driver(1, 2);
    SensorReader2 model;
    model.setDevice(ports::kDevice);
    ASSERT_TRUE(model.start()) << model.lastError();
    // The reader read again after its first empty read. (Checked before the device streams:
    // a device that streams to a reader that has ended fills the line, and its writes stall.)
    ASSERT_TRUE(testsupport::waitUntil([&] { return driver.emptyReads() >= 2; }, 2000))
        << "the reader ended at an early empty read";
    streamer.start(roundOf(hz));
    const double want = frequencyOf(roundOf(hz)[5]);
    ASSERT_TRUE(testsupport::waitUntil([&] { return model.value(5) == want; }));
    const int empties = driver.emptyReads();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(model.value(5), want) << "after " << driver.emptyReads() << " early empty reads";
    EXPECT_GT(driver.emptyReads(), empties);
}
