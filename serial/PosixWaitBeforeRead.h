// Reads that wait in poll() or select() beside the canceller's descriptor, then read what
// is waiting (KOLVAR_READ_WAIT=poll or select): the port stays non-blocking throughout, so
// writes need nothing and the way keeps no state. A cancel makes the canceller's descriptor
// readable, which ends the wait.
#pragma once

#include "PortWait.h"

#include <cerrno>
#include <sys/types.h>
#include <termios.h>

class PosixWaitBeforeRead
{
public:
    // With VMIN 0 a non-blocking read of an empty line returns 0, which would look like end
    // of file; with 1 it fails with EAGAIN, and 0 then means a hang-up.
    void setVminVtime(termios &tio, int) const
    {
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
    }
    portwait::WaitResult prepare(int, const ReadCanceller *, int) const { return portwait::kReady; }
    // A hang-up or error with nothing left to read ends the stream too.
    portwait::WaitResult waitForInput(int fd, const ReadCanceller *canceller,
                                      portwait::Clock::time_point deadline) const
    {
        return portwait::waitUntilReady(fd, portwait::Want::Input, canceller, deadline);
    }
    // 0 bytes (end of file) or an error other than "nothing yet" (EIO after a hang-up, for
    // one) ends the stream at once, not after the time-out.
    portwait::WaitResult afterEmptyRead(int, const ReadCanceller *, ssize_t n, int err,
                                        portwait::Clock::time_point) const
    {
        if (n == 0 || err != EAGAIN)
            return portwait::notReady(n == 0 ? 0 : err);
        return portwait::kReady;
    }
    void beforeWrite(int) const {}
    void release(int) const {}
};
