#include "PosixPortCalls.h"

#include <sys/file.h>
#include <sys/ioctl.h>

namespace
{

// ioctl() is variadic, and its request's type differs between C libraries.
int systemIoctl(int fd, unsigned long request, void *arg)
{
    return ::ioctl(fd, request, arg);
}

// Constant: set before any code runs, so no constructor can see the table unset.
constexpr PosixPortCalls kSystemCalls = {::flock,       ::tcgetattr,   ::tcsetattr,
                                         ::cfsetispeed, ::cfsetospeed, systemIoctl};

} // namespace

PosixPortCalls PosixPortCalls::system()
{
    return kSystemCalls;
}

PosixPortCalls portCalls = kSystemCalls;
