#include "PortWait.h"

#include "ReadCanceller.h"

#include <cerrno>

namespace portwait
{

int remainingMs(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Step waitUntilReady(int fd, Want want, const ReadCanceller *canceller, Clock::time_point deadline)
{
    const int cancelFd = canceller ? canceller->pollFd() : -1;
    for (;;) {
        if (canceller && canceller->cancelled())
            return endWith(ECANCELED);
        switch (waitOnce(fd, want, cancelFd, remainingMs(deadline))) {
        case Woke::Ready:
            return kGoOn;
        case Woke::HungUp:
            return endWith(0);
        case Woke::TimedOut:
            return endWith(ETIMEDOUT);
        case Woke::Cancelled:
            return endWith(ECANCELED);
        case Woke::Failed:
            return endWith(errno);
        case Woke::Interrupted:
            break;
        }
    }
}

Step sleepUntil(const ReadCanceller *canceller, Clock::time_point end)
{
    const int cancelFd = canceller ? canceller->pollFd() : -1;
    int left;
    while ((left = remainingMs(end)) > 0 || Clock::now() < end) {
        if (canceller && canceller->cancelled())
            return endWith(ECANCELED);
        if (waitOnce(-1, Want::Input, cancelFd, left > 0 ? left : 1) == Woke::Cancelled)
            return endWith(ECANCELED);
    }
    return kGoOn;
}

} // namespace portwait
