// What kolvar~ prints when it cannot be created, in a real Pd: the device line, the error,
// the reason in words, and (after a missing or unopenable port) the ports there are.
#include "ProcInfo.h"
#include "PtyPair.h"
#include "Scene.h"
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using e2e::PdProcess;
using testsupport::readFile;

namespace
{

struct Case {
    std::string args;
    std::string deviceLine;
    std::string error;
    std::string reason; // the information line after the error
    bool ports;         // the port may be wrong: the ports line follows
    std::string help;   // after the reason, where the help is (no port given)
};

std::string reasonFor(const std::string &port, const std::string &words)
{
    return "kolvar~: " + port + ": " + words;
}

const std::string kNoPort = "kolvar~: no port given: the port is the third argument, after the "
                            "two settings: [kolvar~ 8 1 PORT]";
// Help on a box that failed opens Pd's own help, so the line names the help patch's file,
// in the folder Pd loaded the class from.
const std::string kHelp = "kolvar~: its help, with an example to try without a sensor: File > "
                          "Open, " +
                          e2e::externalDir() + "/kolvar~-help.pd";
const std::string kInUse = "in use by another program or kolvar~ object";
const std::string kOpenFailed = "error: kolvar~: Failed to open device";

Case openFails(const std::string &port, const std::string &words)
{
    return {
        "8 1 " + port, "kolvar~: device: " + port, kOpenFailed, reasonFor(port, words), true, ""};
}

// Makes each case's object in `pd` and checks what it prints, in order: the design's two
// lines, the reason (and where the help is), the ports line, then Pd's own "couldn't create".
void expectConsoleLines(PdProcess &pd, const std::vector<Case> &cases)
{
    size_t mark = pd.sync();
    for (const Case &c : cases) {
        SCOPED_TRACE("kolvar~ " + c.args);
        const std::string text = c.args.empty() ? "kolvar~" : "kolvar~ " + c.args;
        ASSERT_TRUE(pd.send("pd-dyn obj 10 10 " + text));
        const size_t end = pd.sync(5000); // the stuck device takes the 2 s write time-out
        std::vector<std::string> expected = {c.deviceLine, c.error, c.reason};
        if (!c.help.empty())
            expected.push_back(c.help);
        if (c.ports)
            expected.push_back(e2e::portsLine());
        for (const std::string &l : e2e::couldntCreateLines(text))
            expected.push_back(l);
        EXPECT_EQ(e2e::textsBetween(pd, mark, end), expected) << pd.console();
        mark = end;
    }
}

// An object in `pd` that holds `port`, so that the next one on it finds it in use.
void holdPort(PdProcess &pd, PtyPair &port)
{
    const size_t from = pd.sync();
    ASSERT_TRUE(pd.send("pd-dyn obj 10 300 kolvar~ 8 1 " + port.path()));
    const size_t to = pd.sync();
    ASSERT_EQ(e2e::textsBetween(pd, from, to),
              std::vector<std::string>{"kolvar~: device: " + port.path()})
        << pd.console();
    ASSERT_EQ(port.receive(2000, 3), std::string("\xFF\x08\x01", 3));
}

// Someone file modes hold back. Root ignores them, so root's Pd runs as nobody (setpriv,
// from util-linux, which Debian always has); anyone else's Pd as themselves.
struct Unprivileged {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    std::vector<std::string> runAs; // before Pd's command line
    std::string missing;            // why there is no such user here; empty if there is
};

Unprivileged unprivilegedUser()
{
    Unprivileged u;
    if (u.uid != 0)
        return u;
    const passwd *pw = getpwnam("nobody");
    if (!pw) {
        u.missing = "the suite runs as root and there is no user \"nobody\" to run Pd as";
        return u;
    }
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
    u.runAs = {"setpriv", "--reuid=" + std::to_string(u.uid), "--regid=" + std::to_string(u.gid),
               "--clear-groups", "--"};
    std::string probe;
    for (const std::string &a : u.runAs)
        probe += "'" + a + "' ";
    probe += "'" + e2e::pdProgram() + "' -version >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0)
        u.missing = "cannot run " + e2e::pdProgram() + " as nobody here (" + probe +
                    " failed: no setpriv, no right to switch users, or Pd's files are not "
                    "readable by nobody)";
    return u;
}

// The library and the test patches, where any user can read them (a build folder under a
// home folder may be closed to others).
bool copyForEveryone(const TempDir &to)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(to.root(), fs::perms(0755), ec);
    for (const std::string &from : {e2e::externalDir(), e2e::patchDir()})
        for (const fs::directory_entry &e : fs::directory_iterator(from, ec))
            if (e.is_regular_file())
                fs::copy_file(e.path(), to.path(e.path().filename().string()), ec);
    return !ec;
}

} // namespace

TEST(ConsoleTest, FailedCreationPrintsTheDeviceLineThenTheReasonThenThePorts)
{
    PtyPair port; // a real port, but alone it is read as setting1
    ASSERT_TRUE(port.ok());
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string plainFile = dir.path("notes.txt");
    const std::string plainContent("not a terminal\n\x01\x02\xff\x80", 19);
    std::ofstream(plainFile, std::ios::binary) << plainContent;

    PtyPair stuck; // a device that takes nothing: the port opens, the settings cannot go
    ASSERT_TRUE(stuck.jamTowardsDevice());
    PtyPair held; // another object's port

    const Case cases[] = {
        {"", "kolvar~: device: ", "error: kolvar~: Device not specified", kNoPort, true, kHelp},
        // A lone port name is read as setting1 (a symbol gives 0), so no path is set.
        {port.path(), "kolvar~: device: ", "error: kolvar~: Device not specified", kNoPort, true,
         kHelp},
        openFails("/dev/kolvar-e2e-missing", "no such device"),
        openFails("/nonexistent/kolvar-e2e-port", "no such device"),
        openFails(plainFile, "not a serial port"),
        openFails(dir.root(), "not a serial port"),
        openFails(held.path(), kInUse),
        {"8 1 " + stuck.path(), "kolvar~: device: " + stuck.path(),
         "error: kolvar~: Failed to send device parameters",
         reasonFor(stuck.path(), "the port took nothing for 2 s (write time-out): the device "
                                 "is not taking data"),
         false, ""},
    };

    PdProcess pd;
    ASSERT_TRUE(pd.startHost()) << pd.console();
    holdPort(pd, held);
    expectConsoleLines(pd, std::vector<Case>(std::begin(cases), std::end(cases)));

    EXPECT_EQ(readFile(plainFile), plainContent) << "a file that is not a port is left alone";
    EXPECT_EQ(port.receive(100), "") << "a port given as setting1 is never opened";
    EXPECT_EQ(held.receive(100), "") << "the second object never spoke to the held port";
    EXPECT_EQ(pd.stop(), 0);
}

// A port the user may not open (mode 0600, someone else's), and one that another object of
// that user holds (TIOCEXCL refuses a second open with EBUSY, except to root).
TEST(ConsoleTest, APortTheUserMayNotOpenSaysPermissionDenied)
{
    const Unprivileged user = unprivilegedUser();
    if (!user.missing.empty())
        GTEST_SKIP() << user.missing;
    TempDir files;
    ASSERT_TRUE(files.ok() && copyForEveryone(files));

    PtyPair locked, shared;
    ASSERT_TRUE(locked.ok() && shared.ok());
    // Root's pty, or the user's own with no access at all (an owner may open a 0600 one).
    ASSERT_EQ(fchmod(locked.slaveFd(), geteuid() == 0 ? 0600 : 0), 0);
    ASSERT_EQ(fchown(shared.slaveFd(), user.uid, user.gid), 0);
    ASSERT_EQ(fchmod(shared.slaveFd(), 0600), 0);

    PdProcess::Options o;
    o.patch = files.path("e2e-host.pd");
    o.paths = {files.root()};
    o.extraArgs = {"-lib", "kolvar~"};
    o.runAs = user.runAs;
    PdProcess pd;
    ASSERT_TRUE(pd.start(o)) << pd.console();
    ASSERT_TRUE(pd.waitFor("kolvar~: six-channel", 5000)) << "kolvar~ did not load\n"
                                                          << pd.console();
    ASSERT_EQ(testsupport::processUser(pd.pid()), user.uid)
        << "Pd does not run as the unprivileged user";
    holdPort(pd, shared);
    expectConsoleLines(
        pd, {openFails(locked.path(),
                       "permission denied (on Linux, add yourself to the dialout group: sudo "
                       "adduser $USER dialout, then log in again)"),
             openFails(shared.path(), kInUse)});
    EXPECT_EQ(pd.stop(), 0);
}
