// Stream buffer over a POSIX serial port (termios): the port backend on Linux and macOS.
//
// Owns the port descriptor and its two byte arrays; used by one thread only (the stream's).
// Behaves as the Win32 buffer does: raw 8N1, no flow control, DTR and RTS off, the port
// held exclusively, and reads that return what is waiting, wait for a first byte, and give
// up with end-of-file after the read time-out, on a hang-up, on a read error or on cancel.
//
// How a read waits for its first byte is an object of its own that the build picks
// (PosixReadWait.h): on Linux it waits in read() itself and a cancel wakes it through the
// line (PosixWaitInRead.h); elsewhere it waits in poll() or select() beside the
// canceller's descriptor (PosixWaitBeforeRead.h).
#pragma once

#include "LowLatency.h"
#include "PortWait.h"
#include "PosixReadWait.h"
#include "ReadBatching.h"
#include "SerialBufBase.h"

class PosixSerialBuf final : public SerialBufBase
{
public:
    explicit PosixSerialBuf(int bufferSize);
    ~PosixSerialBuf() override;

    bool is_open() const override { return fd >= 0; }
    PosixSerialBuf *open(const char *name, int baudRate);

protected:
    int sync() override;
    int_type underflow() override;
    bool closePort() override;

private:
    using Clock = portwait::Clock;

    bool configure(int baudRate);
    bool fail(int err);
    // True if the wait found the port ready; else records its error and is false.
    bool ready(portwait::WaitResult waited);

    int fd = -1;
    serial::LatencyChange latencyChange; // what the open changed of the driver's latency
    ReadBatching batching{bufferSize};
    PosixReadWait readWait; // how a read waits for its first byte
};
