/*
 * Requests Winsock 2.2 from a static's initialiser.
 */
#include "WinsockStart.h"

#include <winsock2.h>

bool startWinsock()
{
    // Concurrent first calls wait here; a failure is kept, not retried.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
