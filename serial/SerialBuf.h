// Picks the port buffer of the platform: the one place that knows there are two.
#pragma once

#ifdef _WIN32
#    include "Win32SerialBuf.h"
using SerialBuf = Win32SerialBuf;
#else
#    include "PosixSerialBuf.h"
using SerialBuf = PosixSerialBuf;
#endif
