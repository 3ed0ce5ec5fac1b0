/*
 * Turns single waits into waits that last until a fixed deadline: both loops work out the time
 * left afresh on each pass and look for a cancel before waiting again.
 */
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

WaitResult waitUntilReady(int fd, Want want, const ReadCanceller *canceller,
                          Clock::time_point deadline)
{
    const int cancelFd = canceller ? canceller->pollFd() : -1;
    for (;;) {
        // Tested first, so a cancel wins over a port that is ready or a deadline that has passed.
        if (canceller && canceller->cancelled())
            return notReady(ECANCELED);
        switch (waitOnce(fd, want, cancelFd, remainingMs(deadline))) {
        case Woke::Ready:
            return kReady;
        case Woke::HungUp:
            return notReady(0);
        case Woke::TimedOut:
            return notReady(ETIMEDOUT);
        case Woke::Cancelled:
            return notReady(ECANCELED);
        case Woke::Failed:
            return notReady(errno);
        case Woke::Interrupted:
            // Leaves only the switch; the loop then waits for what remains, so signals don't
            // extend the deadline.
            break;
        }
    }
}

WaitResult sleepUntil(const ReadCanceller *canceller, Clock::time_point end)
{
    const int cancelFd = canceller ? canceller->pollFd() : -1;
    int left;
    while ((left = remainingMs(end)) > 0 || Clock::now() < end) {
        if (canceller && canceller->cancelled())
            return notReady(ECANCELED);
        // With 0.4 ms left, remainingMs() truncates to 0; waiting 1 ms instead avoids spinning
        // until `end`.
        if (waitOnce(-1, Want::Input, cancelFd, left > 0 ? left : 1) == Woke::Cancelled)
            return notReady(ECANCELED);
    }
    return kReady;
}

} // namespace portwait
