// The Win32 call with which the port buffer reads, as a table of functions: the real call,
// unless a test puts in its own (a driver that returns early with nothing, say). Tests
// change it only while no port is being read.
#pragma once

#include <windows.h>

struct Win32PortCalls {
    BOOL(WINAPI *readFile)(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED ov);

    // The real calls.
    static Win32PortCalls system();
};

// What Win32SerialBuf calls; starts as Win32PortCalls::system().
extern Win32PortCalls portCalls;
