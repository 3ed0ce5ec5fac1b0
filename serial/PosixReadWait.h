// Picks how a POSIX port read waits for its first byte (KOLVAR_READ_WAIT): the one place
// that knows there are two ways, waiting in read() itself (PosixWaitInRead) or before it, in
// poll() or select() (PosixWaitBeforeRead). The port buffer holds one and asks it, for a read:
//
//   setVminVtime(tio, readTimeoutMs)     at open: the line's VMIN and VTIME
//   prepare(fd, canceller, readTimeoutMs) before a read's first attempt
//   waitForInput(fd, canceller, deadline) before an attempt that is not to read at once
//   afterEmptyRead(fd, canceller, n, err, deadline)
//                                        after an attempt that got nothing (n <= 0, errno
//                                        err other than EINTR): read again, or end
//   beforeWrite(fd), release(fd)         before a write, and before the port closes
//
// Each returns a portwait::WaitResult where it can end the read. What a cancel does differs, and
// each way's header says it.
#pragma once

#ifdef KOLVAR_READ_WAIT_BLOCK
#    include "PosixWaitInRead.h"
using PosixReadWait = PosixWaitInRead;
#else
#    include "PosixWaitBeforeRead.h"
using PosixReadWait = PosixWaitBeforeRead;
#endif
