// The wire between the sensor and the computer: the line, the device's clock, the reading
// packet's layout and the settings message. The model's decoders, the serial layer's batching
// and the device simulator all take these from here, so a new line speed or packet length is
// one edit. The channel count is Channels.h's; the text line ("channel count ticks\n") has no
// fixed layout to keep.
#pragma once

namespace wire
{

// The line: 57600 baud, 8N1 (a start bit, eight data bits, a stop bit: ten bits a byte).
constexpr int kBaudRate = 57600;
constexpr int kBitsPerByte = 10;
constexpr double kBytesPerMs = kBaudRate / kBitsPerByte / 1000.0; // 5.76

// The device measures on its 16 MHz clock; one tick in milliseconds.
constexpr double kClockHz = 16000000.0;
constexpr double kTickMs = 1000.0 / kClockHz; // 0.0000625

// A reading packet: the channel byte, the count in two 7-bit groups and the ticks in four,
// each low group first, then the terminator, the only byte with the eighth bit set.
constexpr int kGroupBits = 7;
constexpr int kCountAt = 1;
constexpr int kCountGroups = 2;
constexpr int kTicksAt = kCountAt + kCountGroups;
constexpr int kTickGroups = 4;
constexpr int kPacketLength = kTicksAt + kTickGroups + 1; // 8
constexpr unsigned char kPacketEnd = 0x80;
constexpr int kMaxCount = (1 << (kGroupBits * kCountGroups)) - 1; // 16383
constexpr int kMaxTicks = (1 << (kGroupBits * kTickGroups)) - 1;  // 268435455

// The most packets the line carries in a second: 720, six channels 120 times each.
constexpr int kPacketsPerSecond = kBaudRate / kBitsPerByte / kPacketLength;

// The settings message the computer sends once after the open: this byte, then setting1 and
// setting2 (their low eight bits).
constexpr unsigned char kSettingsStart = 0xFF;
constexpr int kSettingsLength = 3;

} // namespace wire
