#include "Win32SerialBuf.h"

#include "ReadCanceller.h"
#include "SerialConfig.h"
#include "Win32PortCalls.h"
#include "Win32PortName.h"

#include <chrono>
#include <cstring>
#include <string>
#include <windows.h>

namespace
{

// COM10 and above open only through the device namespace; "\\.\COM1" works as well, so
// every bare "COMn" gets the prefix. Other names are used as given.
std::string portPath(const char *name)
{
    const std::string n(name);
    return serial::isComPortName(n, false) ? serial::kDeviceNamespace + n : n;
}

} // namespace

Win32SerialBuf::Win32SerialBuf(int size) : SerialBufBase(size, serial::kReadTimeoutMs) {}

Win32SerialBuf::~Win32SerialBuf()
{
    close();
}

// Return what is waiting at once, else wait for the first byte, for at most readMs.
bool Win32SerialBuf::setPortTimeouts(DWORD readMs)
{
    COMMTIMEOUTS timeouts = {};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = readMs;
    // Without a limit a port that takes nothing would block the write, and with it Pd.
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(serial::kWriteTimeoutMs);
    if (!SetCommTimeouts(handle, &timeouts)) {
        systemErrorCode = GetLastError();
        return false;
    }
    portReadTimeoutMs = readMs;
    return true;
}

Win32SerialBuf *Win32SerialBuf::open(const char *name, int baudRate)
{
    if (is_open())
        return nullptr;
    HANDLE h = CreateFileA(portPath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        systemErrorCode = GetLastError();
        return nullptr;
    }
    handle = h;

    if (!setPortTimeouts(static_cast<DWORD>(readTimeoutMs))) {
        close();
        return nullptr;
    }

    // All-zero first: no parity check, no flow control of either kind, DTR and RTS off.
    DCB dcb = {};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = static_cast<DWORD>(baudRate);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    // SetCommState refuses equal XON and XOFF characters (drivers that check would fail every
    // open), so they get the standard DC1 and DC3; with fOutX and fInX off they do nothing.
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    if (!SetCommState(h, &dcb)) {
        systemErrorCode = GetLastError();
        close();
        return nullptr;
    }
    return this;
}

bool Win32SerialBuf::closePort()
{
    const bool closed = CloseHandle(handle) != 0;
    if (!closed)
        systemErrorCode = GetLastError();
    handle = nullptr;
    return closed;
}

int Win32SerialBuf::sync()
{
    char *begin = pbase();
    const DWORD pending = static_cast<DWORD>(pptr() - begin);
    DWORD written = 0;
    // One write, even of zero bytes: a port that has gone away fails here too. A write that
    // runs into the write time-out returns success, having taken only part.
    const bool ok = WriteFile(handle, begin, pending, &written, nullptr) != 0;
    if (ok && written == pending) {
        setp(begin, epptr());
        return 0;
    }
    systemErrorCode = ok ? ERROR_TIMEOUT : GetLastError();
    // Keep only what was not sent, so a later flush (or the close) sends no byte twice.
    const DWORD unsent = pending - (written < pending ? written : pending);
    std::memmove(begin, begin + (pending - unsent), unsent);
    setp(begin, epptr());
    pbump(static_cast<int>(unsent));
    return -1;
}

Win32SerialBuf::int_type Win32SerialBuf::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(readTimeoutMs);
    for (;;) {
        // A cancel that came before the read started cannot interrupt it; look first.
        if (canceller && canceller->cancelled())
            return traits_type::eof();
        // Each read waits only for what is left of the silence; the port's time-out changes
        // only after an early empty read and back after the next byte, so a healthy driver
        // costs no extra call.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const DWORD wanted = static_cast<DWORD>(left.count() > 1 ? left.count() : 1);
        const DWORD set = portReadTimeoutMs;
        if ((wanted > set ? wanted - set : set - wanted) >
            static_cast<DWORD>(serial::kReadDeadlineSlackMs))
            setPortTimeouts(wanted); // on failure the read below reports the port's error
        DWORD got = 0;
        if (!portCalls.readFile(handle, readBuffer.get(), static_cast<DWORD>(bufferSize), &got,
                                nullptr)) {
            systemErrorCode = GetLastError(); // ERROR_OPERATION_ABORTED after CancelSynchronousIo
            return traits_type::eof();
        }
        if (got > 0) {
            setg(readBuffer.get(), readBuffer.get(), readBuffer.get() + got);
            return traits_type::to_int_type(*gptr());
        }
        // 0 bytes is the read time-out, unless the driver gave up early (not every driver
        // honours each part of the time-outs): only readTimeoutMs without a byte ends the
        // stream. The pause keeps a driver that returns at once from spinning the thread.
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (rest.count() <= serial::kReadDeadlineSlackMs) {
            systemErrorCode = ERROR_TIMEOUT;
            return traits_type::eof();
        }
        Sleep(1);
    }
}
