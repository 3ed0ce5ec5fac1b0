// The Win32 port backend's own cases on Wine COM ports mapped to pseudo-terminals, beside
// the port contract that every platform keeps (tests/contract/PortContract.cpp): handles
// left behind, the COM name prefix, the time-outs and line settings as Windows reports them,
// and the canceller's wait for its thread. Where Wine 8.0
// cannot do what Windows does, the test says so with a WINE-DIFFERENCE skip instead of
// passing.
#include "DeviceLink.h"
#include "ReadCanceller.h"
#include "SerialStream.h"
#include "WinePorts.h"
#include "WineSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int kBaud = 57600;

HANDLE portHandle(SerialStream &s)
{
    return static_cast<HANDLE>(s.buffer().nativeHandle());
}

// The handle value the process would get next. Freed handle values are handed out again
// first, so a call that leaks one changes it.
HANDLE nextHandleValue()
{
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(h);
    return h;
}

} // namespace

// ---- Opening --------------------------------------------------------------------------

TEST(Win32SerialOpen, FailuresLeaveTheStreamClosedWithFailbitAndNoHandle)
{
    struct Case {
        const char *name;
        const char *why;
    };
    const Case cases[] = {
        {ports::kMissing, "no such port"},
        {ports::kNotAPort, "a port mapped to /dev/null: SetCommTimeouts/SetCommState fail"},
        {"COM", "not a bare COMn: used as given, a file that does not exist"},
        {"", "empty name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (" + c.why + ")");
        const HANDLE before = nextHandleValue();
        {
            SerialStream s;
            s.open(c.name, kBaud);
            EXPECT_TRUE(s.fail());
            EXPECT_FALSE(s.bad());
            EXPECT_FALSE(s.is_open());
            EXPECT_EQ(portHandle(s), nullptr);
        }
        // A port that opened but could not be configured is closed again.
        EXPECT_EQ(nextHandleValue(), before) << "a handle was left open";
    }
}

TEST(Win32SerialOpen, BareComNamesGetTheDevicePrefixAndOthersAreUsedAsGiven)
{
    // Windows (and Wine) open COM10 and up only through the device namespace.
    HANDLE bare = CreateFileA(ports::kHigh, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(bare, INVALID_HANDLE_VALUE) << "the prefix would not be needed";
    if (bare != INVALID_HANDLE_VALUE)
        CloseHandle(bare);

    struct Case {
        const char *name;
        const char *hubPort;
    };
    const Case cases[] = {
        {"COM12", ports::kHigh},
        {"com12", ports::kHigh},
        {"\\\\.\\COM12", ports::kHigh},
        {"COM5", ports::kDevice},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceLink dev(c.hubPort);
        ASSERT_TRUE(dev.ok()) << dev.error();
        SerialStream s(c.name, kBaud);
        ASSERT_TRUE(s.is_open()) << "GetLastError " << s.buffer().systemError();
        ASSERT_TRUE(s.good());
        s.write("x", 1);
        s.flush();
        EXPECT_TRUE(s.good());
        EXPECT_EQ(dev.receive(2000, 1), "x");
    }
}

// ---- Line settings and time-outs ------------------------------------------------------

TEST(Win32SerialSettings, TimeoutsAreTheShippedValuesUnlessShortenedForATest)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    for (int constant : {serial::kReadTimeoutMs, 750}) {
        SCOPED_TRACE(constant);
        SerialStream s;
        if (constant != serial::kReadTimeoutMs)
            s.buffer().setReadTimeoutMs(constant);
        s.open(ports::kDevice, kBaud);
        ASSERT_TRUE(s.good());
        COMMTIMEOUTS t{};
        ASSERT_TRUE(GetCommTimeouts(portHandle(s), &t));
        EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
        EXPECT_EQ(t.ReadTotalTimeoutMultiplier, MAXDWORD);
        EXPECT_EQ(t.ReadTotalTimeoutConstant, static_cast<DWORD>(constant));
        // A port that takes nothing must fail the write, not block Pd.
        EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(t.WriteTotalTimeoutConstant, static_cast<DWORD>(serial::kWriteTimeoutMs));
    }
    EXPECT_EQ(serial::kReadTimeoutMs, 60000);
}

TEST(Win32SerialSettings, TheLineIsRaw8N1At57600WithoutFlowControl)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    SerialStream s(ports::kDevice, kBaud);
    ASSERT_TRUE(s.good());

    // As Windows reports it...
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(portHandle(s), &dcb));
    EXPECT_EQ(sizeof(DCB), 28u);
    EXPECT_EQ(dcb.BaudRate, 57600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fParity, 0u);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 0u);

    // ...and as the device's end of the line sees it.
    const std::string tio = DeviceLink::termios(ports::kDevice);
    SCOPED_TRACE(tio);
    ASSERT_FALSE(tio.empty());
    const std::pair<const char *, long> want[] = {
        {"ispeed", 57600}, {"ospeed", 57600}, {"csize", 8}, {"parenb", 0}, {"cstopb", 0},
        {"crtscts", 0},    {"ixon", 0},       {"ixoff", 0}, {"icanon", 0}, {"echo", 0},
        {"isig", 0},       {"opost", 0},      {"icrnl", 0}, {"istrip", 0},
    };
    for (const auto &w : want)
        EXPECT_EQ(termiosField(tio, w.first), w.second) << w.first;
}

// SetCommState fails on a driver that checks when XonChar equals XoffChar (as an all-zero DCB
// has them); Wine does not check, so the characters themselves are checked, both in the DCB
// and on the device's end of the line.
TEST(Win32SerialSettings, XonAndXoffCharactersAreDc1AndDc3AndFlowControlStaysOff)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    SerialStream s(ports::kDevice, kBaud);
    ASSERT_TRUE(s.good());
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(portHandle(s), &dcb));
    EXPECT_NE(dcb.XonChar, dcb.XoffChar);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 0u);

    const std::string tio = DeviceLink::termios(ports::kDevice);
    SCOPED_TRACE(tio);
    EXPECT_EQ(termiosField(tio, "vstart"), 0x11);
    EXPECT_EQ(termiosField(tio, "vstop"), 0x13);
    EXPECT_EQ(termiosField(tio, "ixon"), 0);
    EXPECT_EQ(termiosField(tio, "ixoff"), 0);

    // A second open sets the same again (the line keeps what the last open set).
    s.close();
    s.open(ports::kDevice, kBaud);
    ASSERT_TRUE(s.good());
    ASSERT_TRUE(GetCommState(portHandle(s), &dcb));
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
}

TEST(Win32SerialSettings, DtrAndRtsAreSwitchedOff)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    SerialStream s(ports::kDevice, kBaud);
    ASSERT_TRUE(s.good());
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(portHandle(s), &dcb));
    if (runningUnderWine() &&
        (dcb.fDtrControl != DTR_CONTROL_DISABLE || dcb.fRtsControl != RTS_CONTROL_DISABLE))
        WINE_DIFFERENCE("DTR and RTS cannot be observed on a pseudo-terminal: after SetCommState "
                        "with both disabled, Wine's GetCommState reports fDtrControl=" +
                        std::to_string(dcb.fDtrControl) +
                        " fRtsControl=" + std::to_string(dcb.fRtsControl));
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
}

// ---- The canceller -------------------------------------------------------------------

// On Windows cancel() keeps cancelling the bound thread's reads until that thread ends; with
// none bound, or one that has ended, it must not wait.
TEST(Win32ReadCancel, CancelReturnsWhenTheBoundThreadHasEndedOrNoneWasBound)
{
    {
        ReadCanceller unbound;
        Stopwatch t;
        unbound.cancel();
        unbound.cancel();
        EXPECT_TRUE(unbound.cancelled());
        EXPECT_LT(t.ms(), 1000.0);
    }
    {
        ReadCanceller ended;
        std::thread([&] { ended.bindToCurrentThread(); }).join();
        Stopwatch t;
        ended.cancel();
        EXPECT_LT(t.ms(), 1000.0);
    }
}
