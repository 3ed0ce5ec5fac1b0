// The device protocol: the open step's failures, the settings message on a line that takes
// nothing (the contract checks what a started model sends), and the two decoders, their
// tables over an in-memory port and the end of input over a pty.
#include "Channels.h"
#include "DevicePacket.h"
#include "PtyPair.h"
#include "ReadCanceller.h"
#include "SensorReader2.h"
#include "SerialStream.h"
#include "TestAccess.h"
#include "Wire.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

std::string devsimPacket(int channel, int count, int ticks)
{
    return devsim::packetBytes({channel, count, ticks});
}

// The decoders over what a port delivered, from memory: the stream's port buffer is swapped
// for a string buffer, as the fuzz target does. Its input ends (end-of-file) after `input`.
struct MemoryPort {
    explicit MemoryPort(const std::string &input)
        : memory(input, std::ios::in), portBuffer(stream.rdbuf(&memory))
    {
    }
    ~MemoryPort() { stream.rdbuf(portBuffer); }
    MemoryPort(const MemoryPort &) = delete;
    MemoryPort &operator=(const MemoryPort &) = delete;

    std::stringbuf memory;
    SerialStream stream;
    std::streambuf *portBuffer;
};

// Where the line matters: a pty whose device end hangs up.
struct Port {
    PtyPair pty;
    SerialStream stream;
    Port() { stream.open(pty.path().c_str(), wire::kBaudRate); }
};

struct Decoded {
    bool ok;
    int channel, count, ticks;
};

Decoded binary(SerialStream &s)
{
    Decoded d{false, -99, -99, -99};
    d.ok = SensorReader2::readBinary(s, d.channel, d.count, d.ticks);
    return d;
}

Decoded text(SerialStream &s)
{
    Decoded d{false, -99, -99, -99};
    d.ok = SensorReader2::readText(s, d.channel, d.count, d.ticks);
    return d;
}

const std::string kMarker = bytes({1, 2, 0, 3, 0, 0, 0, 0x80}); // channel 1, count 2, ticks 3

} // namespace

TEST(DeviceProtocolTest, OpenFailuresNameTheReason)
{
    SerialStream s1, s2;
    SensorReader2 noPath, missing;
    EXPECT_FALSE(SensorReader2TestAccess::openDevice(noPath, s1));
    EXPECT_EQ(noPath.lastError(), "Device not specified");
    EXPECT_FALSE(s1.is_open());

    missing.setDevice("/dev/kolvar-no-such-port");
    EXPECT_FALSE(SensorReader2TestAccess::openDevice(missing, s2));
    EXPECT_EQ(missing.lastError(), "Failed to open device");
}

// A device that takes nothing: the line's queue towards it is full before the port opens,
// so the settings message cannot go out (it gives up after the write time-out).
TEST(DeviceProtocolTest, SettingsThatCannotBeSentFailTheOpenAndKeepThePortOpen)
{
    PtyPair pty;
    ASSERT_TRUE(pty.jamTowardsDevice());

    SensorReader2 model;
    model.setDevice(pty.path());
    SerialStream s;
    EXPECT_FALSE(SensorReader2TestAccess::openDevice(model, s));
    EXPECT_EQ(model.lastError(), "Failed to send device parameters");
    EXPECT_TRUE(s.is_open()); // closed when the reader's stream goes

    // Closing would try those bytes once more; a cancel (as at deletion) ends that at once.
    ReadCanceller canceller;
    s.buffer().setCanceller(&canceller);
    canceller.cancel();
    const auto t0 = std::chrono::steady_clock::now();
    s.close();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
    EXPECT_FALSE(s.is_open());
}

TEST(DeviceProtocolTest, BinaryPacketsDecodeAndMalformedOnesAreSkipped)
{
    MemoryPort p(bytes({9, 9, 9, 9, 9, 9, 0x80}) + bytes({2, 5, 0, 0x40, 0x1F, 0, 0, 0x80}) +
                 std::string(16, '\x11') + kMarker.substr(1) + std::string(15, '\x22') + "\x80" +
                 kMarker);
    // A short packet (7 bytes with its terminator), then a good one.
    Decoded d = binary(p.stream);
    EXPECT_FALSE(d.ok);
    EXPECT_TRUE(p.stream.good());
    EXPECT_EQ(p.stream.gcount(), 7);
    d = binary(p.stream);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.channel, 2);
    EXPECT_EQ(d.count, 5);
    EXPECT_EQ(d.ticks, 4032);

    // Sixteen bytes without a terminator: 15 are consumed, the stream stays usable.
    d = binary(p.stream);
    EXPECT_FALSE(d.ok);
    EXPECT_TRUE(p.stream.good());
    EXPECT_EQ(p.stream.gcount(), 15);
    d = binary(p.stream); // the 16th byte becomes this packet's channel
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.channel, 0x11);

    // Fifteen bytes and then the terminator: one attempt takes all sixteen.
    d = binary(p.stream);
    EXPECT_FALSE(d.ok);
    EXPECT_TRUE(p.stream.good());
    EXPECT_EQ(p.stream.gcount(), 16);
    d = binary(p.stream);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.channel, 1);
    EXPECT_EQ(d.ticks, 3);
}

TEST(DeviceProtocolTest, BinaryFieldsCoverTheirFullRangesAndSignedBytes)
{
    struct Case {
        std::string packet;
        int channel, count, ticks;
    } cases[] = {
        {devsimPacket(3, 1000, 16000000), 3, 1000, 16000000},
        {devsimPacket(5, wire::kMaxCount, wire::kMaxTicks), 5, 16383, 268435455},
        {devsimPacket(0, 0, 0), 0, 0, 0},
        // Bytes the device never sends still decode to a defined value: each byte is a
        // signed 8-bit number, so 0xFF is -1 and a pair with a -1 high part is -1 | ...
        {bytes({0xFF, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x40, 0x80}), -1, -1, 0x40 << 21},
        {bytes({0x7F, 0x00, 0x7F, 0x00, 0x00, 0x00, 0xC0, 0x80}), 127, 127 << 7,
         static_cast<int>(0xF8000000u)},
    };
    std::string input;
    for (const Case &c : cases)
        input += c.packet;
    MemoryPort p(input);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.channel);
        Decoded d = binary(p.stream);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.channel, c.channel);
        EXPECT_EQ(d.count, c.count);
        EXPECT_EQ(d.ticks, c.ticks);
    }
}

// The simulator's encoders and the model's decoders, both laid out by Wire.h, meet here: every
// reading the device can send comes back as it went, at each group boundary of its fields.
TEST(DeviceProtocolTest, EveryReadingTheSimulatorEncodesDecodesToItselfInBothFormats)
{
    const devsim::Reading cases[] = {
        {0, 1000, 16000000},
        {5, 110, 14545455},
        {1, 0, 0},
        {2, 127, 127},                       // the low groups full
        {3, 128, 128},                       // the first bit of the second group
        {4, wire::kMaxCount, (1 << 14) - 1}, // two tick groups full
        {0, 1, 1 << 14},                     // the first bit of the third
        {1, 2, (1 << 21) - 1},               // three full
        {2, 3, 1 << 21},                     // the first bit of the fourth
        {kNumChannels - 1, wire::kMaxCount, wire::kMaxTicks},
    };
    std::string packets, lines;
    for (const devsim::Reading &r : cases) {
        const std::string packet = devsim::packetBytes(r);
        ASSERT_EQ(packet.size(), static_cast<size_t>(wire::kPacketLength));
        for (size_t i = 0; i + 1 < packet.size(); ++i)
            EXPECT_EQ(packet[i] & 0x80, 0) << "byte " << i << " would look like the terminator";
        EXPECT_EQ(static_cast<unsigned char>(packet.back()), wire::kPacketEnd);
        packets += packet;
        lines += devsim::encodeLine(r);
    }
    MemoryPort binaryPort(packets), textPort(lines);
    for (const devsim::Reading &r : cases) {
        SCOPED_TRACE(std::to_string(r.channel) + " " + std::to_string(r.count) + " " +
                     std::to_string(r.ticks));
        for (const Decoded &d : {binary(binaryPort.stream), text(textPort.stream)}) {
            EXPECT_TRUE(d.ok);
            EXPECT_EQ(d.channel, r.channel);
            EXPECT_EQ(d.count, r.count);
            EXPECT_EQ(d.ticks, r.ticks);
        }
    }
}

// A hang-up discards what the port has not read yet, so the device hangs up only once the
// `sent` bytes have reached the port's queue (before the decoder runs) and it has taken them.
void hangUpSoon(Port &p, std::thread &t, size_t sent)
{
    ASSERT_TRUE(p.pty.waitQueued(sent, 10000));
    t = std::thread([&p] {
        p.pty.waitDrained(10000);
        p.pty.hangUp();
    });
}

TEST(DeviceProtocolTest, BinaryAtEndOfInput)
{
    std::thread device;
    { // eight bytes and no terminator, then the line ends: decoded like a packet
        Port p;
        p.pty.send(bytes({4, 1, 0, 2, 0, 0, 0, 7}));
        hangUpSoon(p, device, 8);
        Decoded d = binary(p.stream);
        device.join();
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.channel, 4);
        EXPECT_TRUE(p.stream.eof());
        EXPECT_FALSE(p.stream.fail());
    }
    { // part of a packet: fails with eofbit only
        Port p;
        p.pty.send(bytes({4, 1, 0, 2, 0}));
        hangUpSoon(p, device, 5);
        EXPECT_FALSE(binary(p.stream).ok);
        device.join();
        EXPECT_TRUE(p.stream.eof());
        EXPECT_FALSE(p.stream.fail());
    }
    { // nothing at all: the error bits stay for the reader loop to see
        Port p;
        p.pty.hangUp();
        EXPECT_FALSE(binary(p.stream).ok);
        EXPECT_TRUE(p.stream.eof());
        EXPECT_TRUE(p.stream.fail());
    }
}

TEST(DeviceProtocolTest, TextLines)
{
    struct Case {
        std::string line;
        bool ok;
        int channel, count, ticks; // -99: not written
    } cases[] = {
        {"3 1000 16000000\n", true, 3, 1000, 16000000},
        {"3 1000\n", false, 3, 1000, -99}, // fields before the failure are written
        {"\n", false, -99, -99, -99},
        {"  -2\t+7   9 trailing words\n", true, -2, 7, 9},
        {"5 6 7\r\n", true, 5, 6, 7},
        {"x 1 2\n", false, -99, -99, -99},
        // Beyond the int range sscanf's result would be undefined: not a reading.
        {"1 2 99999999999\n", false, 1, 2, -99},
    };
    std::string input;
    for (const Case &c : cases)
        input += c.line;
    MemoryPort p(input);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Decoded d = text(p.stream);
        EXPECT_EQ(d.ok, c.ok);
        EXPECT_EQ(d.channel, c.channel);
        EXPECT_EQ(d.count, c.count);
        EXPECT_EQ(d.ticks, c.ticks);
        EXPECT_TRUE(p.stream.good());
    }
}

TEST(DeviceProtocolTest, TextLongLineFailsAndItsRemainderIsTheNextAttempt)
{
    MemoryPort p(std::string(31, 'a') + "4 5 6\n1 1 1\n");
    EXPECT_FALSE(text(p.stream).ok);
    EXPECT_TRUE(p.stream.good());
    EXPECT_EQ(p.stream.gcount(), 31);
    Decoded d = text(p.stream);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.channel, 4);
    EXPECT_TRUE(text(p.stream).ok);
}
