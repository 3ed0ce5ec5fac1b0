// The Windows words for a failed port call: for an open, the words other systems give for the
// same cause ("no such device", "in use" for a COM port that CreateFile finds taken), then the
// system's message for the code and the code. The words of each cause are CauseWords.h's.
#include "PortErrorText.h"

#include "CauseWords.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <windows.h>

using causewords::Cause;
using causewords::wordsFor;

namespace
{

// The system's message (one line, without its full stop; Wine's words differ from
// Windows'), then the code.
const std::string kMessage = "[^\r\n]*[^.\r\n ]";

} // namespace

TEST(Win32PortErrorText, AFailedOpenSaysTheUsersWordsThenTheSystemsMessageAndCode)
{
    // The words other systems give for the same cause, then the system's message and code.
    const auto says = [](const std::string &words, unsigned long code) {
        return words + " \\(" + kMessage + ", error " + std::to_string(code) + "\\)";
    };
    const std::string inUse = wordsFor(Cause::InUse);
    const std::string noSuchDevice = wordsFor(Cause::NoSuchDevice);
    const std::string notAPort = wordsFor(Cause::NotASerialPort);
    const std::string denied = wordsFor(Cause::PermissionDenied);
    struct Case {
        PortCall call;
        unsigned long code;
        const char *port;
        std::string pattern;
    } cases[] = {
        {PortCall::Open, ERROR_ACCESS_DENIED, "COM5", says(inUse, 5)},
        {PortCall::Open, ERROR_ACCESS_DENIED, "com12", says(inUse, 5)},
        {PortCall::Open, ERROR_ACCESS_DENIED, "\\\\.\\COM12", says(inUse, 5)},
        {PortCall::Open, ERROR_SHARING_VIOLATION, "COM5", says(inUse, 32)},
        // A file the user may not open is not "in use".
        {PortCall::Open, ERROR_ACCESS_DENIED, "C:\\notes.txt", says(denied, 5)},
        {PortCall::Open, ERROR_ACCESS_DENIED, "COM", says(denied, 5)},
        // CreateFile gives the same code for a folder.
        {PortCall::Open, ERROR_ACCESS_DENIED, "C:\\windows", says(notAPort, 5)},
        {PortCall::Open, ERROR_FILE_NOT_FOUND, "COM99", says(noSuchDevice, 2)},
        {PortCall::Open, ERROR_PATH_NOT_FOUND, "C:\\no\\port", says(noSuchDevice, 3)},
        {PortCall::Open, ERROR_INVALID_NAME, "COM:", says(noSuchDevice, 123)},
        {PortCall::Open, ERROR_INVALID_FUNCTION, "NUL", says(notAPort, 1)},
        {PortCall::Open, ERROR_INVALID_HANDLE, "C:\\notes.txt", says(notAPort, 6)},
        {PortCall::Open, ERROR_NOT_SUPPORTED, "C:\\notes.txt", says(notAPort, 50)},
        // Causes with no words of ours: the system's message says it.
        {PortCall::Open, ERROR_GEN_FAILURE, "COM5", kMessage + " \\(error 31\\)"},
        {PortCall::Write, ERROR_ACCESS_DENIED, "COM5", kMessage + " \\(error 5\\)"},
        {PortCall::Write, ERROR_GEN_FAILURE, "COM5", kMessage + " \\(error 31\\)"},
        {PortCall::Write, ERROR_TIMEOUT, "COM5",
         "the port took nothing for 2 s \\(write time-out\\): the device is not taking data"},
        {PortCall::Open, 0, "COM5", wordsFor(Cause::NoReason)},
        {PortCall::Open, 0xE0001234ul, "COM5", "error 3758101044"}, // no message for it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.port) + ", error " + std::to_string(c.code));
        const std::string words = portErrorText(c.call, c.code, c.port);
        EXPECT_TRUE(std::regex_match(words, std::regex(c.pattern))) << words;
    }
}
