// The Windows words for a failed port call: the system's message for the code and the code,
// with "in use" for a COM port that CreateFile finds taken (ERROR_ACCESS_DENIED).
#include "PortErrorText.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <windows.h>

namespace
{

// The system's message (one line, without its full stop; Wine's words differ from
// Windows'), then the code.
const std::string kMessage = "[^\r\n]*[^.\r\n ]";

} // namespace

TEST(Win32PortErrorText, TheSystemsMessageAndCodeAndInUseForATakenComPort)
{
    const std::string inUse =
        "in use by another program or kolvar~ object \\(" + kMessage + ", error 5\\)";
    struct Case {
        PortCall call;
        unsigned long code;
        const char *port;
        std::string pattern;
    } cases[] = {
        {PortCall::Open, ERROR_ACCESS_DENIED, "COM5", inUse},
        {PortCall::Open, ERROR_ACCESS_DENIED, "com12", inUse},
        {PortCall::Open, ERROR_ACCESS_DENIED, "\\\\.\\COM12", inUse},
        // A file the user may not open is not "in use".
        {PortCall::Open, ERROR_ACCESS_DENIED, "C:\\notes.txt", kMessage + " \\(error 5\\)"},
        {PortCall::Open, ERROR_ACCESS_DENIED, "COM", kMessage + " \\(error 5\\)"},
        {PortCall::Open, ERROR_FILE_NOT_FOUND, "COM99", kMessage + " \\(error 2\\)"},
        {PortCall::Write, ERROR_ACCESS_DENIED, "COM5", kMessage + " \\(error 5\\)"},
        {PortCall::Write, ERROR_GEN_FAILURE, "COM5", kMessage + " \\(error 31\\)"},
        {PortCall::Write, ERROR_TIMEOUT, "COM5",
         "the port took nothing for 2 s \\(write time-out\\): the device is not taking data"},
        {PortCall::Open, 0, "COM5", "the system gave no reason"},
        {PortCall::Open, 0xE0001234ul, "COM5", "error 3758101044"}, // no message for it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.port) + ", error " + std::to_string(c.code));
        const std::string words = portErrorText(c.call, c.code, c.port);
        EXPECT_TRUE(std::regex_match(words, std::regex(c.pattern))) << words;
    }
}
