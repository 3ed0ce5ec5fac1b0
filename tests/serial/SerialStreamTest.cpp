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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace
{

constexpr int kBaud = 57600;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

} // namespace

TEST(SerialStreamTest, OpenOfMissingDeviceSetsFailbitAndALaterOpenKeepsIt)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialStream s;
    EXPECT_TRUE(s.good());
    s.open("/dev/kolvar-no-such-port", kBaud);
    EXPECT_TRUE(s.fail());
    EXPECT_FALSE(s.is_open());

    // The open succeeds but does not clear the earlier error: I/O fails until clear().
    s.open(pty.path().c_str(), kBaud);
    EXPECT_TRUE(s.is_open());
    EXPECT_TRUE(s.fail());
    s.write("x", 1).flush();
    EXPECT_EQ(pty.receive(100), "");
    s.clear();
    s.write("y", 1).flush();
    EXPECT_EQ(pty.receive(1000, 1), "y");
}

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

TEST(SerialStreamTest, PortIsHeldExclusivelyUntilClosed)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto first = std::make_unique<SerialStream>(pty.path().c_str(), kBaud);
    ASSERT_TRUE(first->good());

    // Root included: the lock is an flock, which TIOCEXCL alone would not give.
    SerialStream second(pty.path().c_str(), kBaud);
    EXPECT_TRUE(second.fail());
    EXPECT_FALSE(second.is_open());

    first.reset();                                     // destroying an open stream closes the port
    EXPECT_EQ(testsupport::countFdsTo(pty.path()), 1); // only the fixture's own descriptor
    SerialStream third(pty.path().c_str(), kBaud);
    EXPECT_TRUE(third.good());
    EXPECT_TRUE(third.is_open());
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
        EXPECT_EQ(s.buffer().lastErrno(), EINVAL);
        EXPECT_EQ(testsupport::countFdsTo(pty.path()), 1); // only the fixture's own descriptor
        // Nothing of the failed open lingers: not the lock, not a byte.
        SerialStream next(pty.path().c_str(), kBaud);
        EXPECT_TRUE(next.good());
        next.close();
        EXPECT_EQ(pty.receive(50), "");
    }
}

TEST(SerialStreamTest, OpenOnOpenStreamFailsAndKeepsTheFirstPort)
{
    PtyPair a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    SerialStream s(a.path().c_str(), kBaud);
    ASSERT_TRUE(s.good());
    s.open(b.path().c_str(), kBaud);
    EXPECT_TRUE(s.fail());
    EXPECT_TRUE(s.is_open());
    EXPECT_EQ(testsupport::countFdsTo(b.path()), 1);
    s.clear();
    s.write("k", 1).flush();
    EXPECT_EQ(a.receive(1000, 1), "k");
}

TEST(SerialStreamTest, CloseOfClosedStreamSetsFailbitOnly)
{
    SerialStream s;
    s.close();
    EXPECT_TRUE(s.fail());
    EXPECT_FALSE(s.bad());
    EXPECT_FALSE(s.is_open());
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
    for (int fd = 0; fd < 1024; ++fd) {
        char target[256];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (fd == pty.slaveFd() || n <= 0 || std::string(target, size_t(n)) != pty.path())
            continue;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        ++checked;
    }
    EXPECT_EQ(checked, 1);
}

TEST(SerialStreamTest, EveryByteValueCrossesTheLineUnchanged)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialStream s(pty.path().c_str(), kBaud);
    ASSERT_TRUE(s.good());
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));

    s.write(all.data(), static_cast<std::streamsize>(all.size())).flush();
    EXPECT_EQ(pty.receive(2000, all.size()), all);

    ASSERT_TRUE(pty.send(all));
    std::string got(all.size(), '\0');
    s.read(&got[0], static_cast<std::streamsize>(got.size()));
    EXPECT_TRUE(s.good());
    EXPECT_EQ(got, all);
}

TEST(SerialStreamTest, FlushSendsPendingBytesOnceAndLargeWritesInOrder)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    {
        SerialStream s(pty.path().c_str(), kBaud);
        s.write("abc", 3).flush();
        EXPECT_TRUE(s.good());
        EXPECT_EQ(pty.receive(1000, 3), "abc");

        std::string big;
        for (int i = 0; i < 10000; ++i)
            big.push_back(static_cast<char>('a' + i % 26));
        s.write(big.data(), static_cast<std::streamsize>(big.size())).flush();
        EXPECT_TRUE(s.good());
        EXPECT_EQ(pty.receive(3000, big.size()), big);
    } // closing sends nothing more
    EXPECT_EQ(pty.receive(200), "");
}

TEST(SerialStreamTest, ReadReturnsEverythingWaitingInOnePiece)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialStream s(pty.path().c_str(), kBaud);
    ASSERT_TRUE(pty.send(std::string(3000, 'y')));
    // All of it in the port's input queue before the first read.
    ASSERT_TRUE(pty.waitQueued(3000, 10000));
    EXPECT_EQ(s.peek(), 'y');
    EXPECT_EQ(s.rdbuf()->in_avail(), 3000);
    // read(), not ignore(): libstdc++'s ignore() looks at the byte after the last one.
    std::string sink(10000, '\0');
    s.read(&sink[0], 3000);

    // More than the buffer holds: one read takes at most a buffer's worth. (A Linux pty
    // queues at most 4095 bytes for its reader, so that is what can be waiting.)
    std::thread device([&] { pty.send(std::string(10000, 'z')); });
    ASSERT_TRUE(pty.waitQueued(4000, 10000));
    EXPECT_EQ(s.peek(), 'z');
    EXPECT_GE(s.rdbuf()->in_avail(), 4000);
    EXPECT_LE(s.rdbuf()->in_avail(), serial::kStreamBufferSize);
    s.read(&sink[0], 10000);
    EXPECT_TRUE(s.good());
    device.join();
}

TEST(SerialStreamTest, ReadWaitsForTheFirstByte)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialStream s(pty.path().c_str(), kBaud);
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pty.send("q");
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(s.get(), 'q');
    EXPECT_GE(secondsSince(t0), 0.2);
    EXPECT_TRUE(s.good());
    device.join();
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
    const auto t0 = Clock::now();
    EXPECT_EQ(s.get(), std::char_traits<char>::eof());
    EXPECT_LT(secondsSince(t0), 30.0); // far below the read time-out
    EXPECT_TRUE(s.eof());
    EXPECT_TRUE(s.fail());
    device.join();

    s.clear();
    s.write("x", 1).flush();
    EXPECT_TRUE(s.bad());
}

TEST(SerialStreamTest, CancelEndsAPendingReadAndEveryLaterOne)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ReadCanceller canceller;
    SerialStream s(pty.path().c_str(), kBaud);
    s.buffer().setCanceller(&canceller);
    // A read the cancel does not wake ends at this time-out instead (a blocked Linux read
    // after its VTIME, 1 s at most), well past the bound below: the test fails in seconds.
    s.buffer().setReadTimeoutMs(2000);
    Clock::time_point cancelledAt;
    std::thread host([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancelledAt = Clock::now();
        canceller.cancel();
    });
    EXPECT_EQ(s.get(), std::char_traits<char>::eof());
    const auto returnedAt = Clock::now();
    host.join();
    EXPECT_GE(returnedAt, cancelledAt) << "the read ended before the cancel";
    EXPECT_LT(std::chrono::duration<double>(returnedAt - cancelledAt).count(), 0.5)
        << "the cancel did not wake the read";
    s.clear();
    ASSERT_TRUE(pty.send("data"));
    const auto t0 = Clock::now();
    EXPECT_EQ(s.get(), std::char_traits<char>::eof()); // sticky
    EXPECT_LT(secondsSince(t0), 1.0);
}

TEST(SerialStreamTest, SilenceEndsAReadAfterTheTimeOut)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialStream s(pty.path().c_str(), kBaud);
    s.buffer().setReadTimeoutMs(300);
    char buf[16];
    const auto t0 = Clock::now();
    s.getline(buf, sizeof buf);
    EXPECT_GE(secondsSince(t0), 0.25);
    EXPECT_TRUE(s.eof());
    EXPECT_TRUE(s.fail()); // nothing extracted
}

// The real 60-second constant, as shipped. Labelled "slow": `ctest -LE slow` skips it.
TEST(SerialStreamSlowTest, SilenceEndsAReadAfterSixtySeconds)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialStream s(pty.path().c_str(), kBaud);
    ASSERT_TRUE(pty.send("ab"));
    char buf[16];
    const auto t0 = Clock::now();
    s.getline(buf, sizeof buf); // takes "ab", then waits for more
    const double waited = secondsSince(t0);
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
        const auto start = Clock::now();
        std::uint64_t sent = 0;
        while (!stop.load() && sent < kTotal) {
            const auto due = std::min<std::uint64_t>(
                kTotal, static_cast<std::uint64_t>(secondsSince(start) * kRate) + 1);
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
    const int tid = static_cast<int>(::gettid());
    const testsupport::ThreadUsage before = testsupport::threadUsage(tid);
    std::uint64_t got = 0;
    char packet[devsim::kPacketSize];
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
    const long reads = after.readCalls - before.readCalls;
    EXPECT_GE(static_cast<double>(got) / static_cast<double>(std::max(reads, 1L)), 5.0)
        << reads << " reads for " << got << " packets in " << writes.load() << " writes";

    // The reader is still in its fast-device rhythm when the line goes quiet. Without the
    // cancel the read would end at the time-out, past the limit below.
    s.buffer().setReadTimeoutMs(10000);
    std::thread host([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        canceller.cancel();
    });
    const auto t0 = Clock::now();
    while (s.get() != std::char_traits<char>::eof()) {
    }
    EXPECT_LT(secondsSince(t0), 5.0);
    host.join();
}

// ---- Linux: reads block in read() itself, and a cancel goes through the line ----------------

#ifdef KOLVAR_READ_WAIT_BLOCK
namespace
{

// The stream's own descriptor on the pty (not the pty fixture's).
int portFdOf(const PtyPair &pty)
{
    for (int fd : testsupport::fdsTo(pty.path()))
        if (fd != pty.slaveFd())
            return fd;
    return -1;
}

using testsupport::syscallOf;

// A reader thread on `s` that does one get() and says when it returned, and with what. Ends
// by cancelling, so a failed check never waits out the read time-out.
struct BlockedReader {
    BlockedReader(SerialStream &s, ReadCanceller &c)
        : canceller(c), thread([this, &s] {
              tid = static_cast<int>(syscall(SYS_gettid));
              got = s.get();
              endedAt = Clock::now();
              done = true;
          })
    {
    }
    ~BlockedReader()
    {
        canceller.cancel();
        thread.join();
    }
    // True once the reader sits in read() (not poll() or anything else).
    bool inRead(int timeoutMs)
    {
        return testsupport::waitUntil([&] { return tid != 0 && syscallOf(tid) == SYS_read; },
                                      timeoutMs);
    }
    ReadCanceller &canceller;
    std::atomic<int> tid{0};
    std::atomic<bool> done{false};
    int got = 0;
    Clock::time_point endedAt;
    std::thread thread;
};

} // namespace

// VTIME is 1 s for the 60-second time-out: a cancel that does not wake the read would take
// that long, so the bound below tells a wake-up from a VTIME expiry.
TEST(SerialStreamBlockingTest, ReaderWaitsInReadAndACancelWakesItWithinMilliseconds)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ReadCanceller canceller;
    SerialStream s(pty.path().c_str(), kBaud);
    s.buffer().setCanceller(&canceller);
    {
        BlockedReader reader(s, canceller);
        ASSERT_TRUE(reader.inRead(5000)) << "the reader does not wait in read()";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_FALSE(reader.done);
        const auto cancelledAt = Clock::now();
        canceller.cancel();
        ASSERT_TRUE(testsupport::waitUntil([&] { return reader.done.load(); }, 5000));
        const double ms =
            std::chrono::duration<double, std::milli>(reader.endedAt - cancelledAt).count();
        std::printf("cancel_to_return_pty: %.3f ms\n", ms);
        EXPECT_LT(ms, 300.0);
        EXPECT_EQ(reader.got, std::char_traits<char>::eof());
    }
    // Data or not, every read after the cancel ends at once.
    s.clear();
    ASSERT_TRUE(pty.send("data"));
    EXPECT_EQ(s.get(), std::char_traits<char>::eof());
}

// A cancel that lands after the reader looked at the flag but before it entered read() must
// not be lost: the port stays non-blocking, so that read fails at once with EAGAIN.
TEST(SerialStreamBlockingTest, ACancelJustBeforeTheReadIsNotLost)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ReadCanceller canceller;
    SerialStream s(pty.path().c_str(), kBaud);
    s.buffer().setCanceller(&canceller);
    ASSERT_TRUE(pty.send("a"));
    ASSERT_EQ(s.get(), 'a'); // the port is now held blocking
    const int fd = portFdOf(pty);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    canceller.cancel();
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // The read the reader would make next, on the empty line.
    char c;
    const auto t0 = Clock::now();
    EXPECT_EQ(::read(fd, &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(secondsSince(t0), 0.1);
    EXPECT_EQ(s.get(), std::char_traits<char>::eof());
}

TEST(SerialStreamBlockingTest, LineWaitsAtMostOneSecondPerRead)
{
    struct Case {
        int timeoutMs;
        int vtime;
    };
    for (const Case c : {Case{60000, 10}, Case{1500, 10}, Case{300, 3}, Case{50, 1}}) {
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        SerialStream s;
        s.buffer().setReadTimeoutMs(c.timeoutMs);
        s.open(pty.path().c_str(), kBaud);
        ASSERT_TRUE(pty.send("a"));
        ASSERT_EQ(s.get(), 'a');
        termios tio;
        ASSERT_EQ(tcgetattr(pty.slaveFd(), &tio), 0);
        EXPECT_EQ(tio.c_cc[VMIN], 0) << c.timeoutMs;
        EXPECT_EQ(tio.c_cc[VTIME], c.vtime) << c.timeoutMs;
    }
}

// The time-out is the buffer's own, kept across the line's one-second reads.
TEST(SerialStreamBlockingTest, SilenceRuleHoldsAcrossSeveralReads)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialStream s(pty.path().c_str(), kBaud);
    s.buffer().setReadTimeoutMs(2500);
    const auto t0 = Clock::now();
    EXPECT_EQ(s.get(), std::char_traits<char>::eof());
    const double waited = secondsSince(t0);
    EXPECT_GE(waited, 2.4);
    EXPECT_LT(waited, 3.6);
    // A byte in the middle of the wait still ends it at once.
    s.clear();
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        pty.send("z");
    });
    const auto t1 = Clock::now();
    EXPECT_EQ(s.get(), 'z');
    EXPECT_LT(secondsSince(t1), 2.0);
    device.join();
}

// Reads hold the port blocking; a write after them must still give up on a line that takes
// nothing, not block for ever.
TEST(SerialStreamBlockingTest, AWriteAfterReadsStillTimesOutOnAFullLine)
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
#endif
