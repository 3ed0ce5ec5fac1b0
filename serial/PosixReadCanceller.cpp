#include "ReadCanceller.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#    include <sys/eventfd.h>
#endif

struct ReadCanceller::SystemState {
    int readFd = -1;  // written by the constructor only
    int writeFd = -1; // the same descriptor as readFd where an eventfd is used
    // Orders blockReadsUntilCancel() and releasePort() against cancel().
    std::mutex portMutex;
    int portFd = -1; // under portMutex: the port made blocking until a cancel
};

ReadCanceller::ReadCanceller() : state(new SystemState)
{
#ifdef __linux__
    state->readFd = state->writeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
    int fds[2];
    if (pipe(fds) == 0) {
        for (int fd : fds) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        state->readFd = fds[0];
        state->writeFd = fds[1];
    }
#endif
}

bool ReadCanceller::bindToCurrentThread()
{
    return true;
}

ReadCanceller::~ReadCanceller()
{
    if (state->readFd >= 0)
        ::close(state->readFd);
    if (state->writeFd >= 0 && state->writeFd != state->readFd)
        ::close(state->writeFd);
}

int ReadCanceller::pollFd() const
{
    return state->readFd;
}

bool ReadCanceller::blockReadsUntilCancel(int fd)
{
    std::lock_guard<std::mutex> lock(state->portMutex);
    if (cancelled())
        return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return false;
    state->portFd = fd;
    return true;
}

void ReadCanceller::releasePort(int fd)
{
    std::lock_guard<std::mutex> lock(state->portMutex);
    if (state->portFd == fd)
        state->portFd = -1;
}

void ReadCanceller::cancel()
{
    {
        // Under the lock, so the reader can neither close the port nor clear the flag again
        // in between. The flag first: a reader that holds the port after this sees it.
        std::lock_guard<std::mutex> lock(state->portMutex);
        cancelFlag.store(true, std::memory_order_release);
        const int portFd = state->portFd;
        if (portFd >= 0) {
            const int flags = fcntl(portFd, F_GETFL);
            if (flags >= 0)
                fcntl(portFd, F_SETFL, flags | O_NONBLOCK);
            // Setting the line's settings (even the same ones) wakes whoever waits in read()
            // on it; the woken read sees O_NONBLOCK and returns EAGAIN. Should a driver not
            // wake it, the read still ends after its VTIME.
            termios tio;
            if (tcgetattr(portFd, &tio) == 0)
                tcsetattr(portFd, TCSANOW, &tio);
        }
    }
    const int writeFd = state->writeFd;
    if (writeFd < 0)
        return;
    // The descriptor only has to become readable; it is never drained, so a full pipe or a
    // saturated counter (EAGAIN) already means what we want. An eventfd takes exactly eight
    // bytes; a pipe takes them as well.
    const std::uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(writeFd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}
