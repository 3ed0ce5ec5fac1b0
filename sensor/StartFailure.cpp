#include "StartFailure.h"

#include "PortErrorText.h"

namespace
{

// A device name, and the system's words, longer than this are shortened in the middle.
constexpr size_t kMaxNameBytes = 300;
constexpr size_t kMaxWordsBytes = 500;

bool continuesCharacter(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80; // a UTF-8 continuation byte
}

// Keeps the start and the end (where a path has its file name), with "..." between, and
// never cuts a UTF-8 character in two.
std::string shortened(const std::string &s, size_t maxBytes)
{
    if (s.size() <= maxBytes)
        return s;
    size_t head = (maxBytes - 3) / 2;
    while (head > 0 && continuesCharacter(s[head]))
        --head;
    size_t tail = s.size() - (maxBytes - 3 - head);
    while (tail < s.size() && continuesCharacter(s[tail]))
        ++tail;
    return s.substr(0, head) + "..." + s.substr(tail);
}

} // namespace

const char *startFailureText(StartFailure kind)
{
    switch (kind) {
    case StartFailure::None:
        break;
    case StartFailure::NoDevice:
        return "Device not specified";
    case StartFailure::CannotOpen:
        return "Failed to open device";
    case StartFailure::SettingsNotSent:
        return "Failed to send device parameters";
    case StartFailure::NoReaderThread:
        return "Failed to start reader thread";
    }
    return "";
}

bool portMayBeWrong(StartFailure kind)
{
    return kind == StartFailure::NoDevice || kind == StartFailure::CannotOpen;
}

std::string startFailureReason(StartFailure kind, unsigned long systemError,
                               const std::string &device)
{
    const std::string name = shortened(device, kMaxNameBytes) + ": ";
    switch (kind) {
    case StartFailure::NoDevice:
        // Most often the port was given alone, and so taken as setting1.
        return "no port given: the port is the third argument, after the two settings: "
               "[kolvar~ 8 1 PORT]";
    case StartFailure::CannotOpen:
        return name + shortened(portErrorText(PortCall::Open, systemError, device), kMaxWordsBytes);
    case StartFailure::SettingsNotSent:
        return name +
               shortened(portErrorText(PortCall::Write, systemError, device), kMaxWordsBytes);
    case StartFailure::None:
    case StartFailure::NoReaderThread:
        break;
    }
    return "";
}
