// What crosses the wire: opening the device, the settings message, and the two decoders
// (an 8-byte reading packet, or a text line of three integers).
#include "SensorReader2.h"
#include "SerialStream.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace
{

constexpr char kPacketEnd = static_cast<char>(0x80);
constexpr int kPacketLength = 8; // seven payload bytes and the terminator
constexpr int kPacketBufferSize = 16;
constexpr int kLineBufferSize = 32;

// Each byte is a signed 8-bit value widened to 32 bits and a pair joins as lo | (hi << 7).
// Shifting a negative value is undefined before C++20, so the bits are joined unsigned and
// converted back, which gives the same two's complement result.
std::int32_t joinPair(std::int32_t lo, std::int32_t hi)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(lo) |
                                     (static_cast<std::uint32_t>(hi) << 7));
}

std::int32_t joinTicks(std::int32_t low14, std::int32_t high14)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(low14) |
                                     (static_cast<std::uint32_t>(high14) << 14));
}

// A run of bytes with no delimiter leaves failbit after something was extracted: clear it
// so the next attempt goes on from there, and keep every other bit.
bool skipOverlongRun(SerialStream &stream)
{
    if ((stream.fail() || stream.bad()) && stream.gcount() > 0) {
        stream.clear(stream.rdstate() & ~std::ios::failbit);
        return true;
    }
    return false;
}

// One "%d" of sscanf: optional white space, an optional sign and decimal digits. Unlike
// sscanf, a number outside the int range is not converted (sscanf's result is undefined).
bool parseInt(const char *&p, int &out)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    p = end;
    return true;
}

} // namespace

bool SensorReader2::openDevice(SerialStream &stream)
{
    // No path means no port: guessing one would send the settings to whatever it is.
    if (devicePath.empty())
        return failStart(StartFailure::NoDevice);
    stream.open(devicePath.c_str(), kBaudRate);
    if (!stream.good())
        return failStart(StartFailure::CannotOpen, stream.buffer().systemError());
    if (!sendSettings(stream))
        return failStart(StartFailure::SettingsNotSent, stream.buffer().systemError());
    return true;
}

bool SensorReader2::sendSettings(SerialStream &stream)
{
    const char message[3] = {static_cast<char>(0xFF), static_cast<char>(setting1 & 0xFF),
                             static_cast<char>(setting2 & 0xFF)};
    stream.write(message, sizeof message);
    stream.flush();
    return stream.good();
}

bool SensorReader2::readBinary(SerialStream &stream, int &channel, int &count, int &ticks)
{
    char buf[kPacketBufferSize];
    stream.getline(buf, kPacketBufferSize, kPacketEnd);
    if (skipOverlongRun(stream))
        return false;
    if (stream.gcount() != kPacketLength)
        return false;
    std::int32_t b[kPacketLength - 1];
    for (int i = 0; i < kPacketLength - 1; ++i)
        b[i] = static_cast<signed char>(buf[i]);
    channel = b[0];
    count = joinPair(b[1], b[2]);
    ticks = joinTicks(joinPair(b[3], b[4]), joinPair(b[5], b[6]));
    return true;
}

bool SensorReader2::readText(SerialStream &stream, int &channel, int &count, int &ticks)
{
    char buf[kLineBufferSize];
    stream.getline(buf, kLineBufferSize);
    if (skipOverlongRun(stream))
        return false;
    // getline stores nothing when it extracted nothing; the buffer is then unset.
    if (stream.gcount() == 0)
        buf[0] = '\0';
    const char *p = buf;
    return parseInt(p, channel) && parseInt(p, count) && parseInt(p, ticks);
}
