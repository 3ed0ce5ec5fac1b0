// How fast readings decode off a real pseudo-terminal: readBinary and readText on a
// SerialStream opened on the pty's slave, fed by a writer thread on the master, against a
// plain read() loop on the same kind of pty fed by the same writer (the ceiling).
//
// Every reading carries its own sequence number (count: low 14 bits, ticks: the next 28,
// channel: number mod 6), so each decoded reading is checked and none can go missing unseen.
#include "BenchSupport.h"
#include "PtyPair.h"
#include "SensorReader2.h"
#include "SerialStream.h"
#include "Wire.h"

#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace
{

using namespace bench;

enum class Format { Binary, Text };

devsim::Reading readingOf(std::uint64_t seq)
{
    return {static_cast<int>(seq % kNumChannels), static_cast<int>(seq & 0x3FFF),
            static_cast<int>((seq >> 14) & 0xFFFFFFF)};
}

std::uint64_t seqOf(int count, int ticks)
{
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(ticks)) << 14) |
           static_cast<std::uint32_t>(count);
}

PacedWriter::Encoder encoderFor(Format format)
{
    return [format](std::uint64_t first, size_t n, std::string &out) {
        for (std::uint64_t s = first; s < first + n; ++s) {
            if (format == Format::Binary)
                out += devsim::packetBytes(readingOf(s));
            else
                out += devsim::encodeLine(readingOf(s));
        }
    };
}

// Large batches, so the writer keeps the pty full and the reader sets the pace.
PacedWriter::Config bulk(std::uint64_t readings)
{
    PacedWriter::Config c;
    c.limit = readings;
    c.maxBatch = 8192;
    return c;
}

struct Result {
    double seconds = 0;
    std::uint64_t bytes = 0;
    std::uint64_t good = 0; // decoded, in order, with the content that was sent
};

Result decode(Format format, std::uint64_t readings)
{
    PtyPair pty;
    SerialStream stream(pty.path().c_str(), wire::kBaudRate);
    if (!pty.ok() || !stream.good()) {
        std::fprintf(stderr, "bench_decode: cannot open a pty\n");
        std::exit(1);
    }
    // A lost tail then ends the run after two seconds rather than the 60-second time-out.
    stream.buffer().setReadTimeoutMs(2000);

    Result r;
    std::uint64_t expected = 0;
    const auto start = Clock::now();
    PacedWriter writer(pty.masterFd(), bulk(readings), encoderFor(format));
    while (expected < readings) {
        int channel = -1, count = 0, ticks = 0;
        const bool ok = format == Format::Binary
                            ? SensorReader2::readBinary(stream, channel, count, ticks)
                            : SensorReader2::readText(stream, channel, count, ticks);
        if (!ok) {
            if (!stream.good())
                break;
            continue;
        }
        const std::uint64_t seq = seqOf(count, ticks);
        if (seq == expected && channel == readingOf(seq).channel)
            ++r.good;
        if (seq >= expected)
            expected = seq + 1;
    }
    r.seconds = secondsBetween(start, Clock::now());
    writer.stop();
    r.bytes = writer.bytesWritten();
    return r;
}

// The ceiling: the same writer into a plain read() loop on the slave, with the stream's
// buffer size and the stream's pattern (read what is waiting, poll only when nothing is).
Result rawRead(std::uint64_t readings)
{
    PtyPair pty;
    const int fd = ::open(pty.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (!pty.ok() || fd < 0) {
        std::fprintf(stderr, "bench_decode: cannot open a pty\n");
        std::exit(1);
    }
    Result r;
    const std::uint64_t total = readings * wire::kPacketLength;
    char buf[serial::kStreamBufferSize];
    const auto start = Clock::now();
    PacedWriter writer(pty.masterFd(), bulk(readings), encoderFor(Format::Binary));
    while (r.bytes < total) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            r.bytes += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        pollfd p{fd, POLLIN, 0};
        if (n == 0 || errno != EAGAIN || poll(&p, 1, 2000) <= 0)
            break;
    }
    r.seconds = secondsBetween(start, Clock::now());
    r.good = r.bytes / wire::kPacketLength;
    writer.stop();
    ::close(fd);
    return r;
}

// Several trials in full mode, reporting the median rate; every loss of every trial counts.
template <class F> Result medianOf(int trials, F run)
{
    std::vector<Result> results;
    for (int i = 0; i < trials; ++i)
        results.push_back(run());
    std::sort(results.begin(), results.end(), [](const Result &a, const Result &b) {
        return static_cast<double>(a.good) / a.seconds < static_cast<double>(b.good) / b.seconds;
    });
    return results[results.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const bool quick = quickMode(argc, argv);
    const int trials = quick ? 1 : 3;
    const std::uint64_t binaryReadings = quick ? 300000 : 20000000;
    const std::uint64_t textReadings = quick ? 100000 : 5000000;

    std::uint64_t binaryLost = 0, textLost = 0;
    const Result bin = medianOf(trials, [&] {
        Result r = decode(Format::Binary, binaryReadings);
        binaryLost += binaryReadings - r.good;
        return r;
    });
    const Result text = medianOf(trials, [&] {
        Result r = decode(Format::Text, textReadings);
        textLost += textReadings - r.good;
        return r;
    });
    const Result raw = medianOf(trials, [&] { return rawRead(binaryReadings); });

    const double binaryRate = static_cast<double>(bin.good) / bin.seconds;
    const double rawRate = static_cast<double>(raw.good) / raw.seconds;
    figure("binary_decode_rate", binaryRate, "packets/s");
    figure("binary_decode_throughput", static_cast<double>(bin.bytes) / bin.seconds, "bytes/s");
    figure("binary_packets_lost", static_cast<double>(binaryLost), "packets");
    figure("text_decode_rate", static_cast<double>(text.good) / text.seconds, "lines/s");
    figure("text_decode_throughput", static_cast<double>(text.bytes) / text.seconds, "bytes/s");
    figure("text_lines_lost", static_cast<double>(textLost), "lines");
    figure("raw_read_throughput", static_cast<double>(raw.bytes) / raw.seconds, "bytes/s");
    figure("raw_read_rate", rawRate, "packets/s");
    figure("binary_to_raw_ratio", binaryRate / rawRate, "ratio");
    return binaryLost == 0 && textLost == 0 ? 0 : 1;
}
