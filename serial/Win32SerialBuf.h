// Stream buffer over a Win32 communications port: the port backend on Windows.
//
// Owns the port handle and its two byte arrays; used by one thread only (the stream's).
#pragma once

#include "SerialBufBase.h"

class Win32SerialBuf final : public SerialBufBase
{
public:
    explicit Win32SerialBuf(int bufferSize);
    ~Win32SerialBuf() override;

    bool is_open() const override { return handle != nullptr; }
    Win32SerialBuf *open(const char *name, int baudRate);

    // The port's HANDLE while open, for diagnostics and tests; null while closed.
    void *nativeHandle() const { return handle; }

protected:
    int sync() override;
    int_type underflow() override;
    bool closePort() override;

private:
    bool setPortTimeouts(unsigned long readMs);

    void *handle = nullptr;              // HANDLE; null while closed
    unsigned long portReadTimeoutMs = 0; // the read time-out the open port has now
};
