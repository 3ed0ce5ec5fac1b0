// Stream buffer over a POSIX serial port (termios): the port backend on Linux and macOS.
//
// Owns the port descriptor and its two byte arrays; used by one thread only (the stream's).
// Behaves as the Win32 buffer does: raw 8N1, no flow control, DTR and RTS off, the port
// held exclusively, and reads that return what is waiting, wait for a first byte, and give
// up with end-of-file after the read time-out, on a hang-up, on a read error or on cancel.
// On Linux a read waits in read() itself (VMIN 0, VTIME at most 1 s, the time-out counted
// across reads) and a cancel wakes it through the line; elsewhere it waits in poll().
#pragma once

#include "SerialBufBase.h"

#include <chrono>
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
    bool configure(int baudRate);
    short waitFor(short events, int timeoutMs);
    bool fail(int err);
    bool holdOff();
    bool holdLine();
    void noteRead(long n);
    short noEvents(int err);

    int fd = -1;
    // Where reads block in read() (Linux): the port is blocking now, through this canceller,
    // with this VTIME on the line. Declared on every system, so the layout never differs.
    bool blocking = false;
    ReadCanceller *heldBy = nullptr;
    cc_t lineVtime = 0;
    bool lastReadLarge = true; // the last read took half a buffer or more: more may wait
    std::chrono::steady_clock::time_point lastReadAt{};
    std::chrono::steady_clock::time_point rateStart{}; // start of the current rate period
    long rateBytes = 0;                                // bytes read in the current period
    double bytesPerMs = 0.0;                           // rate over the last full period
};
