/*
 * Builds a batch of whole rounds of packets once, then a worker thread resends it until stop() or
 * a failed send.
 */
#include "Streamer.h"

#include "Wire.h"

#include <chrono>

// `round` must not be empty: its size is a divisor below.
void Streamer::start(const std::vector<devsim::Reading> &round)
{
    // An earlier worker still reads `batch`, and assigning over a joinable std::thread would
    // terminate the program.
    stop();
    stopping = false;
    // A little more than one port buffer per batch.
    batch = packets(round, 4096 / (wire::kPacketLength * static_cast<int>(round.size())) + 1);
    worker = std::thread([this] {
        while (!stopping.load()) {
            if (!link.send(batch))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

void Streamer::stop()
{
    stopping.store(true);
    // False before the first start() and after a join, so stop() can be repeated.
    if (worker.joinable())
        worker.join();
}

std::vector<devsim::Reading> roundOf(const double (&hz)[6])
{
    std::vector<devsim::Reading> round;
    for (int k = 0; k < 6; ++k)
        round.push_back(devsim::readingFor(k, hz[k]));
    return round;
}

double frequencyOf(const devsim::Reading &r)
{
    // The casts keep the fraction: 5 ticks over a count of 2 make 2.5, not 2.
    const double period =
        static_cast<double>(r.ticks) / static_cast<double>(r.count) * wire::kTickMs;
    return 1000.0 / period;
}

std::string packets(const std::vector<devsim::Reading> &round, int rounds)
{
    std::string out;
    for (int i = 0; i < rounds; ++i) {
        for (const devsim::Reading &r : round)
            out += devsim::packetBytes(r);
    }
    return out;
}
