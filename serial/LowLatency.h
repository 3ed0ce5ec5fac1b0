// The driver's low-latency mode of a serial port. FTDI adapters hold received bytes until 62
// have arrived or their latency timer (16 ms by default) runs out: at the sensor's rate that
// delivers bursts about every 10 ms. Linux's ftdi_sio sets the timer to 1 ms while the port's
// ASYNC_LOW_LATENCY flag is set, which an unprivileged user may do. Elsewhere the timer is
// not ours to set (on Windows it is a setting of the device), and these do nothing.
#pragma once

namespace serial
{

// What lowerLatency changed on a port, so that closing it can put it back.
struct LatencyChange {
    bool flagSet = false; // the low-latency flag was off and the driver took it
};

// Asks the driver of the open port `fd` for its lowest latency. Where it does not take it (a
// pty answers ENOTTY, many drivers have no such flag) nothing changes and nothing is said:
// the port works as before, only with the driver's own latency.
LatencyChange lowerLatency(int fd);

// Puts back what lowerLatency changed, before the port is closed; `change` is then empty.
void restoreLatency(int fd, LatencyChange &change);

} // namespace serial
