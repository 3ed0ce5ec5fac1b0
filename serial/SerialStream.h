// A bidirectional byte stream over a serial port, shaped like std::fstream over its filebuf:
// open and close forward to the buffer and report failure as failbit.
//
// Owns its port buffer, which owns the port. Used by one thread only.
#pragma once

#include "SerialBuf.h"
#include "SerialConfig.h"

#include <istream>

class SerialStream : public std::iostream
{
public:
    SerialStream();
    SerialStream(const char *name, int baudRate);
    ~SerialStream() override;

    void open(const char *name, int baudRate);
    void close();
    bool is_open() const { return buf.is_open(); }
    SerialBuf &buffer() { return buf; }

private:
    SerialBuf buf;
};
