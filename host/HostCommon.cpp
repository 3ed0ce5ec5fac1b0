#include "HostCommon.h"

#include "SerialPortList.h"

#include <exception>
#include <string>

namespace kolvar
{

int toSetting(t_float f)
{
    if (!(f == f))
        return 0;
    if (f >= 2147483647.0)
        return 2147483647;
    if (f <= -2147483648.0)
        return -2147483647 - 1;
    return (int)f;
}

void postPorts(const char *className)
{
    // Pd cuts a console line at 1000 bytes; end a very long list cleanly instead.
    const size_t kMaxLine = 900;
    std::string line;
    try {
        for (const std::string &port : listSerialPorts()) {
            if (line.size() + port.size() + 1 > kMaxLine) {
                line += " ...";
                break;
            }
            line += " " + port;
        }
    } catch (const std::exception &) {
        line.clear(); // bad_alloc: say no more than that none was found
    }
    if (line.empty())
        post("%s: no serial port found", className);
    else
        post("%s: serial ports here:%s", className, line.c_str());
}

} // namespace kolvar
