// The Win32 calls with which the port buffer reads and the canceller takes the reader's
// thread, as a table of functions: the real calls, unless a test puts in its own (a driver
// that returns early with nothing, a system that has no handle to give, say). Tests change it
// only while no port is being read and no reader is starting.
#pragma once

#include <windows.h>

struct Win32PortCalls {
    BOOL(WINAPI *readFile)(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED ov);
    BOOL(WINAPI *duplicateHandle)
    (HANDLE fromProcess, HANDLE handle, HANDLE toProcess, LPHANDLE copy, DWORD access, BOOL inherit,
     DWORD options);

    // The real calls.
    static Win32PortCalls system();
};

// What Win32SerialBuf and the canceller call; starts as Win32PortCalls::system().
extern Win32PortCalls portCalls;
