// The model's costs as the host sees them: fill() on the audio path against a plain store
// loop, the latency from a packet on the wire to value() at the line rate and above it (where
// the reader batches its reads), the reader thread's CPU time with a silent device and at the
// line rate, and how long deleting a model takes.
#include "BenchSupport.h"
#include "PtyPair.h"
#include "SensorReader2.h"
#include "SerialConfig.h"
#include "Wire.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace
{

using namespace bench;

constexpr unsigned kBlock = 64;
constexpr double kLineRate = wire::kPacketsPerSecond; // 720: what the line carries

// A reading that decodes to exactly `hz` for integer hz in 1..16383: one gate of one second.
devsim::Reading readingAt(int channel, int hz)
{
    return {channel, hz, static_cast<int>(wire::kClockHz)};
}

// A started model on a fresh pty, its settings message already taken off the master.
struct LiveModel {
    PtyPair pty;
    std::unique_ptr<SensorReader2> model{new SensorReader2};
    ThreadId readerTid = 0; // 0: not known

    LiveModel()
    {
        model->setDevice(pty.path());
        const auto before = threadIds();
        if (!pty.ok() || !model->start()) {
            std::fprintf(stderr, "bench_model: cannot start a model on a pty: %s\n",
                         model->lastError().c_str());
            std::exit(1);
        }
        const auto started = newThreads(before, threadIds());
        if (started.size() == 1)
            readerTid = started.front();
        pty.receive(1000, 3);
    }
};

// A thread that only reads a pty and counts the bytes: what the pty and the scheduler cost
// whoever reads. Two kinds: `Poll` reads what is waiting, else waits in poll() (the port
// buffer's poll path); `Block` blocks in read() on a line set to VMIN 0 and VTIME 1 (the
// floor of a reader that makes one system call per reading).
struct PlainReader {
    enum Kind { Poll, Block };
    explicit PlainReader(Kind k = Poll) : kind(k)
    {
        if (kind == Block) {
            termios tio;
            tcgetattr(fd, &tio);
            cfmakeraw(&tio);
            tio.c_cc[VMIN] = 0;
            tio.c_cc[VTIME] = 1; // looks at `stop` every 100 ms
            tcsetattr(fd, TCSANOW, &tio);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
        thread = std::thread([this] { run(); });
        while (tid.load() == 0)
            sleepFor(0.001);
    }
    ~PlainReader()
    {
        stop.store(true);
        thread.join();
        ::close(fd);
    }
    void run()
    {
        tid.store(currentThreadId());
        char buf[serial::kStreamBufferSize];
        while (!stop.load()) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                bytes.fetch_add(n);
                continue;
            }
            if (kind == Poll) {
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 100);
            }
        }
    }

    const Kind kind;
    PtyPair pty;
    int fd = ::open(pty.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    std::atomic<bool> stop{false};
    std::atomic<long> bytes{0};
    std::atomic<ThreadId> tid{0};
    std::thread thread;
};

// The floor: six constants stored into the six vectors, as plainly as it can be written.
// Out of line and with the block size known only at run time, like fill() in a perform
// routine, so both pay for one call and neither gets a loop unrolled for exactly 64 samples.
// In either sample type of Pd, as fill() has one of each.
template <class Sample>
__attribute__((noinline)) void storeConstants(Sample *const outs[kNumChannels], unsigned n,
                                              const Sample values[kNumChannels])
{
    for (int k = 0; k < kNumChannels; ++k)
        for (unsigned i = 0; i < n; ++i)
            outs[k][i] = values[k];
}

// A stricter floor for comparison: the same loop fully unrolled for a block size known when
// compiling, which no perform routine has.
template <class Sample>
__attribute__((noinline)) void storeConstants64(Sample *const outs[kNumChannels],
                                                const Sample values[kNumChannels])
{
    for (int k = 0; k < kNumChannels; ++k)
        for (unsigned i = 0; i < kBlock; ++i)
            outs[k][i] = values[k];
}

// Figures named fill_<kind>..., e.g. fill_64x6 for float vectors, fill_double_64x6.
template <class Sample> void benchFill(bool quick, const std::string &kind)
{
    alignas(64) static Sample vectors[kNumChannels][kBlock];
    Sample *outs[kNumChannels];
    for (int k = 0; k < kNumChannels; ++k)
        outs[k] = vectors[k];
    Sample constants[kNumChannels] = {1, 2, 3, 4, 5, 6};
    unsigned n = kBlock;
    doNotOptimize(n);
    SensorReader2 model; // not started: fill() does the same work either way

    // Many short rounds, the three kinds taking turns, and the median of each: a noisy
    // neighbour or a change of clock speed then hits all alike and moves no median far.
    const int rounds = quick ? 100 : 1000;
    const int calls = 10000;
    std::vector<double> fillNs, floorNs, unrolledNs;
    auto timeRound = [&](std::vector<double> &into, auto body) {
        const auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i) {
            body();
            clobberMemory();
        }
        into.push_back(secondsBetween(t0, Clock::now()) * 1e9 / calls);
    };
    for (int r = 0; r < rounds; ++r) {
        timeRound(fillNs, [&] { model.fill(outs, n); });
        timeRound(floorNs, [&] {
            doNotOptimize(constants);
            storeConstants(outs, n, constants);
        });
        timeRound(unrolledNs, [&] {
            doNotOptimize(constants);
            storeConstants64(outs, constants);
        });
    }
    const double fill = median(fillNs), floor = median(floorNs), unrolled = median(unrolledNs);
    const std::string f = "fill_" + kind;
    figure(f + "64x6", fill, "ns");
    figure(f + "floor_64x6", floor, "ns");
    figure(f + "to_floor_ratio", fill / floor, "ratio");
    figure(f + "floor_unrolled_64x6", unrolled, "ns");
    figure(f + "to_unrolled_floor_ratio", fill / unrolled, "ratio");
}

// Latency samples of one reader fed packets on a schedule, whether or not it has taken the
// last one, so that what it is fed does not depend on how fast it reads. Packet k counts as
// arrived once the reader shows packet k or a later one (a reader that takes several at once
// shows only the last): the microseconds from just before the write of its bytes on the
// master until this thread, spinning on `latest`, sees that. A packet not seen within a
// second of the last one sent counts as missed.
struct LatencyProbe {
    LatencyProbe(std::string n, PtyPair &p, std::function<long()> l)
        : name(std::move(n)), pty(p), latest(std::move(l))
    {
    }

    std::string name;
    PtyPair &pty;
    std::function<long()> latest; // the number of the last packet the reader shows, or -1
    std::vector<Clock::time_point> sentAt;
    std::vector<double> us;

    // Packet k carries k + 1 Hz on channel 0, so each packet's value is its own (up to 16383
    // packets: readingAt's range).
    void send()
    {
        const int k = static_cast<int>(sentAt.size());
        const std::string packet = devsim::packetBytes(readingAt(0, k + 1));
        sentAt.push_back(Clock::now());
        pty.send(packet);
    }
    // Records the packets seen since the last look.
    void look()
    {
        const long last = std::min(latest(), static_cast<long>(sentAt.size()) - 1);
        if (last < static_cast<long>(us.size()))
            return;
        const auto now = Clock::now();
        while (static_cast<long>(us.size()) <= last)
            us.push_back(secondsBetween(sentAt[us.size()], now) * 1e6);
    }
    bool allSeen() const { return us.size() == sentAt.size(); }
    void print() const
    {
        figure(name + "_median", median(us), "us");
        figure(name + "_p99", percentile(us, 99), "us");
        figure(name + "_max", percentile(us, 100), "us");
        figure(name + "_samples", static_cast<double>(us.size()), "readings");
        if (!allSeen())
            figure(name + "_missed", static_cast<double>(sentAt.size() - us.size()), "readings");
    }
};

// From the wire to value() with packets `rate` a second on the device, on a fresh model; and,
// packet for packet in turn with it so that the machine's noise falls on both alike, the same
// for a plain thread that only reads the pty: the floor that the pty and the scheduler set.
// Packet k goes to the model's device at k / rate, to the plain reader's halfway to the next.
void benchLatencyAt(double rate, int samples, const std::string &suffix)
{
    LiveModel live;
    PlainReader plain;
    LatencyProbe model{"value_latency" + suffix, live.pty,
                       [&] { return std::lround(live.model->value(0)) - 1; }};
    LatencyProbe floor{"plain_reader_latency" + suffix, plain.pty,
                       [&] { return plain.bytes.load() / wire::kPacketLength - 1; }};
    const auto start = Clock::now();
    const auto due = [&](size_t k, double offset) {
        return start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>((static_cast<double>(k) + offset) / rate));
    };
    const auto n = static_cast<size_t>(samples);
    const auto done = [&](const LatencyProbe &p) { return p.sentAt.size() == n && p.allSeen(); };
    while (!done(model) || !done(floor)) {
        const auto now = Clock::now();
        if (model.sentAt.size() < n && now >= due(model.sentAt.size(), 0.0))
            model.send();
        if (floor.sentAt.size() < n && now >= due(floor.sentAt.size(), 0.5))
            floor.send();
        else if (floor.sentAt.size() == n && secondsBetween(floor.sentAt.back(), now) >= 1.0)
            break; // the floor's packet is the last one sent
        model.look();
        floor.look();
        // leaves value()'s lock free for the reader now and then
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        __asm__ __volatile__("yield");
#endif
    }
    model.print();
    floor.print();
}

// At the line rate the reader waits for each packet's first byte, as it would on the sensor's
// line. Above it (a device faster than the line, such as a full-speed USB one) it waits a
// batch window before its reads (serial/ReadBatching.h), and the figures include that wait.
void benchLatency(bool quick)
{
    const int samples = quick ? 500 : 5000;
    benchLatencyAt(kLineRate, samples, "_720");
    benchLatencyAt(4 * kLineRate, samples, "_2880");
}

void cpuFigures(const std::string &name, const ThreadUsage &a, const ThreadUsage &b, double seconds)
{
    const double perSecond = (b.cpuSeconds - a.cpuSeconds) / seconds;
    figure("reader_cpu_" + name, perSecond, "s/s");
    figure("reader_cpu_" + name + "_percent", perSecond * 100.0, "%core");
    if (a.switches >= 0) // (not counted per thread on macOS)
        figure("reader_wakeups_" + name, static_cast<double>(b.switches - a.switches) / seconds,
               "switches/s");
}

PacedWriter::Encoder lineRateStream()
{
    return [](std::uint64_t first, size_t n, std::string &out) {
        for (std::uint64_t s = first; s < first + n; ++s)
            out += devsim::packetBytes(readingAt(static_cast<int>(s % kNumChannels),
                                                 static_cast<int>(s / kNumChannels % 16000 + 1)));
    };
}

// CPU per wake-up (context switch): the model's reader (u) against the two bare loops, poll
// (p) and blocking read (b), all three measured at the same time under the same noise.
void wakeUpFigures(const ThreadUsage &u0, const ThreadUsage &u1, const ThreadUsage &p0,
                   const ThreadUsage &p1, const ThreadUsage &b0, const ThreadUsage &b1)
{
    const auto perWakeUp = [](const ThreadUsage &a, const ThreadUsage &b) {
        return b.switches > a.switches ? (b.cpuSeconds - a.cpuSeconds) /
                                             static_cast<double>(b.switches - a.switches) * 1e6
                                       : 0.0;
    };
    const double ours = perWakeUp(u0, u1), pollFloor = perWakeUp(p0, p1),
                 blockFloor = perWakeUp(b0, b1);
    figure("reader_cpu_per_wakeup_720", ours, "us");
    figure("plain_reader_cpu_per_wakeup_720", pollFloor, "us");
    figure("blocking_reader_cpu_per_wakeup_720", blockFloor, "us");
    if (blockFloor > 0)
        figure("reader_to_blocking_floor_per_wakeup_ratio", ours / blockFloor, "ratio");
    if (pollFloor > 0)
        figure("reader_to_poll_floor_per_wakeup_ratio", ours / pollFloor, "ratio");
}

// The reader thread's own CPU account (the thread start() made, found by comparing the
// process's threads before and after), first with a silent device, then at the line rate;
// beside it, at the same time and so under the same noise, a plain reader on a pty of its
// own at the same rate: the floor.
void benchReaderCpu(bool quick)
{
    LiveModel live;
    if (live.readerTid == 0) {
        std::fprintf(stderr, "bench_model: cannot tell the reader thread\n");
        std::exit(1);
    }
    const double seconds = quick ? 1.0 : 10.0;
    sleepFor(0.1); // past the reader's start-up
    auto t0 = Clock::now();
    auto u0 = threadUsage(live.readerTid);
    sleepFor(seconds);
    auto u1 = threadUsage(live.readerTid);
    cpuFigures("silent", u0, u1, secondsBetween(t0, Clock::now()));

    PlainReader plain, blocking(PlainReader::Block);
    PacedWriter::Config c;
    c.rate = kLineRate;
    t0 = Clock::now();
    u0 = threadUsage(live.readerTid);
    const ThreadUsage p0 = threadUsage(plain.tid.load());
    const ThreadUsage b0 = threadUsage(blocking.tid.load());
    PacedWriter writer(live.pty.masterFd(), c, lineRateStream());
    PacedWriter plainWriter(plain.pty.masterFd(), c, lineRateStream());
    PacedWriter blockingWriter(blocking.pty.masterFd(), c, lineRateStream());
    sleepFor(seconds);
    u1 = threadUsage(live.readerTid);
    const ThreadUsage p1 = threadUsage(plain.tid.load());
    const ThreadUsage b1 = threadUsage(blocking.tid.load());
    const double elapsed = secondsBetween(t0, Clock::now());
    writer.stop();
    plainWriter.stop();
    blockingWriter.stop();
    cpuFigures("720", u0, u1, elapsed);

    // The last reading must have arrived intact, or the figure measured nothing.
    sleepFor(0.05);
    const std::uint64_t last = writer.written() == 0 ? 0 : writer.written() - 1;
    const double want = static_cast<double>(last / kNumChannels % 16000 + 1);
    const double got = live.model->value(static_cast<int>(last % kNumChannels));
    if (writer.written() == 0 || std::fabs(got - want) > 1e-6) {
        std::fprintf(stderr, "bench_model: the readings at the line rate did not arrive\n");
        std::exit(1);
    }
    figure("reader_readings_720", static_cast<double>(writer.written()) / elapsed, "readings/s");
    figure("plain_reader_cpu_720_percent", (p1.cpuSeconds - p0.cpuSeconds) / elapsed * 100.0,
           "%core");
    figure("blocking_reader_cpu_720_percent", (b1.cpuSeconds - b0.cpuSeconds) / elapsed * 100.0,
           "%core");
    wakeUpFigures(u0, u1, p0, p1, b0, b1);
}

// Deleting a model whose reader waits on a silent device: the reader is given time to reach
// its wait first.
void benchDestroy(bool quick)
{
    const int tries = quick ? 10 : 100;
    std::vector<double> ms;
    for (int i = 0; i < tries; ++i) {
        LiveModel live;
        sleepFor(0.02);
        const auto t0 = Clock::now();
        live.model.reset();
        ms.push_back(secondsBetween(t0, Clock::now()) * 1e3);
    }
    figure("destroy_silent_median", median(ms), "ms");
    figure("destroy_silent_max", percentile(ms, 100), "ms");
}

} // namespace

int main(int argc, char **argv)
{
    const bool quick = quickMode(argc, argv);
    benchFill<float>(quick, "");
    benchFill<double>(quick, "double_");
    benchLatency(quick);
    benchReaderCpu(quick);
    benchDestroy(quick);
    return 0;
}
