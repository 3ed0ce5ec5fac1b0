// The words for a failed port call on Windows: for an open, the same words as on other
// systems first ("no such device", "in use ..."), then the system's own message for the code
// (FormatMessage, in the user's language) and the code itself.
#include "PortErrorText.h"
#include "Win32PortName.h"

#include <windows.h>

namespace
{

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

// CreateFile fails on a folder with ERROR_ACCESS_DENIED, as it does on a file the user may
// not open: the path's attributes tell them apart (read as the open read the name).
bool isFolder(const std::string &path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The user's words for a failed open or line set-up, as POSIX systems give them; empty
// where the system's message says it best.
std::string openWords(DWORD code, const std::string &port)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return kNoSuchDeviceText;
    case ERROR_ACCESS_DENIED:
        // CreateFile opens a COM port with no sharing, so another handle holds it.
        if (serial::isComPortName(port, true))
            return kInUseText;
        return isFolder(port) ? kNotASerialPortText : kPermissionDeniedText;
    case ERROR_SHARING_VIOLATION:
        return kInUseText;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_HANDLE:
        // The communications calls on a handle that is not a serial line.
        return kNotASerialPortText;
    default:
        return "";
    }
}

} // namespace

std::string portErrorText(PortCall call, unsigned long systemError, const std::string &port)
{
    const DWORD code = static_cast<DWORD>(systemError);
    if (code == 0)
        return kNoSystemReason;
    if (call == PortCall::Open)
        return withSystemMessage(openWords(code, port), code);
    // A write cut short by the write time-out reports success; the buffer records this.
    if (call == PortCall::Write && code == ERROR_TIMEOUT)
        return writeTimeoutText();
    return withSystemMessage("", code);
}

unsigned long outOfMemoryError()
{
    return ERROR_NOT_ENOUGH_MEMORY;
}
