// The device's side of the wire: readings encoded as the sensor sends them, in the layout of
// Wire.h. Shared by the device simulator, the tests and the benchmarks.
#pragma once

#include "Wire.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace devsim
{

struct Reading {
    int channel;
    int count;
    int ticks;
};

// `groups` 7-bit groups of v, the lowest first.
inline void splitGroups(std::uint32_t v, unsigned char *group, int groups)
{
    constexpr std::uint32_t kGroupMask = (1u << wire::kGroupBits) - 1;
    for (int g = 0; g < groups; ++g)
        group[g] = static_cast<unsigned char>((v >> (wire::kGroupBits * g)) & kGroupMask);
}

// The packet: channel, count, ticks, terminator (Wire.h).
inline void encodePacket(const Reading &r, unsigned char out[wire::kPacketLength])
{
    out[0] = static_cast<unsigned char>(r.channel);
    splitGroups(static_cast<std::uint32_t>(r.count), out + wire::kCountAt, wire::kCountGroups);
    splitGroups(static_cast<std::uint32_t>(r.ticks), out + wire::kTicksAt, wire::kTickGroups);
    out[wire::kPacketLength - 1] = wire::kPacketEnd;
}

// The same packet as a string of bytes, ready to write.
inline std::string packetBytes(const Reading &r)
{
    unsigned char b[wire::kPacketLength];
    encodePacket(r, b);
    return std::string(reinterpret_cast<const char *>(b), wire::kPacketLength);
}

// The text line: "channel count ticks\n".
inline std::string encodeLine(const Reading &r)
{
    char line[48];
    std::snprintf(line, sizeof line, "%d %d %d\n", r.channel, r.count, r.ticks);
    return line;
}

// A reading that measures `hz` as the device would: as many whole periods as fit in a gate
// of about 0.1 s (at least one), and the ticks they took on the device's clock, so that
// kClockHz * count / ticks comes back as close to `hz` as the packet's ranges allow.
inline Reading readingFor(int channel, double hz)
{
    if (!(hz > 0.0))
        return {channel, 0, wire::kMaxTicks};
    long count = std::lround(hz * 0.1);
    if (count < 1)
        count = 1;
    if (count > wire::kMaxCount)
        count = wire::kMaxCount;
    double ticks = std::round(static_cast<double>(count) * wire::kClockHz / hz);
    while (ticks > wire::kMaxTicks && count > 1) {
        count /= 2;
        ticks = std::round(static_cast<double>(count) * wire::kClockHz / hz);
    }
    if (ticks > wire::kMaxTicks)
        ticks = wire::kMaxTicks;
    if (ticks < 1)
        ticks = 1;
    return {channel, static_cast<int>(count), static_cast<int>(ticks)};
}

} // namespace devsim
