#include "SerialStream.h"

// The base is built before the member buffer exists, so the buffer is installed afterwards;
// rdbuf() also clears the badbit that a null buffer set.
SerialStream::SerialStream() : std::iostream(nullptr), buf(serial::kStreamBufferSize)
{
    rdbuf(&buf);
}

SerialStream::SerialStream(const char *name, int baudRate) : SerialStream()
{
    open(name, baudRate);
}

SerialStream::~SerialStream()
{
    close();
}

void SerialStream::open(const char *name, int baudRate)
{
    if (!buf.open(name, baudRate))
        setstate(failbit);
}

void SerialStream::close()
{
    if (!buf.close())
        setstate(failbit);
}
