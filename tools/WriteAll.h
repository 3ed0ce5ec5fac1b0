// Writing a whole buffer to a descriptor: the one loop the simulator, the test fixtures and
// the benchmarks share.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace devsim
{

// For a writer that watches its writes or must be stoppable while it waits for room.
struct WriteWatch {
    // After each write() that took bytes: how many of the buffer are in by now, and when that
    // write() was called.
    std::function<void(size_t bytesIn, std::chrono::steady_clock::time_point calledAt)> onWrite;
    // Before each wait for room, which then lasts at most 20 ms: false gives up the write.
    std::function<bool()> keepOn;
};

// Writes all `n` bytes to `fd`, blocking or not: EINTR is retried, a full descriptor is
// waited for in poll. False on an error or a hang-up, or once `timeoutMs` has passed
// (negative: no limit) with bytes still to write. A pipe or socket whose reader has gone
// raises SIGPIPE as for any write(): a caller that writes to one ignores that signal.
bool writeAll(int fd, const void *data, size_t n, int timeoutMs = -1, const WriteWatch &watch = {});

} // namespace devsim
