#include "ReadCanceller.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#    include <sys/eventfd.h>
#endif

ReadCanceller::ReadCanceller()
{
#ifdef __linux__
    readFd = writeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
    int fds[2];
    if (pipe(fds) == 0) {
        for (int fd : fds) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        readFd = fds[0];
        writeFd = fds[1];
    }
#endif
}

void ReadCanceller::bindToCurrentThread() {}

ReadCanceller::~ReadCanceller()
{
    if (readFd >= 0)
        ::close(readFd);
    if (writeFd >= 0 && writeFd != readFd)
        ::close(writeFd);
}

void ReadCanceller::cancel()
{
    cancelFlag.store(true, std::memory_order_release);
    if (writeFd < 0)
        return;
        // The descriptor only has to become readable; it is never drained, so a full pipe or a
        // saturated counter (EAGAIN) already means what we want.
#ifdef __linux__
    const std::uint64_t one = 1;
#else
    const char one = 1;
#endif
    ssize_t r;
    do {
        r = ::write(writeFd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}
