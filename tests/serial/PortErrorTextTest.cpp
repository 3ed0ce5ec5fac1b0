// The POSIX words for a failed open: each cause in the words every system gives it
// (CauseWords.h), from each errno that means it.
#include "PortErrorText.h"

#include "CauseWords.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

using causewords::Cause;
using causewords::wordsFor;

TEST(PosixPortErrorText, EachCauseOfAFailedOpenHasTheWordsEverySystemGivesIt)
{
    struct Case {
        int error;
        Cause cause;
    } cases[] = {
        {EBUSY, Cause::InUse},           {EWOULDBLOCK, Cause::InUse},
        {EAGAIN, Cause::InUse},          {ENOENT, Cause::NoSuchDevice},
        {ENXIO, Cause::NoSuchDevice},    {ENODEV, Cause::NoSuchDevice},
        {ENOTDIR, Cause::NoSuchDevice},  {ENOTTY, Cause::NotASerialPort},
        {EISDIR, Cause::NotASerialPort}, {0, Cause::NoReason},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("errno " + std::to_string(c.error));
        EXPECT_EQ(
            portErrorText(PortCall::Open, static_cast<unsigned long>(c.error), "/dev/ttyACM0"),
            wordsFor(c.cause));
    }
    // Here the words go on with what to do about it on Linux.
    const std::string denied = portErrorText(PortCall::Open, EACCES, "/dev/ttyACM0");
    EXPECT_EQ(denied.rfind(wordsFor(Cause::PermissionDenied) + " (", 0), 0u) << denied;
}
