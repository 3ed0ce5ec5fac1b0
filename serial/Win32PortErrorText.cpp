// The words for a failed port call on Windows: the system's own message for the code
// (FormatMessage, in the user's language) and the code itself.
#include "PortErrorText.h"

#include <windows.h>

namespace
{

// "COM3" or "\\.\COM3", in any case: a communications port, not a file.
bool isComPort(const std::string &name)
{
    const std::string n = name.compare(0, 4, "\\\\.\\") == 0 ? name.substr(4) : name;
    return n.size() > 3 && (n[0] == 'C' || n[0] == 'c') && (n[1] == 'O' || n[1] == 'o') &&
           (n[2] == 'M' || n[2] == 'm') &&
           n.find_first_not_of("0123456789", 3) == std::string::npos;
}

// The system's message in UTF-8 (what Pd's console shows), without its closing full stop
// and line break; empty if the system has none for the code.
std::string systemMessage(DWORD code)
{
    wchar_t *wide = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&wide), 0, nullptr);
    std::string text;
    if (n > 0 && wide) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), nullptr, 0,
                                             nullptr, nullptr);
        if (size > 0) {
            text.resize(static_cast<size_t>(size));
            WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), &text[0], size, nullptr,
                                nullptr);
        }
    }
    if (wide)
        LocalFree(wide);
    while (!text.empty() &&
           (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

// "The system cannot find the file specified (error 2)", or words of ours before them:
// "in use by ... (Access is denied, error 5)".
std::string withSystemMessage(const std::string &words, DWORD code)
{
    const std::string message = systemMessage(code);
    const std::string number = "error " + std::to_string(code);
    if (words.empty())
        return message.empty() ? number : message + " (" + number + ")";
    return words + " (" + (message.empty() ? "" : message + ", ") + number + ")";
}

} // namespace

std::string portErrorText(PortCall call, unsigned long systemError, const std::string &port)
{
    const DWORD code = static_cast<DWORD>(systemError);
    if (code == 0)
        return kNoSystemReason;
    // A COM port that another handle holds: CreateFile opens it with no sharing.
    if (call == PortCall::Open && code == ERROR_ACCESS_DENIED && isComPort(port))
        return withSystemMessage("in use by another program or kolvar~ object", code);
    // A write cut short by the write time-out reports success; the buffer records this.
    if (call == PortCall::Write && code == ERROR_TIMEOUT)
        return writeTimeoutText();
    return withSystemMessage("", code);
}

unsigned long outOfMemoryError()
{
    return ERROR_NOT_ENOUGH_MEMORY;
}
