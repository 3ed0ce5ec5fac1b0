// What crosses the wire: opening the device, the settings message, and the two decoders
// (a reading packet laid out as Wire.h says, or a text line of three integers).
#include "SensorReader2.h"
#include "SerialStream.h"
#include "Wire.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace
{

constexpr char kPacketEnd = static_cast<char>(wire::kPacketEnd);
constexpr int kPacketBufferSize = 2 * wire::kPacketLength;
constexpr int kLineBufferSize = 32;

// Each byte is a signed 8-bit value widened to 32 bits, and the groups join as
// g0 | (g1 << 7) | (g2 << 14) ...: a byte the device never sends (eighth bit set) still gives
// a defined value. Shifting a negative value is undefined before C++20, so the bits are
// joined unsigned and converted back, which gives the same two's complement result.
std::int32_t joinGroups(const char *group, int groups)
{
    std::uint32_t v = 0;
    for (int g = 0; g < groups; ++g)
        v |= static_cast<std::uint32_t>(static_cast<signed char>(group[g]))
             << (wire::kGroupBits * g);
    return static_cast<std::int32_t>(v);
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
    stream.open(devicePath.c_str(), wire::kBaudRate);
    if (!stream.good())
        return failStart(StartFailure::CannotOpen, stream.buffer().systemError());
    if (!sendSettings(stream))
        return failStart(StartFailure::SettingsNotSent, stream.buffer().systemError());
    return true;
}

bool SensorReader2::sendSettings(SerialStream &stream)
{
    const char message[wire::kSettingsLength] = {static_cast<char>(wire::kSettingsStart),
                                                 static_cast<char>(setting1 & 0xFF),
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
    if (stream.gcount() != wire::kPacketLength)
        return false;
    channel = static_cast<signed char>(buf[0]);
    count = joinGroups(buf + wire::kCountAt, wire::kCountGroups);
    ticks = joinGroups(buf + wire::kTicksAt, wire::kTickGroups);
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
