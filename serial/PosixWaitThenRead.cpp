// Reads that wait in poll() or select() beside the canceller's descriptor, then read what
// is waiting (KOLVAR_READ_WAIT=poll or select): the port stays non-blocking throughout.
#include "PosixSerialBuf.h"

#include <cerrno>

// With VMIN 0 a non-blocking read of an empty line returns 0, which would look like end
// of file; with 1 it fails with EAGAIN, and 0 then means a hang-up.
void PosixSerialBuf::setReadLine(termios &tio)
{
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
}

bool PosixSerialBuf::prepareRead()
{
    return true;
}

// A hang-up or error with nothing left to read ends the stream too.
bool PosixSerialBuf::waitForInput(Clock::time_point deadline)
{
    return waitUntilReady(portwait::Want::Input, deadline);
}

// 0 bytes (end of file) or an error other than "nothing yet" (EIO after a hang-up, for
// one) ends the stream at once, not after the time-out.
bool PosixSerialBuf::readAgain(ssize_t n, int err, Clock::time_point)
{
    if (n == 0 || err != EAGAIN)
        return fail(n == 0 ? 0 : err);
    return true;
}

void PosixSerialBuf::prepareWrite() {}

void PosixSerialBuf::endReads() {}
