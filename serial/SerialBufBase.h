// What the two port buffers share: the two byte arrays, the borrowed canceller, the read
// time-out, the last failed system call's error code, the put-area overflow and the shape of
// close().
//
// Each platform's buffer adds open(), sync(), underflow() and the closing of its port, and
// calls close() from its own destructor (the base's destructor cannot reach the port).
// Used by one thread only (the stream's).
#pragma once

#include <memory>
#include <streambuf>

class ReadCanceller;

class SerialBufBase : public std::streambuf
{
public:
    SerialBufBase(const SerialBufBase &) = delete;
    SerialBufBase &operator=(const SerialBufBase &) = delete;

    virtual bool is_open() const = 0;
    // Sends what is pending, closes the port and forgets what was read. False if the port
    // was not open, or the flush or the close failed; the port is closed either way.
    bool close();

    // Borrowed; must outlive every read made while it is set, and the close after them (a
    // blocking read's port is given back to it then). Null: reads cannot be cancelled.
    void setCanceller(ReadCanceller *c) { canceller = c; }
    // The time a read waits for its first byte, from the next read on.
    void setReadTimeoutMs(int ms) { readTimeoutMs = ms; }

    // Why the last system call failed (a failed open or settings write, say): errno on
    // POSIX, GetLastError() on Windows; 0 if none has failed yet.
    unsigned long systemError() const { return systemErrorCode; }

protected:
    SerialBufBase(int bufferSize, int readTimeoutMs);
    ~SerialBufBase() override;

    // Sends the put area (sync()) to make room, then takes ch.
    int_type overflow(int_type ch) override;
    // The platform's own close of an open port; keeps its error in systemErrorCode on failure.
    virtual bool closePort() = 0;

    const int bufferSize;
    const std::unique_ptr<char[]> readBuffer;
    const std::unique_ptr<char[]> writeBuffer;
    ReadCanceller *canceller = nullptr;
    int readTimeoutMs;
    unsigned long systemErrorCode = 0; // what systemError() returns
};
