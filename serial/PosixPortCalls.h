// The system calls with which the POSIX port buffer takes the port and sets up the line, as a table
// of functions: the real calls, unless a test puts in its own to make one fail (which a healthy
// port never does). Tests change it only while no port is being opened.
#pragma once

#include <termios.h>

struct PosixPortCalls {
    int (*flock)(int fd, int operation);
    int (*tcgetattr)(int fd, termios *tio);
    int (*tcsetattr)(int fd, int when, const termios *tio);
    int (*cfsetispeed)(termios *tio, speed_t speed);
    int (*cfsetospeed)(termios *tio, speed_t speed);
    int (*ioctl)(int fd, unsigned long request, void *arg);

    // The real calls.
    static PosixPortCalls system();
};

// What PosixSerialBuf calls; starts as PosixPortCalls::system().
extern PosixPortCalls portCalls;
