// Stream buffer over a Win32 communications port: the port backend on Windows.
//
// Owns the port handle and its two byte arrays; used by one thread only (the stream's).
#pragma once

#include "SerialConfig.h"

#include <memory>
#include <streambuf>

class ReadCanceller;

class Win32SerialBuf : public std::streambuf
{
public:
    explicit Win32SerialBuf(int bufferSize);
    ~Win32SerialBuf() override;
    Win32SerialBuf(const Win32SerialBuf &) = delete;
    Win32SerialBuf &operator=(const Win32SerialBuf &) = delete;

    bool is_open() const { return handle != nullptr; }
    Win32SerialBuf *open(const char *name, int baudRate);
    bool close();

    // Borrowed; must outlive every read made while it is set. Null: reads cannot be cancelled.
    void setCanceller(ReadCanceller *c) { canceller = c; }
    // Before open(): the read time-out constant (kReadTimeoutMs unless changed).
    void setReadTimeoutMs(int ms) { readTimeoutMs = ms; }
    // Tests only: the constant that buffers made from now on start with. Code that makes its
    // own stream (the model's reader) can then be tested where a pending read cannot be
    // cancelled (Wine) without waiting a minute per read; the library never calls it.
    static void setDefaultReadTimeoutMs(int ms);
    // The port's HANDLE while open, for diagnostics and tests; null while closed.
    void *nativeHandle() const { return handle; }
    // GetLastError() of the last failed call, for debugging.
    unsigned long lastErrno() const { return lastError; }

protected:
    int sync() override;
    int_type underflow() override;
    int_type overflow(int_type ch) override;

private:
    void *handle = nullptr; // HANDLE; null while closed
    int bufferSize;
    std::unique_ptr<char[]> readBuffer;
    std::unique_ptr<char[]> writeBuffer;
    ReadCanceller *canceller = nullptr;
    int readTimeoutMs;
    unsigned long lastError = 0;
};
