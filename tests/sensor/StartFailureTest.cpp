// Why a start failed, as the model records it (a kind and the system's error) and as the
// user reads it: the fixed text, the reason in words, and whether the ports are listed.
#include "StartFailure.h"

#include "PortErrorText.h"
#include "PtyPair.h"
#include "SensorReader2.h"
#include "TempDir.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{

struct Outcome {
    StartFailure kind;
    unsigned long systemError;
    std::string text, reason;
    bool ports;
};

Outcome startOn(const std::string &device)
{
    SensorReader2 m;
    m.setDevice(device);
    EXPECT_FALSE(m.start());
    return {m.startFailure(), m.systemError(), m.lastError(),
            startFailureReason(m.startFailure(), m.systemError(), m.device()),
            portMayBeWrong(m.startFailure())};
}

// No character is cut in two: every UTF-8 continuation byte follows its lead byte.
bool wholeCharacters(const std::string &s)
{
    int expect = 0;
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool continuation = (c & 0xC0) == 0x80;
        if (continuation != (expect > 0))
            return false;
        if (continuation)
            --expect;
        else
            expect = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    }
    return expect == 0;
}

const std::string kNoPort = "no port given: the port is the third argument, after the two "
                            "settings: [kolvar~ 8 1 PORT]";

} // namespace

// Each cause on this machine's real files, directories and ptys. The ports line follows the
// kind: after a missing or unopenable port, not after settings that did not go out.
TEST(StartFailureTest, EachCauseRecordsItsKindAndErrorAndSaysWhy)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.path("notes.txt");
    std::ofstream(file) << "not a port\n";
    PtyPair held, stuck;
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(stuck.jamTowardsDevice());
    SensorReader2 holder; // the port's first user
    holder.setDevice(held.path());
    ASSERT_TRUE(holder.start()) << holder.lastError();

    // flock refuses root as well (EWOULDBLOCK); a user meets TIOCEXCL's EBUSY first.
    const unsigned long inUse = geteuid() == 0 ? EWOULDBLOCK : EBUSY;
    struct Case {
        std::string device;
        Outcome want;
    } cases[] = {
        {"", {StartFailure::NoDevice, 0, "Device not specified", kNoPort, true}},
        {"/dev/kolvar-no-such-port",
         {StartFailure::CannotOpen, ENOENT, "Failed to open device",
          "/dev/kolvar-no-such-port: no such device", true}},
        {"/kolvar-no-such-folder/ttyACM0",
         {StartFailure::CannotOpen, ENOENT, "Failed to open device",
          "/kolvar-no-such-folder/ttyACM0: no such device", true}},
        {file + "/ttyACM0",
         {StartFailure::CannotOpen, ENOTDIR, "Failed to open device",
          file + "/ttyACM0: no such device", true}},
        {file,
         {StartFailure::CannotOpen, ENOTTY, "Failed to open device", file + ": not a serial port",
          true}},
        {dir.root(),
         {StartFailure::CannotOpen, EISDIR, "Failed to open device",
          dir.root() + ": not a serial port", true}},
        {held.path(),
         {StartFailure::CannotOpen, inUse, "Failed to open device",
          held.path() + ": in use by another program or kolvar~ object", true}},
        {stuck.path(),
         {StartFailure::SettingsNotSent, ETIMEDOUT, "Failed to send device parameters",
          stuck.path() + ": the port took nothing for 2 s (write time-out): the device is not "
                         "taking data",
          false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("device \"" + c.device + "\"");
        const Outcome got = startOn(c.device);
        EXPECT_EQ(got.kind, c.want.kind);
        EXPECT_EQ(got.systemError, c.want.systemError);
        EXPECT_EQ(got.text, c.want.text);
        EXPECT_EQ(got.reason, c.want.reason);
        EXPECT_EQ(got.ports, c.want.ports);
    }
}

// The words for errors this machine cannot make on purpose (root opens any file; ENXIO
// and ENODEV need a driver), and for the kinds whose fixed text says all.
TEST(StartFailureTest, WordsForErrorsATestCannotCause)
{
    const std::string port = "/dev/ttyACM0";
    struct Case {
        StartFailure kind;
        unsigned long systemError;
        std::string reason;
    } cases[] = {
        {StartFailure::CannotOpen, EACCES,
         "/dev/ttyACM0: permission denied (on Linux, add yourself to the dialout group: sudo "
         "adduser $USER dialout, then log in again)"},
        {StartFailure::CannotOpen, ENXIO, "/dev/ttyACM0: no such device"},
        {StartFailure::CannotOpen, ENODEV, "/dev/ttyACM0: no such device"},
        {StartFailure::CannotOpen, EIO, "/dev/ttyACM0: input/output error (EIO)"},
        {StartFailure::CannotOpen, 0, "/dev/ttyACM0: the system gave no reason"},
        {StartFailure::CannotOpen, 4242, "/dev/ttyACM0: unknown error 4242 (errno 4242)"},
        {StartFailure::CannotOpen, outOfMemoryError(),
         "/dev/ttyACM0: cannot allocate memory (ENOMEM)"},
        // Open's words are for an open: a write's EBUSY is the system's.
        {StartFailure::SettingsNotSent, EBUSY, "/dev/ttyACM0: device or resource busy (EBUSY)"},
        {StartFailure::SettingsNotSent, EIO, "/dev/ttyACM0: input/output error (EIO)"},
        {StartFailure::NoReaderThread, 0, ""},
        {StartFailure::None, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(startFailureText(c.kind)) + ", error " +
                     std::to_string(c.systemError));
        EXPECT_EQ(startFailureReason(c.kind, c.systemError, port), c.reason);
    }
    EXPECT_FALSE(portMayBeWrong(StartFailure::NoReaderThread));
    EXPECT_FALSE(portMayBeWrong(StartFailure::None));
}

// Pd cuts a console line at 1000 bytes: a long name is shortened in the middle, keeping its
// file name and the reason, and never cutting a character in two (the three names put the
// cuts at each byte of a three-byte character).
TEST(StartFailureTest, ALongDeviceNameIsShortenedAndTheReasonKept)
{
    for (const std::string pad : {"", "a", "ab"}) {
        std::string longName = "/tmp/" + pad;
        for (int i = 0; i < 2000; ++i)
            longName += "\xE2\x82\xAC"; // the euro sign
        longName += "/ttyACM0";
        SCOPED_TRACE(longName.size());
        const Outcome got = startOn(longName);
        EXPECT_EQ(got.kind, StartFailure::CannotOpen);
        EXPECT_EQ(got.systemError, static_cast<unsigned long>(ENAMETOOLONG));
        const std::string tail = "\xE2\x82\xAC/ttyACM0: file name too long (ENAMETOOLONG)";
        ASSERT_GT(got.reason.size(), tail.size());
        EXPECT_EQ(got.reason.substr(got.reason.size() - tail.size()), tail) << got.reason;
        EXPECT_EQ(got.reason.rfind("/tmp/" + pad + "\xE2\x82\xAC", 0), 0u) << got.reason;
        EXPECT_NE(got.reason.find("..."), std::string::npos);
        EXPECT_LE(got.reason.size() + std::string("kolvar~: ").size(), 900u);
        EXPECT_TRUE(wholeCharacters(got.reason)) << got.reason;
    }
}
