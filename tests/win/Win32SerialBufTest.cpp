// The Win32 port backend on Wine COM ports mapped to pseudo-terminals: opening (and the
// ways it fails), the line settings, writing, reading with the shipped time-outs, and
// cancelling a pending read. Where Wine 8.0 cannot do what Windows does, the test says so
// with a WINE-DIFFERENCE skip instead of passing.
#include "DeviceLink.h"
#include "ReadCanceller.h"
#include "SerialStream.h"
#include "WinePorts.h"
#include "WineSupport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int kBaud = 57600;

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// Reads exactly n bytes through the stream, or fewer if it fails first.
std::string readBytes(SerialStream &s, size_t n)
{
    std::string got(n, '\0');
    s.read(&got[0], static_cast<std::streamsize>(n));
    got.resize(static_cast<size_t>(s.gcount()));
    return got;
}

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
        ASSERT_TRUE(s.is_open()) << "GetLastError " << s.buffer().lastWinError();
        ASSERT_TRUE(s.good());
        s.write("x", 1);
        s.flush();
        EXPECT_TRUE(s.good());
        EXPECT_EQ(dev.receive(2000, 1), "x");
    }
}

TEST(Win32SerialOpen, AGoodOpenAfterAFailedOneOpensButKeepsFailbit)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    SerialStream s;
    s.open(ports::kMissing, kBaud);
    ASSERT_TRUE(s.fail());
    s.open(ports::kDevice, kBaud);
    EXPECT_TRUE(s.is_open());
    EXPECT_TRUE(s.fail());
    s.write("no", 2);
    s.flush();
    EXPECT_EQ(dev.receive(300), "") << "a failed stream must not write";
    s.clear();
    s.write("ok", 2);
    s.flush();
    EXPECT_TRUE(s.good());
    EXPECT_EQ(dev.receive(2000, 2), "ok");
}

TEST(Win32SerialOpen, OpeningAnOpenStreamFailsAndKeepsTheFirstPort)
{
    DeviceLink first(ports::kDevice), second(ports::kSecond);
    ASSERT_TRUE(first.ok() && second.ok()) << first.error() << second.error();
    SerialStream s(ports::kDevice, kBaud);
    ASSERT_TRUE(s.good());
    s.open(ports::kSecond, kBaud);
    EXPECT_TRUE(s.fail());
    EXPECT_TRUE(s.is_open());
    s.clear();
    s.write("1st", 3);
    s.flush();
    EXPECT_TRUE(s.good());
    EXPECT_EQ(first.receive(2000, 3), "1st");
    EXPECT_EQ(second.receive(200), "");
}

TEST(Win32SerialOpen, ClosingAClosedStreamSetsFailbitOnly)
{
    SerialStream s;
    s.close();
    EXPECT_TRUE(s.fail());
    EXPECT_FALSE(s.bad());
    EXPECT_FALSE(s.is_open());
}

TEST(Win32SerialOpen, APortOpenWithoutSharingCannotBeOpenedAgain)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    SerialStream first(ports::kDevice, kBaud);
    ASSERT_TRUE(first.good());
    SerialStream second(ports::kDevice, kBaud);
    if (second.is_open() && runningUnderWine())
        WINE_DIFFERENCE("a COM port opened without sharing (share mode 0) opens a second time "
                        "under Wine; Windows refuses it (ERROR_ACCESS_DENIED)");
    EXPECT_TRUE(second.fail());
    EXPECT_FALSE(second.is_open());
    EXPECT_TRUE(first.is_open());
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

// ---- Writing --------------------------------------------------------------------------

TEST(Win32SerialWrite, FlushedBytesArriveOnceInOrderAndCloseSendsNothingMore)
{
    for (size_t n : {size_t{3}, size_t{4096}, size_t{4097}, size_t{10000}}) {
        SCOPED_TRACE(n);
        DeviceLink dev(ports::kDevice);
        ASSERT_TRUE(dev.ok()) << dev.error();
        SerialStream s(ports::kDevice, kBaud);
        ASSERT_TRUE(s.good());
        const std::string data = pattern(n);
        s.write(data.data(), static_cast<std::streamsize>(n));
        s.flush();
        EXPECT_TRUE(s.good());
        EXPECT_EQ(dev.receive(5000, n), data);
        s.close();
        EXPECT_FALSE(s.fail());
        EXPECT_EQ(dev.receive(200), "");
    }
}

TEST(Win32SerialWrite, AFlushWithNothingPendingSucceeds)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    SerialStream s(ports::kDevice, kBaud);
    s.flush(); // one WriteFile of zero bytes
    EXPECT_TRUE(s.good());
    EXPECT_EQ(dev.receive(200), "");
}

// A write that times out part-way: with no link attached nobody reads the line, so it fills
// up and the port's write stalls after taking only part of a put area. What it took must not
// be sent again; what it did not take must not be lost.
TEST(Win32SerialWrite, AWriteThatTimesOutPartWayKeepsOnlyTheUnsentBytes)
{
    {
        DeviceLink empty(ports::kSecond); // empties the line, then lets go of it
        ASSERT_TRUE(empty.ok()) << empty.error();
    }
    SerialStream s(ports::kSecond, kBaud);
    ASSERT_TRUE(s.good());
    const std::string data = pattern(4 << 20);
    // An odd first piece, so that the line's capacity is unlikely to end on a piece boundary.
    size_t sent = 0, piece = 1001;
    const auto t0 = std::chrono::steady_clock::now();
    while (sent + piece <= data.size()) {
        s.write(data.data() + sent, static_cast<std::streamsize>(piece));
        s.flush();
        if (!s.good())
            break;
        sent += piece;
        piece = 4096;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    ASSERT_FALSE(s.good()) << "the line never filled up";
    const long unread = DeviceLink::unread(ports::kSecond);
    std::printf("line took %zu bytes in whole flushes, %ld unread, in %lld ms\n", sent, unread,
                static_cast<long long>(ms));

    DeviceLink dev(ports::kSecond, DeviceLink::Attach::KeepWhatWaits);
    ASSERT_TRUE(dev.ok()) << dev.error();
    s.clear();
    s.close(); // sends what the failed flush kept
    EXPECT_FALSE(s.fail());
    const size_t attempted = sent + piece;
    const std::string got = dev.receive(5000, attempted) + dev.receive(300);
    EXPECT_EQ(got.size(), attempted);
    EXPECT_TRUE(got == data.substr(0, attempted)) << "bytes sent twice or lost";
}

// ---- Reading --------------------------------------------------------------------------

TEST(Win32SerialRead, WaitingBytesComeBackAsOneBufferAtOnce)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    SerialStream s;
    s.buffer().setReadTimeoutMs(2000);
    s.open(ports::kDevice, kBaud);
    ASSERT_TRUE(s.good());
    const std::string data = pattern(5000);
    ASSERT_TRUE(dev.send(data));
    // A pty's line discipline holds 4095 bytes; the rest waits in the kernel right behind.
    ASSERT_TRUE(dev.waitQueued(4095, 5000));

    Stopwatch t;
    ASSERT_NE(s.rdbuf()->sgetc(), std::char_traits<char>::eof());
    const double firstRead = t.ms();
    // One read, all it could hold: not one byte at a time, and without waiting.
    EXPECT_EQ(s.rdbuf()->in_avail(), serial::kStreamBufferSize);
    EXPECT_LT(firstRead, 1500.0);
    std::printf("win_read_4096_waiting: %.1f ms\n", firstRead);
    EXPECT_EQ(readBytes(s, 5000), data);
}

TEST(Win32SerialRead, AFewBytesReturnAsSoonAsTheyAreThere)
{
    // Windows: with MAXDWORD/MAXDWORD/constant a read returns at once with what is waiting,
    // or as soon as a first byte arrives. Both rows are timed against a 3 s constant.
    constexpr int kConstant = 3000;
    struct Case {
        const char *what;
        bool waitingBeforeRead;
    };
    const Case cases[] = {{"8 bytes already waiting", true},
                          {"8 bytes arriving 200 ms into the read", false}};
    std::string differences;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeviceLink dev(ports::kDevice);
        ASSERT_TRUE(dev.ok()) << dev.error();
        SerialStream s;
        s.buffer().setReadTimeoutMs(kConstant);
        s.open(ports::kDevice, kBaud);
        ASSERT_TRUE(s.good());
        const std::string data = pattern(8);
        std::thread late;
        if (c.waitingBeforeRead) {
            ASSERT_TRUE(dev.send(data));
            ASSERT_TRUE(dev.waitQueued(8, 5000));
        } else {
            late = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                dev.send(data);
            });
        }
        Stopwatch t;
        const std::string got = readBytes(s, 8);
        const double ms = t.ms();
        if (late.joinable())
            late.join();
        EXPECT_EQ(got, data);
        EXPECT_TRUE(s.good());
        std::printf("win_read_8_bytes_%s_3s_timeout: %.0f ms\n",
                    c.waitingBeforeRead ? "waiting" : "arriving", ms);
        if (runningUnderWine() && ms >= kConstant - 100)
            differences += std::string(differences.empty() ? "" : "; ") + c.what + ": " +
                           std::to_string(static_cast<int>(ms)) + " ms";
        else
            EXPECT_LT(ms, kConstant / 2.0);
    }
    if (!differences.empty())
        WINE_DIFFERENCE("with the MAXDWORD/MAXDWORD/constant time-outs Wine waits out the whole "
                        "constant (" +
                        std::to_string(kConstant) +
                        " ms here) instead of returning what is waiting (" + differences + ")");
}

TEST(Win32SerialRead, SilenceEndsTheReadAtTheTimeOutWithEof)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    SerialStream s;
    s.buffer().setReadTimeoutMs(300);
    s.open(ports::kDevice, kBaud);
    ASSERT_TRUE(s.good());
    Stopwatch t;
    EXPECT_EQ(s.get(), std::char_traits<char>::eof());
    const double ms = t.ms();
    EXPECT_TRUE(s.eof());
    EXPECT_TRUE(s.fail());
    EXPECT_FALSE(s.bad());
    EXPECT_GE(ms, 250.0) << "the read did not wait for the time-out";
    std::printf("win_read_silent_300ms_timeout: %.0f ms\n", ms);
}

// ---- Cancelling a pending read --------------------------------------------------------

TEST(Win32ReadCancel, ACancelBeforeTheReadEndsItWithoutWaiting)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    ReadCanceller canceller;
    SerialStream s;
    s.buffer().setCanceller(&canceller);
    s.buffer().setReadTimeoutMs(5000);
    s.open(ports::kDevice, kBaud);
    ASSERT_TRUE(s.good());
    canceller.cancel(); // no reader bound: only the flag
    EXPECT_TRUE(canceller.cancelled());
    ASSERT_TRUE(dev.send("abc"));
    ASSERT_TRUE(dev.waitQueued(3, 5000));
    Stopwatch t;
    EXPECT_EQ(s.get(), std::char_traits<char>::eof()) << "sticky: no read after a cancel";
    EXPECT_LT(t.ms(), 2500.0);
    EXPECT_TRUE(s.eof());
}

TEST(Win32ReadCancel, CancelEndsAPendingReadOfASilentPort)
{
    constexpr int kConstant = 3000;
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    ReadCanceller canceller;
    SerialStream s;
    s.buffer().setCanceller(&canceller);
    s.buffer().setReadTimeoutMs(kConstant);
    s.open(ports::kDevice, kBaud);
    ASSERT_TRUE(s.good());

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
    while (!bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // into its ReadFile
    Stopwatch t;
    canceller.cancel(); // returns once the reader thread has ended
    const double ms = t.ms();
    reader.join();

    EXPECT_EQ(result, std::char_traits<char>::eof());
    EXPECT_TRUE(s.eof());
    std::printf("win_cancel_pending_read_3s_timeout: %.0f ms\nwin_cancelled_read_lasted: %.0f ms\n",
                ms, readMs);
    // A read that lasted its whole time-out was not cancelled, however late cancel() came.
    if (runningUnderWine() && readMs >= kConstant - 50)
        WINE_DIFFERENCE("Wine 8.0 cannot cancel a pending synchronous serial ReadFile: "
                        "CancelSynchronousIo (which cancel() retried every 5 ms) left it "
                        "waiting, and cancel() returned only when the read time-out ended the "
                        "read, after " +
                        std::to_string(static_cast<int>(ms)) + " ms");
    EXPECT_LT(readMs, kConstant - 50.0) << "the read was not cancelled";
    EXPECT_LT(ms, kConstant / 2.0);
}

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
