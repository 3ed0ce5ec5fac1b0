// Line and buffer constants shared by both port backends.
#pragma once

namespace serial
{

constexpr int kStreamBufferSize = 4096; // bytes in each of a port buffer's two arrays
constexpr int kReadTimeoutMs = 60000;   // a read with no byte for this long reports end-of-file
// A read that ends this close to that deadline counts as the time-out (the system's timer
// ticks), rather than start another wait of a few milliseconds.
constexpr int kReadDeadlineSlackMs = 20;
// A port that takes nothing for this long (a stuck adapter, firmware that stopped reading)
// fails the write instead of hanging. The settings message is written while Pd waits for
// the object's creation, so this bounds that wait.
constexpr int kWriteTimeoutMs = 2000;

} // namespace serial
