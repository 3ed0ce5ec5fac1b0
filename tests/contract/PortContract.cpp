// The port layer's contract, as every platform's buffer keeps it: opening and its failures,
// the exclusive hold, writing, reading what waits, waiting for a first byte, silence, and
// cancelling a read. Run over this build's rig (Rig.h): a pty on POSIX, a Wine COM port on
// Windows. Each platform's own cases stand beside it (tests/serial, tests/win).
#include "Figures.h"
#include "ReadCanceller.h"
#include "Rig.h"
#include "SerialConfig.h"
#include "SerialStream.h"
#include "Wait.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace
{

constexpr int kBaud = 57600;
constexpr auto kEof = std::char_traits<char>::eof();

using testsupport::Clock;
using testsupport::Stopwatch;

// Reads exactly n bytes through the stream, or fewer if it fails first.
std::string readBytes(SerialStream &s, size_t n)
{
    std::string got(n, '\0');
    s.read(&got[0], static_cast<std::streamsize>(n));
    got.resize(static_cast<size_t>(s.gcount()));
    return got;
}

// Runs `f` on a thread of its own, joined when this goes, so a failed check cannot leave it
// running.
class JoiningThread
{
public:
    explicit JoiningThread(std::function<void()> f) : thread(std::move(f)) {}
    ~JoiningThread() { join(); }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }

private:
    std::thread thread;
};

// The checks that need no device end: they also run on a machine with no serial port.
class PortContractWithoutDevice : public ::testing::TestWithParam<const Rig *>
{
protected:
    const Rig &rig() const { return *GetParam(); }
};

class PortContract : public PortContractWithoutDevice
{
protected:
    void SetUp() override
    {
        dev = rig().deviceEnd(0);
        ASSERT_TRUE(dev->ok()) << dev->error();
    }

    // Opens `s` on `end`'s port (the device end's by default), with reads that give up
    // after `timeoutMs`.
    void open(SerialStream &s, int timeoutMs = serial::kReadTimeoutMs, DeviceEnd *end = nullptr)
    {
        s.buffer().setReadTimeoutMs(timeoutMs);
        s.open((end ? end : dev.get())->portName().c_str(), kBaud);
    }

    // One figure line, `<name>_<rig>: <value> ms`.
    void figure(const std::string &name, double ms) const
    {
        testsupport::figure(name + "_" + rig().name(), ms, "ms");
    }

    std::unique_ptr<DeviceEnd> dev;
};

} // namespace

// ---- Opening ------------------------------------------------------------------------------

TEST_P(PortContract, AFailedOpenSetsFailbitAndALaterGoodOpenKeepsIt)
{
    for (const std::string &name : {rig().missingPort(), rig().notAPort(), std::string()}) {
        SCOPED_TRACE("'" + name + "'");
        SerialStream s;
        s.open(name.c_str(), kBaud);
        EXPECT_TRUE(s.fail());
        EXPECT_FALSE(s.bad());
        EXPECT_FALSE(s.is_open());
    }

    SerialStream s;
    s.open(rig().missingPort().c_str(), kBaud);
    ASSERT_TRUE(s.fail());
    open(s);
    EXPECT_TRUE(s.is_open());
    EXPECT_TRUE(s.fail()) << "the good open cleared the earlier error";
    s.write("no", 2).flush();
    EXPECT_EQ(dev->receive(300), "") << "a failed stream wrote";
    s.clear();
    s.write("ok", 2).flush();
    EXPECT_TRUE(s.good());
    EXPECT_EQ(dev->receive(2000, 2), "ok");
}

TEST_P(PortContract, OpeningAnOpenStreamFailsAndKeepsTheFirstPort)
{
    auto second = rig().deviceEnd(1);
    ASSERT_TRUE(second->ok()) << second->error();
    SerialStream s;
    open(s);
    ASSERT_TRUE(s.good());
    s.open(second->portName().c_str(), kBaud);
    EXPECT_TRUE(s.fail());
    EXPECT_TRUE(s.is_open());
    s.clear();
    s.write("1st", 3).flush();
    EXPECT_TRUE(s.good());
    EXPECT_EQ(dev->receive(2000, 3), "1st");
    EXPECT_EQ(second->receive(200), "");
    // The failed open did not take the second port either.
    SerialStream other;
    open(other, serial::kReadTimeoutMs, second.get());
    EXPECT_TRUE(other.good());
}

TEST_P(PortContractWithoutDevice, ClosingANeverOpenedStreamSetsFailbitOnly)
{
    SerialStream never;
    never.close();
    EXPECT_TRUE(never.fail());
    EXPECT_FALSE(never.bad());
    EXPECT_FALSE(never.is_open());
}

TEST_P(PortContract, ClosingAClosedStreamSetsFailbitOnly)
{
    SerialStream s;
    open(s);
    ASSERT_TRUE(s.good());
    s.close();
    EXPECT_TRUE(s.good());
    EXPECT_FALSE(s.is_open());
    s.close();
    EXPECT_TRUE(s.fail());
    EXPECT_FALSE(s.bad());
}

TEST_P(PortContract, APortIsHeldUntilItsStreamGoes)
{
    auto first = std::make_unique<SerialStream>();
    open(*first);
    ASSERT_TRUE(first->good());
    {
        SerialStream second;
        open(second);
        if (second.is_open())
            SKIP_IF_KNOWN_DIFFERENCE(rig(), Limit::SecondOpenOfAHeldPort,
                                     "a second stream opened the held port");
        EXPECT_TRUE(second.fail());
        EXPECT_FALSE(second.is_open());
        EXPECT_TRUE(first->is_open());
    }
    first.reset(); // destroying an open stream closes the port
    SerialStream third;
    open(third);
    EXPECT_TRUE(third.good());
    EXPECT_TRUE(third.is_open());
}

// ---- Writing ------------------------------------------------------------------------------

TEST_P(PortContract, FlushedBytesArriveOnceInOrderAndCloseSendsNothingMore)
{
    for (size_t n : {size_t{3}, size_t{4096}, size_t{4097}, size_t{10000}}) {
        SCOPED_TRACE(n);
        SerialStream s;
        open(s);
        ASSERT_TRUE(s.good());
        const std::string data = bytePattern(n);
        s.write(data.data(), static_cast<std::streamsize>(n)).flush();
        EXPECT_TRUE(s.good());
        const std::string got = dev->receive(5000, n);
        EXPECT_EQ(got.size(), n);
        EXPECT_TRUE(got == data) << "bytes lost, doubled or out of order";
        s.close();
        EXPECT_FALSE(s.fail());
        EXPECT_EQ(dev->receive(200), "");
    }
}

TEST_P(PortContract, AFlushWithNothingPendingSucceedsAndSendsNothing)
{
    SerialStream s;
    open(s);
    s.flush();
    EXPECT_TRUE(s.good());
    EXPECT_EQ(dev->receive(200), "");
}

// A write that times out part-way: nobody reads the line, so it fills up and the port's
// write stalls after taking only part of a put area. What it took must not be sent again;
// what it did not take must not be lost.
TEST_P(PortContract, AWriteThatTimesOutPartWayKeepsOnlyTheUnsentBytes)
{
    const std::unique_ptr<DeviceEnd> late = rig().deviceEndReadingLate(1);
    ASSERT_TRUE(late->ok()) << late->error();
    SerialStream s;
    open(s, serial::kReadTimeoutMs, late.get());
    ASSERT_TRUE(s.good());
    const std::string data = bytePattern(4 << 20);
    // An odd first piece, so that the line's capacity is unlikely to end on a piece boundary.
    size_t sent = 0, piece = 1001;
    Stopwatch t;
    while (sent + piece <= data.size()) {
        s.write(data.data() + sent, static_cast<std::streamsize>(piece));
        s.flush();
        if (!s.good())
            break;
        sent += piece;
        piece = 4096;
    }
    figure("write_until_the_line_is_full", t.ms());
    ASSERT_FALSE(s.good()) << "the line never filled up";
    std::printf("the line took %zu bytes in whole flushes\n", sent);

    // The device starts reading, which makes room; the close sends what the failed flush kept.
    const size_t attempted = sent + piece;
    std::string got = late->receive(500, attempted);
    s.clear();
    s.close();
    EXPECT_FALSE(s.fail());
    got += late->receive(5000, attempted - got.size());
    got += late->receive(300);
    EXPECT_EQ(got.size(), attempted);
    EXPECT_TRUE(got == data.substr(0, attempted)) << "bytes sent twice or lost";
}

// No translation on the way: not of line ends, not of the flow-control characters, not of
// the eighth bit (the packet's terminator is 0x80).
TEST_P(PortContract, EveryByteValueCrossesTheLineUnchanged)
{
    SerialStream s;
    open(s, 1000);
    ASSERT_TRUE(s.good());
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));

    s.write(all.data(), static_cast<std::streamsize>(all.size())).flush();
    EXPECT_EQ(dev->receive(2000, all.size()), all);
    ASSERT_TRUE(dev->send(all));
    EXPECT_EQ(readBytes(s, all.size()), all);
    EXPECT_TRUE(s.good());
}

// ---- Reading ------------------------------------------------------------------------------

TEST_P(PortContract, WhatWaitsComesBackInOneReadWithoutWaiting)
{
    constexpr int kTimeoutMs = 3000;
    SerialStream s;
    open(s, kTimeoutMs);
    ASSERT_TRUE(s.good());
    const std::string data = bytePattern(3000);
    ASSERT_TRUE(dev->send(data));
    ASSERT_TRUE(dev->waitQueued(data.size(), 5000));

    Stopwatch t;
    ASSERT_NE(s.rdbuf()->sgetc(), kEof);
    const double ms = t.ms();
    figure("read_3000_waiting_3s_timeout", ms);
    EXPECT_EQ(s.rdbuf()->in_avail(), 3000) << "not all that waited came in one read";
    EXPECT_TRUE(readBytes(s, data.size()) == data);
    if (ms >= kTimeoutMs - 100)
        SKIP_IF_KNOWN_DIFFERENCE(rig(), Limit::ReadReturnsWhatWaits,
                                 "3000 bytes waiting came back after " +
                                     std::to_string(static_cast<int>(ms)) + " ms");
    EXPECT_LT(ms, kTimeoutMs / 2.0);
}

TEST_P(PortContract, AReadTakesAtMostABufferOfWhatWaits)
{
    SerialStream s;
    open(s, 2000);
    ASSERT_TRUE(s.good());
    // More than the port's input queue holds (4095 bytes on a Linux pty, which both rigs
    // use); the rest waits right behind it.
    const std::string data = bytePattern(10000);
    ASSERT_TRUE(dev->send(data));
    ASSERT_TRUE(dev->waitQueued(4095, 5000));

    Stopwatch t;
    ASSERT_NE(s.rdbuf()->sgetc(), kEof);
    const double ms = t.ms();
    figure("read_4096_waiting", ms);
    EXPECT_GE(s.rdbuf()->in_avail(), 4095) << "not all that waited came in one read";
    EXPECT_LE(s.rdbuf()->in_avail(), serial::kStreamBufferSize);
    EXPECT_LT(ms, 1500.0);
    EXPECT_TRUE(readBytes(s, data.size()) == data) << "bytes lost, doubled or out of order";
}

TEST_P(PortContract, AReadWaitsForTheFirstByteAndReturnsWithIt)
{
    constexpr int kTimeoutMs = 3000;
    SerialStream s;
    open(s, kTimeoutMs);
    ASSERT_TRUE(s.good());
    const std::string data = bytePattern(8);
    JoiningThread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        dev->send(data);
    });
    Stopwatch t;
    const std::string got = readBytes(s, data.size());
    const double ms = t.ms();
    device.join();
    figure("read_8_arriving_3s_timeout", ms);
    EXPECT_EQ(got, data);
    EXPECT_TRUE(s.good());
    EXPECT_GE(ms, 200.0) << "the read did not wait for the byte";
    if (ms >= kTimeoutMs - 100)
        SKIP_IF_KNOWN_DIFFERENCE(rig(), Limit::ReadReturnsWhatWaits,
                                 "8 bytes arriving 300 ms into the read came back after " +
                                     std::to_string(static_cast<int>(ms)) + " ms");
    EXPECT_LT(ms, kTimeoutMs / 2.0);
}

TEST_P(PortContract, SilenceEndsAReadAtTheTimeOutWithEndOfFile)
{
    constexpr int kTimeoutMs = 300;
    SerialStream s;
    open(s, kTimeoutMs);
    ASSERT_TRUE(s.good());
    Stopwatch t;
    EXPECT_EQ(s.get(), kEof);
    const double ms = t.ms();
    figure("read_silent_300ms_timeout", ms);
    EXPECT_TRUE(s.eof());
    EXPECT_TRUE(s.fail()); // nothing extracted
    EXPECT_FALSE(s.bad());
    EXPECT_GE(ms, kTimeoutMs - 50.0) << "the read did not wait for the time-out";
    EXPECT_LT(ms, kTimeoutMs + 500.0) << "the read waited well past its time-out";

    // Silence after part of a line: end-of-file, but what arrived was extracted.
    s.clear();
    ASSERT_TRUE(dev->send("ab"));
    char buf[16];
    s.getline(buf, sizeof buf);
    EXPECT_TRUE(s.eof());
    EXPECT_FALSE(s.fail());
    EXPECT_STREQ(buf, "ab");
}

// ---- Cancelling ---------------------------------------------------------------------------

TEST_P(PortContract, ACancelEndsAPendingReadAndEveryLaterOne)
{
    constexpr int kTimeoutMs = 3000;
    ReadCanceller canceller;
    SerialStream s;
    s.buffer().setCanceller(&canceller);
    open(s, kTimeoutMs);
    ASSERT_TRUE(s.good());

    std::atomic<bool> bound{false};
    int got = 0;
    double readMs = 0;
    Clock::time_point endedAt;
    JoiningThread reader([&] {
        canceller.bindToCurrentThread();
        bound = true;
        Stopwatch r;
        got = s.get();
        endedAt = Clock::now();
        readMs = r.ms();
    });
    testsupport::waitUntil([&] { return bound.load(); }, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // into its read
    const auto cancelledAt = Clock::now();
    canceller.cancel(); // Windows: returns once the bound thread has ended
    reader.join();
    const double late = std::chrono::duration<double, std::milli>(endedAt - cancelledAt).count();
    figure("cancel_pending_read", late);
    EXPECT_EQ(got, kEof);
    EXPECT_TRUE(s.eof());

    // Every read after the cancel ends at once, data or not.
    s.clear();
    ASSERT_TRUE(dev->send("data"));
    ASSERT_TRUE(dev->waitQueued(4, 5000));
    Stopwatch t;
    EXPECT_EQ(s.get(), kEof);
    EXPECT_LT(t.ms(), 1000.0);

    // A read that lasted its whole time-out was not cancelled, however late cancel() came.
    if (readMs >= kTimeoutMs - 50)
        SKIP_IF_KNOWN_DIFFERENCE(rig(), Limit::CancelPendingRead,
                                 "the read ended at its time-out, " +
                                     std::to_string(static_cast<int>(late)) +
                                     " ms after the cancel");
    EXPECT_GE(late, 0.0) << "the read ended before the cancel";
    // Linux: a read the cancel does not wake still ends within its VTIME (1 s at most).
    EXPECT_LT(late, 500.0) << "the cancel did not wake the read";
}

TEST_P(PortContract, ACancelBeforeTheReadEndsItAtOnce)
{
    ReadCanceller canceller;
    SerialStream s;
    s.buffer().setCanceller(&canceller);
    open(s, 5000);
    ASSERT_TRUE(s.good());
    canceller.cancel(); // no reader bound: only the flag
    EXPECT_TRUE(canceller.cancelled());
    ASSERT_TRUE(dev->send("abc"));
    ASSERT_TRUE(dev->waitQueued(3, 5000));
    Stopwatch t;
    EXPECT_EQ(s.get(), kEof) << "a read after a cancel";
    EXPECT_LT(t.ms(), 2500.0);
    EXPECT_TRUE(s.eof());
}

INSTANTIATE_TEST_SUITE_P(OnThisPlatform, PortContractWithoutDevice, ::testing::Values(&thisRig()),
                         rigTestName);
INSTANTIATE_TEST_SUITE_P(OnThisPlatform, PortContract, ::testing::Values(&thisRig()), rigTestName);
