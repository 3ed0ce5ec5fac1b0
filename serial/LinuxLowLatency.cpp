// Linux: the low-latency flag through TIOCGSERIAL/TIOCSSERIAL.
#include "LowLatency.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

namespace serial
{

namespace
{

// serial_struct's flags are an int, the kernel's flag constants unsigned.
constexpr int kLowLatency = static_cast<int>(ASYNC_LOW_LATENCY);

bool readSerial(int fd, serial_struct &ss)
{
    return ioctl(fd, TIOCGSERIAL, &ss) == 0;
}

} // namespace

LatencyChange lowerLatency(int fd)
{
    serial_struct ss{};
    // Refusals are expected and harmless, so none is reported: ENOTTY on a pty, EINVAL or
    // ENOTTY where a driver has no serial_struct, EPERM where it guards its other fields.
    if (!readSerial(fd, ss) || (ss.flags & kLowLatency) != 0)
        return {};
    // The driver's own struct back with one flag more, so nothing else changes.
    ss.flags |= kLowLatency;
    if (ioctl(fd, TIOCSSERIAL, &ss) != 0)
        return {};
    // Some drivers accept the call and keep no flag (cdc-acm): nothing to put back there.
    serial_struct now{};
    return {readSerial(fd, now) && (now.flags & kLowLatency) != 0};
}

void restoreLatency(int fd, LatencyChange &change)
{
    serial_struct ss{};
    // After a hang-up the calls fail with EIO: the device, and its timer, are gone.
    if (change.flagSet && readSerial(fd, ss)) {
        ss.flags &= ~kLowLatency;
        ioctl(fd, TIOCSSERIAL, &ss);
    }
    change = {};
}

} // namespace serial
