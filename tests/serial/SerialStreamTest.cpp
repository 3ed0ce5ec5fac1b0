// The POSIX port's own cases, beside the port contract that every platform keeps
// (tests/contract/PortContract.cpp): what a pty shows of the line (its settings, a hang-up,
// the descriptors), the speeds termios refuses, the batching of a fast device and the real
// 60-second time-out. Nothing here depends on how the buffer waits for input (those cases
// are in BlockingReadTest.cpp), so the wait variants run this file too.
#include "SerialStream.h"

#include "DevicePacket.h"
#include "ProcInfo.h"
#include "PtyPair.h"
#include "ReadCanceller.h"
#include "TempDir.h"
#include "Wait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace
{

constexpr int kBaud = 57600;
using testsupport::Clock;
using testsupport::Stopwatch;

} // namespace

TEST(SerialStreamTest, PathsThatAreNotTerminalsFailAndAreLeftUntouched)
{
    TempDir tmp;
    const std::string file = tmp.path("file"), fifo = tmp.path("fifo"), dir = tmp.path("dir");
    {
        std::ofstream(file) << "precious contents\n";
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);

    for (const std::string &path : {file, fifo, dir, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        const int fdsBefore = testsupport::countFdsTo(path);
        SerialStream s(path.c_str(), kBaud);
        EXPECT_TRUE(s.fail());
        EXPECT_FALSE(s.is_open());
        s.clear();
        s.write("\xff\x08\x01", 3).flush(); // what the settings message would do
        EXPECT_TRUE(s.bad());
        EXPECT_EQ(testsupport::countFdsTo(path), fdsBefore);
    }
    EXPECT_EQ(testsupport::readFile(file), "precious contents\n");
    // Nothing reached the FIFO either.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    char c;
    EXPECT_LE(read(reader, &c, 1), 0);
    close(reader);
}

// The contract sees the port free again once a stream goes; here, that no descriptor of
// ours is left on it either (a leaked one would also keep its lock).
TEST(SerialStreamTest, AClosedOrDestroyedStreamLeavesNoDescriptorOnThePort)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto s = std::make_unique<SerialStream>(pty.path().c_str(), kBaud);
    ASSERT_TRUE(s->good());
    EXPECT_EQ(testsupport::countFdsTo(pty.path()), 2); // the fixture's and the stream's
    s->close();
    EXPECT_EQ(testsupport::countFdsTo(pty.path()), 1);
    s->open(pty.path().c_str(), kBaud);
    ASSERT_TRUE(s->good());
    s.reset();
    EXPECT_EQ(testsupport::countFdsTo(pty.path()), 1);
}

// The speed is checked only after the port is opened and locked, so a refused one must close
// it again and still report why.
TEST(SerialStreamTest, OpenAtARefusedSpeedFailsClosesThePortAndKeepsEINVAL)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    for (int baud : {0, 300, 12345, 250000, 460800, -57600}) {
        SCOPED_TRACE(baud);
        SerialStream s(pty.path().c_str(), baud);
        EXPECT_TRUE(s.fail());
        EXPECT_FALSE(s.is_open());
        EXPECT_EQ(s.buffer().systemError(), static_cast<unsigned long>(EINVAL));
        EXPECT_EQ(testsupport::countFdsTo(pty.path()), 1); // only the fixture's own descriptor
        // Nothing of the failed open lingers: not the lock, not a byte.
        SerialStream next(pty.path().c_str(), kBaud);
        EXPECT_TRUE(next.good());
        next.close();
        EXPECT_EQ(pty.receive(50), "");
    }
}

TEST(SerialStreamTest, OpenSetsRawEightNOneWithoutFlowControlAndCloseOnExec)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // Start from cooked settings, so every flag the port needs off is on before the open.
    termios cooked;
    tcgetattr(pty.slaveFd(), &cooked);
    cooked.c_iflag |= ISTRIP | ICRNL | IXON | IXOFF | INLCR | IGNCR | BRKINT | PARMRK;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_cflag |= PARENB | CSTOPB | HUPCL | CRTSCTS;
    ASSERT_EQ(tcsetattr(pty.slaveFd(), TCSANOW, &cooked), 0);

    SerialStream s(pty.path().c_str(), kBaud);
    ASSERT_TRUE(s.good());
    termios tio;
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &tio), 0);
    EXPECT_EQ(tio.c_iflag &
                  (ISTRIP | ICRNL | IXON | IXOFF | IXANY | INLCR | IGNCR | BRKINT | PARMRK | INPCK),
              0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | HUPCL | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B57600));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B57600));

    // The port's own descriptor must not leak into Pd's child processes.
    int checked = 0;
    for (const int fd : testsupport::fdsTo(pty.path())) {
        if (fd == pty.slaveFd())
            continue;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        ++checked;
    }
    EXPECT_EQ(checked, 1);
}

TEST(SerialStreamTest, HangUpEndsAPendingReadAtOnceAndWritesFail)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialStream s(pty.path().c_str(), kBaud);
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pty.hangUp();
    });
    const Stopwatch t0;
    EXPECT_EQ(s.get(), std::char_traits<char>::eof());
    EXPECT_LT(t0.seconds(), 30.0); // far below the read time-out
    EXPECT_TRUE(s.eof());
    EXPECT_TRUE(s.fail());
    device.join();

    s.clear();
    s.write("x", 1).flush();
    EXPECT_TRUE(s.bad());
}

// A write after reads must still give up on a line that takes nothing, not block for ever
// (where reads block in read() itself, they hold the port blocking).
TEST(SerialStreamTest, AWriteAfterReadsStillTimesOutOnAFullLine)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialStream s(pty.path().c_str(), kBaud);
    ASSERT_TRUE(pty.send("a"));
    ASSERT_EQ(s.get(), 'a');
    // Nobody reads the master: the pty's queue towards it fills, then writes take nothing.
    // On a thread, so that a write that blocks fails this test instead of hanging it.
    std::atomic<bool> done{false};
    bool failed = false;
    std::thread writer([&] {
        const std::string chunk(4096, 'w');
        for (int i = 0; i < 256 && !failed; ++i)
            failed = !s.write(chunk.data(), static_cast<std::streamsize>(chunk.size())).flush();
        done = true;
    });
    const bool ended = testsupport::waitUntil([&] { return done.load(); }, 10000);
    if (!ended)
        pty.hangUp(); // releases a blocked write, so the thread can be joined
    writer.join();
    EXPECT_TRUE(ended) << "a write blocked";
    EXPECT_TRUE(failed);
}
// The real 60-second constant, as shipped. Labelled "slow": `ctest -LE slow` skips it.
TEST(SerialStreamSlowTest, SilenceEndsAReadAfterSixtySeconds)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialStream s(pty.path().c_str(), kBaud);
    ASSERT_TRUE(pty.send("ab"));
    char buf[16];
    const Stopwatch t0;
    s.getline(buf, sizeof buf); // takes "ab", then waits for more
    const double waited = t0.seconds();
    EXPECT_GE(waited, 59.0);
    EXPECT_LT(waited, 75.0);
    EXPECT_TRUE(s.eof());
    EXPECT_FALSE(s.fail()); // two characters were extracted
    EXPECT_STREQ(buf, "ab");
}

// Reading number `seq` as a packet: count and ticks carry the number, so each packet differs.
std::string numbered(std::uint64_t seq)
{
    return devsim::packetBytes({static_cast<int>(seq % 6), static_cast<int>(seq & 0x3FFF),
                                static_cast<int>((seq >> 14) & 0xFFFFFFF)});
}

// A device faster than the serial line (a full-speed USB one) is read in batches rather than
// with a wake-up per packet: nothing may be lost or reordered, the reader must keep up, and
// a cancel must still end a read at once. The device writes as a UART does, without waiting
// for room: a reader that falls behind by more than the pty holds (about 68 KB, here 0.8 s)
// overruns it, and the test fails on the first reading that did not arrive.
TEST(SerialStreamTest, FastDeviceIsReadCompletelyInBatchesAndStillStopsAtOnce)
{
    constexpr double kRate = 10000;         // packets a second: 80 bytes a millisecond
    constexpr std::uint64_t kTotal = 15000; // 1.5 s, 120 KB: more than the pty holds
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ReadCanceller canceller;
    SerialStream s(pty.path().c_str(), kBaud);
    s.buffer().setCanceller(&canceller);
    s.buffer().setReadTimeoutMs(2000); // a lost tail fails in seconds
    const int fd = pty.masterFd();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> stop{false}, overran{false};
    std::atomic<long> writes{0};
    std::thread device([&] {
        // Two packets every 200 us on an absolute schedule; a late wake-up sends more at once.
        const Stopwatch start;
        std::uint64_t sent = 0;
        while (!stop.load() && sent < kTotal) {
            const auto due = std::min<std::uint64_t>(
                kTotal, static_cast<std::uint64_t>(start.seconds() * kRate) + 1);
            std::string out;
            for (; sent < due; ++sent)
                out += numbered(sent);
            if (!out.empty()) {
                ++writes;
                if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
                    overran = true; // a UART would have lost these
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const testsupport::ThreadId tid = testsupport::currentThreadId();
    const testsupport::ThreadUsage before = testsupport::threadUsage(tid);
    std::uint64_t got = 0;
    char packet[wire::kPacketLength];
    while (got < kTotal && s.read(packet, sizeof packet) &&
           std::string(packet, sizeof packet) == numbered(got))
        ++got;
    const testsupport::ThreadUsage after = testsupport::threadUsage(tid);
    stop = true;
    device.join();
    EXPECT_FALSE(overran.load()) << "the reader fell behind the device";
    ASSERT_EQ(got, kTotal) << "reading " << got << " was lost, damaged or out of order";
    // Batched, each read takes a millisecond's packets (ten or more); with a read per write
    // it would be two or three.
    // (macOS counts no read() calls per thread: the test says so at its end.)
    const bool readsCounted = before.readCalls >= 0;
    const long reads = after.readCalls - before.readCalls;
    if (readsCounted) {
        EXPECT_GE(static_cast<double>(got) / static_cast<double>(std::max(reads, 1L)), 5.0)
            << reads << " reads for " << got << " packets in " << writes.load() << " writes";
    }

    // The reader is still in its fast-device rhythm when the line goes quiet. Without the
    // cancel the read would end at the time-out, past the limit below.
    s.buffer().setReadTimeoutMs(10000);
    std::thread host([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        canceller.cancel();
    });
    const Stopwatch t0;
    while (s.get() != std::char_traits<char>::eof()) {
    }
    EXPECT_LT(t0.seconds(), 5.0);
    host.join();
    if (!readsCounted)
        GTEST_SKIP() << "this system counts no read() calls per thread: the reads per packet "
                        "were not measured (the rest was)";
}
