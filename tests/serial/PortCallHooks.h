// The system calls with which the POSIX port buffer sets up the line, as a table a test can
// change: compiled into the buffer only with KOLVAR_PORT_CALL_HOOKS (the port-call test's
// own copy of the port layer). Each starts as the real call.
#pragma once

#include <termios.h>

namespace portcalls
{

extern int (*tcgetattr)(int fd, termios *tio);
extern int (*tcsetattr)(int fd, int when, const termios *tio);
extern int (*cfsetispeed)(termios *tio, speed_t speed);
extern int (*cfsetospeed)(termios *tio, speed_t speed);
extern int (*ioctl)(int fd, unsigned long request, void *arg);

// Puts every call back to the real one.
void reset();

} // namespace portcalls
