// Stream buffer over a POSIX serial port (termios): the port backend on Linux and macOS.
//
// Owns the port descriptor and its two byte arrays; used by one thread only (the stream's).
// Behaves as the Win32 buffer does: raw 8N1, no flow control, DTR and RTS off, the port
// held exclusively, and reads that return what is waiting, wait for a first byte, and give
// up with end-of-file after the read time-out, on a hang-up, on a read error or on cancel.
//
// How a read waits for its first byte is a file the build picks (KOLVAR_READ_WAIT): on
// Linux it waits in read() itself (VMIN 0, VTIME at most 1 s, the time-out counted across
// reads) and a cancel wakes it through the line (PosixBlockingRead.cpp); elsewhere it waits
// in poll() or select() beside the canceller's descriptor (PosixWaitThenRead.cpp).
#pragma once

#include "LowLatency.h"
#include "PortWait.h"
#include "ReadBatching.h"
#include "SerialBufBase.h"

#include <chrono>
#include <sys/types.h>
#include <termios.h>

class PosixSerialBuf final : public SerialBufBase
{
public:
    explicit PosixSerialBuf(int bufferSize);
    ~PosixSerialBuf() override;

    bool is_open() const override { return fd >= 0; }
    PosixSerialBuf *open(const char *name, int baudRate);

    // errno of the last failed system call (systemError() under its POSIX name and type).
    int lastErrno() const { return static_cast<int>(lastError); }

protected:
    int sync() override;
    int_type underflow() override;
    bool closePort() override;

private:
    using Clock = std::chrono::steady_clock;

    bool configure(int baudRate);
    bool fail(int err);
    bool waitUntilReady(portwait::Want want, Clock::time_point deadline);
    bool sleepUntil(Clock::time_point end);

    // The way a read waits, one file per way; false ends the read (the reason in lastError).
    // At open: the line's VMIN and VTIME.
    void setReadLine(termios &tio);
    // Before a read's first attempt.
    bool prepareRead();
    // Before an attempt, unless one may read at once.
    bool waitForInput(Clock::time_point deadline);
    // After an attempt that got nothing (n <= 0, errno err other than EINTR): try again?
    bool readAgain(ssize_t n, int err, Clock::time_point deadline);
    // Before a write, and before the port closes.
    void prepareWrite();
    void endReads();

    int fd = -1;
    serial::LatencyHold latency; // what the open changed of the driver's latency
    ReadBatching batching{bufferSize};
    // The blocking way's state (the other way leaves it as it is): the port is blocking now,
    // through this canceller, with this VTIME on the line.
    bool blocking = false;
    ReadCanceller *heldBy = nullptr;
    cc_t lineVtime = 0;
};
