// Line and buffer constants shared by both port backends.
#pragma once

namespace serial
{

constexpr int kStreamBufferSize = 4096; // bytes in each of a port buffer's two arrays
constexpr int kReadTimeoutMs = 60000;   // a read with no byte for this long reports end-of-file

} // namespace serial
