// Reads that wait in read() itself: the Linux way (KOLVAR_READ_WAIT=block).
//
// Linux's tty layer wakes a read() blocked on a line when another thread rewrites the line's
// settings, so the reader blocks in read() (one system call per reading) and a cancel goes
// through the line (ReadCanceller::blockReadsUntilCancel): it makes the port non-blocking
// again, and the woken read fails with EAGAIN. The line has VMIN 0 and a VTIME of at most a
// second; the read time-out is counted across the reads that VTIME ends. Elsewhere that
// wake-up is not proven, and reads wait in poll() or select() instead (PosixWaitBeforeRead.h).
#pragma once

#include "PortWait.h"

#include <sys/types.h>
#include <termios.h>

class PosixWaitInRead
{
public:
    // A blocking read returns as soon as a byte is there, or with 0 after VTIME.
    void setVminVtime(termios &tio, int readTimeoutMs);
    // Makes the port blocking for reads, with the VTIME the read time-out asks for; through
    // the canceller if there is one, so that a cancel can undo it.
    portwait::WaitResult prepare(int fd, ReadCanceller *canceller, int readTimeoutMs);
    // The read itself waits: it returns with whatever is waiting as soon as there is a
    // byte, with 0 after VTIME, or at once on a hang-up or a cancel.
    portwait::WaitResult waitForInput(int, const ReadCanceller *, portwait::Clock::time_point) const
    {
        return portwait::kReady;
    }
    portwait::WaitResult afterEmptyRead(int fd, const ReadCanceller *canceller, ssize_t n, int err,
                                        portwait::Clock::time_point deadline) const;
    // Writes never block: a device that stops reading must fail the write in time. The
    // next read makes the port blocking again.
    void beforeWrite(int fd);
    void release(int fd);

private:
    bool blocking = false; // the port is blocking now
    // The canceller that made it blocking and will undo that on a cancel; null if none did.
    ReadCanceller *blockingCanceller = nullptr;
    cc_t lineVtime = 0; // the VTIME on the line now
};
