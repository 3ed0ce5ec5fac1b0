// libFuzzer target for the two reading decoders. The input stands in for what the port
// delivers; it is fed through an in-memory buffer installed in a SerialStream, then read
// the way the reader thread does: binary attempts, then text attempts, until the stream
// reports an error.
#include "SensorReader2.h"
#include "SerialStream.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace
{

using Decoder = bool (*)(SerialStream &, int &, int &, int &);

void drain(const std::string &input, Decoder decode, std::streamsize packetSize)
{
    std::stringbuf memory(input, std::ios::in);
    SerialStream stream;
    std::streambuf *port = stream.rdbuf(&memory);
    // Each attempt consumes at least one byte or sets an error bit, so this ends.
    while (stream.good()) {
        int channel = 0, count = 0, ticks = 0;
        const bool ok = decode(stream, channel, count, ticks);
        if (ok && packetSize > 0 && stream.gcount() != packetSize)
            std::abort(); // a packet is always exactly eight bytes with its terminator
        if (!ok && !stream.good() && stream.gcount() > 0 && stream.fail())
            std::abort(); // a partial run never leaves failbit for the reader to trip on
    }
    stream.rdbuf(port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    drain(input, &SensorReader2::readBinary, 8);
    drain(input, &SensorReader2::readText, 0);
    return 0;
}
