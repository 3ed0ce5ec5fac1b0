// The device's side of the wire: readings encoded as the sensor sends them. Shared by the
// device simulator, the tests and the benchmarks.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace devsim
{

constexpr double kClockHz = 16000000.0; // the device's time base
constexpr int kMaxCount = 16383;        // 14 bits
constexpr int kMaxTicks = 268435455;    // 28 bits
constexpr int kPacketSize = 8;

struct Reading {
    int channel;
    int count;
    int ticks;
};

// The 8-byte packet: channel, count in two 7-bit groups, ticks in four, then 0x80.
inline void encodePacket(const Reading &r, unsigned char out[kPacketSize])
{
    const auto c = static_cast<std::uint32_t>(r.count);
    const auto t = static_cast<std::uint32_t>(r.ticks);
    out[0] = static_cast<unsigned char>(r.channel);
    out[1] = static_cast<unsigned char>(c & 0x7F);
    out[2] = static_cast<unsigned char>((c >> 7) & 0x7F);
    out[3] = static_cast<unsigned char>(t & 0x7F);
    out[4] = static_cast<unsigned char>((t >> 7) & 0x7F);
    out[5] = static_cast<unsigned char>((t >> 14) & 0x7F);
    out[6] = static_cast<unsigned char>((t >> 21) & 0x7F);
    out[7] = 0x80;
}

// The same packet as a string of bytes, ready to write.
inline std::string packetBytes(const Reading &r)
{
    unsigned char b[kPacketSize];
    encodePacket(r, b);
    return std::string(reinterpret_cast<const char *>(b), kPacketSize);
}

// The text line: "channel count ticks\n".
inline std::string encodeLine(const Reading &r)
{
    char line[48];
    std::snprintf(line, sizeof line, "%d %d %d\n", r.channel, r.count, r.ticks);
    return line;
}

// A reading that measures `hz` as the device would: as many whole periods as fit in a gate
// of about 0.1 s (at least one), and the ticks they took on the 16 MHz clock, so that
// 16e6 * count / ticks comes back as close to `hz` as the packet's ranges allow.
inline Reading readingFor(int channel, double hz)
{
    if (!(hz > 0.0))
        return {channel, 0, kMaxTicks};
    long count = std::lround(hz * 0.1);
    if (count < 1)
        count = 1;
    if (count > kMaxCount)
        count = kMaxCount;
    double ticks = std::round(static_cast<double>(count) * kClockHz / hz);
    while (ticks > kMaxTicks && count > 1) {
        count /= 2;
        ticks = std::round(static_cast<double>(count) * kClockHz / hz);
    }
    if (ticks > kMaxTicks)
        ticks = kMaxTicks;
    if (ticks < 1)
        ticks = 1;
    return {channel, static_cast<int>(count), static_cast<int>(ticks)};
}

} // namespace devsim
