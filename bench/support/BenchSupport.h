// What the benchmark programs share: the command line and a writer that feeds readings into a
// pty master on a schedule. The figure lines, percentiles, process readers, the pty fixture and
// the Pd runner come from the tests' support library (tests/support).
#pragma once

#include "DevicePacket.h"
#include "Figures.h"
#include "ProcInfo.h"
#include "WriteAll.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench
{

using namespace testsupport; // figure, percentile, threadIds, threadUsage, ...

using Clock = std::chrono::steady_clock;

inline double secondsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

inline void sleepFor(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// --quick: each measurement runs briefly, so CI can run the program without judging it.
inline bool quickMode(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--quick") == 0)
            return true;
    return false;
}

// The value after `--name`, or `fallback`.
inline std::string option(int argc, char **argv, const char *name, const std::string &fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return fallback;
}

// Keeps the compiler from dropping a computation or the stores before it.
template <class T> inline void doNotOptimize(T &value)
{
    asm volatile("" : "+m"(value) : : "memory");
}

inline void clobberMemory()
{
    asm volatile("" : : : "memory");
}

// ---- The writer ---------------------------------------------------------------------------

// Writes readings into a pty master on a thread of its own: `rate` readings per second on an
// absolute schedule (reading k is due at start + k / rate, so a late wake-up is made up by a
// larger batch, never by drift), or as fast as the pty takes them when rate is infinite. It
// stops after `limit` readings or on stop(). The master is switched to non-blocking so that a
// stalled reader cannot keep the writer from stopping.
class PacedWriter
{
public:
    // Appends the bytes of readings first..first+n-1 to `out`.
    using Encoder = std::function<void(std::uint64_t first, size_t n, std::string &out)>;
    // Called after each write() that got bytes of the latest batch into the pty: how many of
    // them are in by now, and the time the write was called. The master is non-blocking, so
    // the call never waits for room: the bytes went in at most a copy's time later.
    using Observer = std::function<void(size_t batchBytesIn, Clock::time_point)>;

    struct Config {
        double rate = std::numeric_limits<double>::infinity();
        std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
        size_t maxBatch = 512; // readings per write at most (512 packets fill a 4096-byte read)
    };

    PacedWriter(int masterFd, Config c, Encoder e, Observer o = {})
        : fd(masterFd), config(c), encode(std::move(e)), observe(std::move(o))
    {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        thread = std::thread([this] { run(); });
    }
    ~PacedWriter() { stop(); }
    PacedWriter(const PacedWriter &) = delete;
    PacedWriter &operator=(const PacedWriter &) = delete;

    void stop()
    {
        stopFlag.store(true);
        if (thread.joinable())
            thread.join();
    }
    std::uint64_t written() const { return count.load(std::memory_order_relaxed); }
    std::uint64_t bytesWritten() const { return byteCount.load(std::memory_order_relaxed); }

private:
    void run()
    {
        if (!(config.rate > 0.0))
            return;
        const bool paced = std::isfinite(config.rate);
        std::string buf;
        const auto start = Clock::now();
        std::uint64_t done = 0;
        while (!stopFlag.load() && done < config.limit) {
            std::uint64_t due = done + config.maxBatch;
            if (paced) {
                const double elapsed = secondsBetween(start, Clock::now());
                due = std::min(due, static_cast<std::uint64_t>(elapsed * config.rate) + 1);
            }
            due = std::min(due, config.limit);
            if (due > done) {
                const size_t n = static_cast<size_t>(due - done);
                buf.clear();
                encode(done, n, buf);
                if (!writeAll(buf))
                    return;
                byteCount.fetch_add(buf.size(), std::memory_order_relaxed);
                done = due;
                count.store(done, std::memory_order_relaxed);
            }
            if (paced)
                sleepUntil(start, static_cast<double>(done) / config.rate);
        }
    }

    bool writeAll(const std::string &data)
    {
        devsim::WriteWatch watch;
        if (observe)
            watch.onWrite = observe;
        watch.keepOn = [this] { return !stopFlag.load(); };
        return devsim::writeAll(fd, data.data(), data.size(), -1, watch);
    }

    static void sleepUntil(Clock::time_point start, double offsetSeconds)
    {
        // steady_clock is CLOCK_MONOTONIC on Linux, so the absolute sleep lands on the schedule.
        const auto t = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(offsetSeconds));
#ifndef TIMER_ABSTIME // macOS has no clock_nanosleep
        std::this_thread::sleep_until(t);
#else
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
        timespec ts{static_cast<time_t>(ns.count() / 1000000000),
                    static_cast<long>(ns.count() % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
#endif
    }

    int fd;
    Config config;
    Encoder encode;
    Observer observe;
    std::atomic<bool> stopFlag{false};
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> byteCount{0};
    std::thread thread;
};

} // namespace bench
