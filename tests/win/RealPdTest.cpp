// kolvar~.dll inside real Pd for Windows, under Wine or on Windows: Pd built from Debian's
// own Pd source with mingw-w64 (scripts/build-win-pd.sh), started headless with the host
// patch of the Linux end-to-end tests, scenes made in it by messages. The device end of each
// line comes through tests/win/ptyhub: a pty of its own (opened by its path, hung up when the
// link ends) or a COM port mapped to one (tests/win/support/WinePorts.h).
//
// The Pds come from the environment (scripts/run-windows-tests.sh sets it):
//   KOLVAR_WIN_PDS            "NAME=DIR;..." the Pds this run tests, e.g. "0.55.2-32=Z:\..."
//                             (NAME ends in the float size, DIR holds pd.com)
//   KOLVAR_WIN_PD_DLL         the library for their float size; kolvar-reopen~'s lies beside it
//                             (the build tree's, or the release package's own folder)
//   KOLVAR_WIN_PD_ALL         every Pd there is, for the checks across float sizes
//   KOLVAR_WIN_PD_PACKAGE     the installed package folder kolvar~ (both float sizes' files)
//   KOLVAR_WIN_PD_PATCHES     the host patch's folder, where the source tree is not
// Unix paths are taken as Wine's Z: drive.
#include "DeviceLink.h"
#include "DynScene.h"
#include "FloatReadings.h"
#include "ListedComPort.h"
#include "RegistryValues.h"
#include "SerialPortList.h"
#include "Streamer.h"
#include "WinPd.h"
#include "WinePorts.h"
#include "WineSupport.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <vector>
#include <windows.h>

namespace fs = std::filesystem;

namespace
{

struct Flavour {
    std::string name;    // "0.55.2-32"
    std::string version; // "0.55.2"
    int floatSize = 32;
    std::string pdDir;
};

std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

void PrintTo(const Flavour &f, std::ostream *os)
{
    *os << "Pd " << f.name;
}

std::vector<Flavour> flavoursIn(const std::string &list)
{
    std::vector<Flavour> out;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find(';', at);
        if (end == std::string::npos)
            end = list.size();
        const std::string item = list.substr(at, end - at);
        const size_t eq = item.find('='), dash = item.rfind('-', eq);
        if (eq != std::string::npos && dash != std::string::npos)
            out.push_back({item.substr(0, eq), item.substr(0, dash),
                           std::atoi(item.c_str() + dash + 1), windowsPath(item.substr(eq + 1))});
        at = end + 1;
    }
    return out;
}

const Flavour *flavourNamed(const std::string &name)
{
    static const std::vector<Flavour> all = flavoursIn(env("KOLVAR_WIN_PD_ALL"));
    for (const Flavour &f : all)
        if (f.name == name)
            return &f;
    return nullptr;
}

std::string dllPath()
{
    return windowsPath(env("KOLVAR_WIN_PD_DLL"));
}

// The host patch and probes of the Linux end-to-end tests (KOLVAR_WIN_PD_PATCHES moves them,
// for a machine without the build tree).
std::string patchDir()
{
    const std::string moved = env("KOLVAR_WIN_PD_PATCHES");
    return windowsPath(moved.empty() ? KOLVAR_E2E_PATCH_DIR : moved);
}

const std::string kBanner =
    "kolvar~: six-channel frequency sensor input, by the kolvar~ developers (BSD licence)";

// The system's message for a code, as the library gives it: one line, no closing full stop.
std::string systemMessage(DWORD code)
{
    char *text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string s = text ? text : "";
    if (text)
        LocalFree(text);
    while (!s.empty() &&
           (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    return s;
}

std::string portsLine()
{
    std::string line = "kolvar~: serial ports here:";
    for (const std::string &port : listSerialPorts())
        line += " " + port;
    return line == "kolvar~: serial ports here:" ? "kolvar~: no serial port found" : line;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const auto &l : lines)
        s += "\n  " + l;
    return s;
}

// A folder of the test's own under the Windows temp folder, removed at the end.
struct TempFolder {
    fs::path path;
    TempFolder()
    {
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        path = fs::path(base) / ("kolvar-pd-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(GetTickCount64()));
        fs::create_directories(path);
    }
    ~TempFolder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A patch that quits Pd by itself after `ms`, with `objects` (lines "#X obj ..." without
// their ';') before that, and `declare` (a "#X declare ..." line) before them all, as Pd saves
// it, for the boxes made after it.
void writeQuittingPatch(const fs::path &file, const std::vector<std::string> &objects, int ms,
                        const std::string &declare = "")
{
    std::ofstream f(file);
    f << "#N canvas 0 0 400 300 12;\n";
    if (!declare.empty())
        f << declare << ";\n";
    for (const std::string &o : objects)
        f << o << ";\n";
    const size_t n = objects.size();
    f << "#X obj 10 200 loadbang;\n#X obj 10 225 delay " << ms << ";\n"
      << "#X msg 10 250 \\; pd quit;\n"
      << "#X connect " << n << " 0 " << n + 1 << " 0;\n"
      << "#X connect " << n + 1 << " 0 " << n + 2 << " 0;\n";
}

using testsupport::exactText;
using testsupport::gText;
using testsupport::kReadings;

// A probe's line "name: v0 ... v5" with the six values to %g's precision.
bool showsValues(const std::string &line, const std::string &name,
                 const std::vector<double> &values)
{
    const std::string head = name + ": ";
    if (line.rfind(head, 0) != 0)
        return false;
    const char *p = line.c_str() + head.size();
    for (double want : values) {
        char *end = nullptr;
        const double got = std::strtod(p, &end);
        if (end == p || std::fabs(got - want) > 1e-5 * std::fabs(want))
            return false;
        p = end;
    }
    return *p == '\0';
}

class RealPd : public ::testing::TestWithParam<Flavour>
{
protected:
    // The slow tests wait out the 60 s read time-out, one of them twice.
    void SetUp() override { startPd(std::getenv("KOLVAR_WINE_SLOW") ? 300000 : 120000); }
    // Pd with the host patch and kolvar~ loaded; ended after `limitMs` whatever it does.
    void startPd(int limitMs)
    {
        ASSERT_FALSE(dllPath().empty()) << "KOLVAR_WIN_PD_DLL is not set";
        WinPd::Options o;
        o.pdDir = GetParam().pdDir;
        o.paths = {fs::path(dllPath()).parent_path().string(), patchDir()};
        o.patch = patchDir() + "\\e2e-host.pd";
        o.extraArgs = {"-lib", "kolvar~"}; // loaded up front: its banner comes first
        o.timeoutMs = limitMs;
        ASSERT_TRUE(pd.start(o)) << "Pd did not start or connect\n" << pd.console();
        mark = pd.sync();
    }
    void TearDown() override
    {
        if (!pd.killed()) {
            EXPECT_EQ(pd.stop(), 0) << pd.console();
        }
    }

    // [kolvar~ <args>] in [pd dyn], its six outlets into [kv-show <name>].
    bool addSensor(const std::string &name, const std::string &args)
    {
        return testsupport::addDynSensor(pd, dynObjects, name, args);
    }
    bool clearScene() { return testsupport::clearDyn(pd, dynObjects); }
    // [kolvar-reopen~ <args>] in [pd dyn], found beside kolvar~'s library: its six signal
    // outlets into [kv-show <name>], its control outlet into [print <name>-open].
    bool addReopen(const std::string &name, const std::string &args)
    {
        const int obj = dynObjects;
        bool ok = pd.send("pd-dyn obj 10 10 kolvar-reopen~ " + args) &&
                  pd.send("pd-dyn obj 10 60 kv-show " + name) &&
                  pd.send("pd-dyn obj 200 60 print " + name + "-open");
        for (int k = 0; k < 7; ++k)
            ok = ok && pd.send("pd-dyn connect " + std::to_string(obj) + " " + std::to_string(k) +
                               " " + std::to_string(obj + (k < 6 ? 1 : 2)) + " " +
                               std::to_string(k < 6 ? k : 0));
        dynObjects += 3;
        return ok;
    }
    // The console lines of [from, to), without the harness's sync lines.
    std::vector<std::string> textsBetween(size_t from, size_t to) const
    {
        std::vector<std::string> out;
        const std::vector<std::string> all = pd.linesFrom(from);
        for (size_t i = 0; i < all.size() && from + i < to; ++i)
            if (all[i].rfind("e2e: sync", 0) != 0)
                out.push_back(all[i]);
        return out;
    }
    // Pd's own two lines after a failed creation (Pd for Windows keeps "verbose(0): ").
    std::vector<std::string> couldntCreate(const std::string &text) const
    {
        if (GetParam().version.rfind("0.53", 0) == 0)
            return {"verbose(0): " + text, "verbose(1): ... couldn't create"};
        return {"verbose(0): " + text, "error: ... couldn't create"};
    }
    // Six values as [print] shows them in this Pd.
    static std::string shown(const std::vector<double> &values)
    {
        std::string s;
        for (double v : values)
            s += (s.empty() ? "" : " ") + gText(static_cast<float>(v));
        return s;
    }

    WinPd pd;
    size_t mark = 0;
    int dynObjects = 0;
};

std::string flavourName(const ::testing::TestParamInfo<Flavour> &info)
{
    std::string n = "Pd" + info.param.name;
    for (char &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

} // namespace

TEST_P(RealPd, TheClassLoadsByNameAndPrintsItsBannerOnce)
{
    int banners = 0;
    for (const std::string &l : pd.linesFrom(0))
        banners += l == kBanner;
    EXPECT_EQ(banners, 1) << pd.console();
}

TEST_P(RealPd, FailedCreationsPrintTheDeviceLineTheErrorTheReasonAndThePorts)
{
    // A port as a driver would register it, so the ports line has one that is known.
    RegistryValues serialComm("HARDWARE\\DEVICEMAP\\SERIALCOMM", true);
    ASSERT_TRUE(serialComm.good());
    ASSERT_TRUE(serialComm.setString("\\Device\\KolvarTest0", "COM41"));
    EXPECT_NE((portsLine() + " ").find(" COM41 "), std::string::npos) << portsLine();

    TempFolder files;
    // Forward slashes: Pd takes a backslash as an escape.
    const std::string file = (files.path / "notes.txt").generic_string();
    std::ofstream(file) << "not a port\n";
    const std::string folder = files.path.generic_string();

    const std::string noPort = "kolvar~: no port given: the port is the third argument, after "
                               "the two settings: [kolvar~ 8 1 PORT]";
    // After "no port given", where the help is: the folder Pd loaded the class from.
    const std::string helpLine =
        "kolvar~: its help, with an example to try without a sensor: File > Open, " +
        fs::path(dllPath()).parent_path().generic_string() + "/kolvar~-help.pd";
    const std::string missing =
        "no such device (" + systemMessage(ERROR_FILE_NOT_FOUND) + ", error 2)";
    struct Case {
        std::string args;
        std::string device;
        std::string error;
        std::string reason; // a pattern
    } cases[] = {
        {"", "", "Device not specified", noPort},
        {"COM5", "", "Device not specified", noPort}, // a port alone is read as setting1
        {"8 1 COM99", "COM99", "Failed to open device", "kolvar~: COM99: " + missing},
        {"8 1 5", "float", "Failed to open device", "kolvar~: float: " + missing},
        {"8 1 " + file, file, "Failed to open device",
         "kolvar~: " + file + ": not a serial port (.+, error [0-9]+)"},
        // CreateFile refuses a folder with "access denied", as it would a file in use.
        {"8 1 " + folder, folder, "Failed to open device",
         "kolvar~: " + folder + ": not a serial port (.+, error 5)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("kolvar~ " + c.args);
        const std::string text = c.args.empty() ? "kolvar~" : "kolvar~ " + c.args;
        ASSERT_TRUE(pd.send("pd-dyn obj 10 10 " + text));
        const size_t end = pd.sync();
        const std::vector<std::string> got = textsBetween(mark, end);
        std::vector<std::string> want = {"kolvar~: device: " + c.device,
                                         "error: kolvar~: " + c.error, c.reason};
        if (c.reason == noPort)
            want.push_back(helpLine);
        want.push_back(portsLine());
        for (const std::string &l : couldntCreate(text))
            want.push_back(l);
        ASSERT_EQ(got.size(), want.size()) << joined(got);
        for (size_t i = 0; i < want.size(); ++i) {
            if (i == 2 && c.reason.find("(.+") != std::string::npos) {
                static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
                const std::string head = c.reason.substr(0, c.reason.find(" (.+"));
                const std::string code = c.reason.substr(c.reason.rfind(" error ") + 7);
                EXPECT_TRUE(std::regex_match(
                    got[i], std::regex(std::regex_replace(head, special, R"(\$&)") +
                                       " \\(.+, error " + code.substr(0, code.size() - 1) + "\\)")))
                    << got[i];
            } else {
                EXPECT_EQ(got[i], want[i]);
            }
        }
        mark = end;
    }
}

// COM7 is mapped to /dev/null by the test script: a port name that is not a serial line.
TEST_P(RealPd, APortMappedToSomethingElseIsNotASerialPort)
{
    ASSERT_TRUE(pd.send("pd-dyn obj 10 10 kolvar~ 8 1 COM7"));
    const size_t end = pd.sync();
    const std::vector<std::string> got = textsBetween(mark, end);
    ASSERT_EQ(got.size(), 6u) << joined(got);
    EXPECT_EQ(got[0], "kolvar~: device: COM7");
    EXPECT_EQ(got[1], "error: kolvar~: Failed to open device");
    EXPECT_TRUE(std::regex_match(got[2], std::regex("kolvar~: COM7: not a serial port \\(.+, "
                                                    "error [0-9]+\\)")))
        << got[2];
    EXPECT_EQ(got[3], portsLine());
}

TEST_P(RealPd, ASecondObjectOnAPortInUseSaysSo)
{
    DeviceLink dev;
    ASSERT_TRUE(dev.ok()) << dev.error();
    Streamer streamer(dev); // both objects go while it streams
    streamer.start(kReadings);
    ASSERT_TRUE(addSensor("a", "8 1 " + dev.portName()));
    mark = pd.sync();
    ASSERT_TRUE(pd.send("pd-dyn obj 10 300 kolvar~ 8 1 " + dev.portName()));
    const size_t end = pd.sync();
    const std::vector<std::string> got = textsBetween(mark, end);
    ASSERT_TRUE(clearScene());
    pd.sync();
    if (got.size() == 1 && runningUnderWine())
        WINE_DIFFERENCE("a port opened without sharing (share mode 0) opens a second time under "
                        "Wine, so real Pd shows no in-use reason there; Windows refuses it with "
                        "ERROR_ACCESS_DENIED");
    ASSERT_GE(got.size(), 3u) << joined(got);
    EXPECT_EQ(got[1], "error: kolvar~: Failed to open device");
    EXPECT_EQ(got[2], "kolvar~: " + dev.portName() +
                          ": in use by another program or kolvar~ object (" +
                          systemMessage(ERROR_ACCESS_DENIED) + ", error 5)");
}

// Every outlet carries its channel's value in Pd's own float type: against the doubles and
// against their float roundings (tests/e2e/FloatSizeTest.cpp in Linux Pd). The device sends
// without pause, so Wine's reads (which end only with a full 4096-byte buffer) come quickly.
TEST_P(RealPd, ValuesReachAllSixOutletsInPdsFloatSize)
{
    std::string exactRefs, roundedRefs;
    std::vector<double> roundedDiffs;
    for (const devsim::Reading &r : kReadings) {
        const double hz = frequencyOf(r), rounded = static_cast<float>(hz);
        ASSERT_NE(rounded, hz);
        exactRefs += " " + exactText(hz);
        roundedRefs += " " + exactText(rounded);
        roundedDiffs.push_back(hz - rounded);
    }
    DeviceLink dev;
    ASSERT_TRUE(dev.ok()) << dev.error();
    Streamer streamer(dev);
    // The settings as the device gets them: truncated toward zero.
    ASSERT_TRUE(pd.send("pd-dyn obj 10 10 kolvar~ 7.9 -0.5 " + dev.portName()));
    ASSERT_TRUE(pd.send("pd-dyn obj 10 60 kv-diff exact" + exactRefs));
    ASSERT_TRUE(pd.send("pd-dyn obj 10 110 kv-diff rounded" + roundedRefs));
    for (int probe = 1; probe <= 2; ++probe)
        for (int k = 0; k < 6; ++k)
            ASSERT_TRUE(pd.send("pd-dyn connect 0 " + std::to_string(k) + " " +
                                std::to_string(probe) + " " + std::to_string(k)));
    EXPECT_EQ(dev.receive(5000, 3), std::string("\xFF\x07\x00", 3)) << "settings 7 and 0";
    // The port's XON and XOFF characters as the line carries them (Wine hands the DCB's to the
    // pty as VSTART and VSTOP): Windows refuses a DCB whose two are equal.
    const std::string tio = DeviceLink::termios("pty " + dev.portName());
    EXPECT_EQ(termiosField(tio, "vstart"), 0x11) << tio;
    EXPECT_EQ(termiosField(tio, "vstop"), 0x13) << tio;
    EXPECT_EQ(termiosField(tio, "ispeed"), 57600) << tio;
    streamer.start(kReadings);
    const bool doublePd = GetParam().floatSize == 64;
    EXPECT_TRUE(pd.waitFor("exact: 0 0 0 0 0 0", 10000, mark)) << pd.console();
    // Double Pd: the outlets differ from the float roundings by exactly the rounding, as Pd
    // prints it (%g's six digits; its exponents have two or three digits on Windows).
    const std::vector<double> diffs = doublePd ? roundedDiffs : std::vector<double>(6, 0.0);
    EXPECT_TRUE(pd.waitForLine(
        [&](const std::string &l) { return showsValues(l, "rounded", diffs); }, 10000, mark))
        << pd.console();
    ASSERT_TRUE(clearScene());
    pd.sync();
}

TEST_P(RealPd, AHangUpGivesMinusTwoOnEveryChannel)
{
    DeviceLink dev;
    ASSERT_TRUE(dev.ok()) << dev.error();
    Streamer streamer(dev);
    ASSERT_TRUE(addSensor("h", "8 1 " + dev.portName()));
    streamer.start(kReadings);
    std::vector<double> values;
    for (const devsim::Reading &r : kReadings)
        values.push_back(frequencyOf(r));
    ASSERT_TRUE(pd.waitFor("h: " + shown(values), 10000, mark)) << pd.console();
    streamer.stop();
    dev.hangUp();
    Stopwatch t;
    const bool slow = runningUnderWine() && std::getenv("KOLVAR_WINE_SLOW");
    const bool seen = pd.waitFor("h: -2 -2 -2 -2 -2 -2", slow ? 70000 : 5000, mark);
    std::printf("realpd_hangup_to_minus_two: %.0f ms\n", t.ms());
    if (runningUnderWine() && (!seen || t.ms() > 55000)) {
        // The pending read would hold up the deletion and Pd's exit just as long.
        pd.kill();
        WINE_DIFFERENCE("a hang-up does not end a pending serial ReadFile under Wine 8.0: the "
                        "read returns only at the 60 s read time-out (" +
                        std::string(seen ? "-2 came after it" : "no -2 within 5 s") +
                        "; KOLVAR_WINE_SLOW=1 waits for it), where Windows fails the read when "
                        "the adapter goes");
    }
    EXPECT_TRUE(seen) << pd.console();
    ASSERT_TRUE(clearScene());
    pd.sync();
}

// Deleting the objects and quitting Pd while their devices send: both at once, the readers
// ended with their ports closed.
TEST_P(RealPd, DeletionAndQuitWithADeviceThatSendsReturnAtOnce)
{
    DeviceLink a, b;
    ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
    Streamer sa(a), sb(b);
    sa.start(kReadings);
    sb.start(kReadings);
    ASSERT_TRUE(addSensor("d", "8 1 " + a.portName()));
    ASSERT_TRUE(pd.waitFor("d: ", 10000, mark));
    // Pd's own [realtime] around the clear (e2e-host.pd's e2e-timed-clear).
    const size_t before = pd.sync();
    ASSERT_TRUE(pd.send("e2e-timed-clear bang"));
    ASSERT_TRUE(pd.waitFor("cleartime: ", 10000, before)) << pd.console();
    pd.sync();
    double ms = -1;
    for (const std::string &l : pd.linesFrom(before))
        if (l.rfind("cleartime: ", 0) == 0)
            ms = std::atof(l.c_str() + 11);
    std::printf("realpd_delete_streaming: %.1f ms\n", ms);
    EXPECT_GE(ms, 0.0);
    EXPECT_LT(ms, 2000.0);

    dynObjects = 0;
    ASSERT_TRUE(addSensor("q", "8 1 " + b.portName()));
    ASSERT_TRUE(pd.waitFor("q: ", 10000, before)) << pd.console();
    Stopwatch t;
    EXPECT_EQ(pd.stop(), 0) << pd.console();
    std::printf("realpd_quit_streaming: %.0f ms\n", t.ms());
    EXPECT_LT(t.ms(), 5000.0);
}

// COM10 and above open only through the device namespace; the user writes the bare name.
TEST_P(RealPd, APortFromCom10UpOpensByItsBareName)
{
    DeviceLink dev(ports::kHigh);
    ASSERT_TRUE(dev.ok()) << dev.error();
    Streamer streamer(dev);
    ASSERT_TRUE(pd.send("pd-dyn obj 10 10 kolvar~ 8 1 " + std::string(ports::kHigh)));
    const size_t end = pd.sync();
    EXPECT_EQ(textsBetween(mark, end),
              std::vector<std::string>{"kolvar~: device: " + std::string(ports::kHigh)});
    EXPECT_EQ(dev.receive(5000, 3), std::string("\xFF\x08\x01", 3));
    streamer.start(kReadings);
    ASSERT_TRUE(clearScene());
    pd.sync();
}

// Deleting an object whose device has gone quiet: the destructor cancels the pending read.
TEST_P(RealPd, DeletingAnObjectWhoseDeviceIsSilentReturnsAtOnce)
{
    // The library keeps the shipped 60 s read time-out; a platform that cannot cancel the
    // pending read waits all of it.
    if (runningUnderWine() && !std::getenv("KOLVAR_WINE_SLOW"))
        WINE_DIFFERENCE("not run under Wine (set KOLVAR_WINE_SLOW=1 to run it): Wine 8.0 cannot "
                        "cancel a pending serial ReadFile, so deleting an object whose device is "
                        "silent waits out the library's 60 s read time-out (measured by "
                        "PortContract.ACancelEndsAPendingReadAndEveryLaterOne)");
    DeviceLink dev;
    ASSERT_TRUE(dev.ok()) << dev.error();
    ASSERT_TRUE(addSensor("s", "8 1 " + dev.portName()));
    EXPECT_EQ(dev.receive(5000, 3).size(), 3u) << "no settings";
    Sleep(200); // the reader is in its read
    const size_t before = pd.sync();
    ASSERT_TRUE(pd.send("e2e-timed-clear bang"));
    ASSERT_TRUE(pd.waitFor("cleartime: ", 70000, before)) << pd.console();
    pd.sync();
    double ms = -1;
    for (const std::string &l : pd.linesFrom(before))
        if (l.rfind("cleartime: ", 0) == 0)
            ms = std::atof(l.c_str() + 11);
    std::printf("realpd_delete_silent: %.0f ms\n", ms);
    if (runningUnderWine() && ms >= 55000)
        WINE_DIFFERENCE("deleting an object with a silent device took " +
                        std::to_string(static_cast<int>(ms)) +
                        " ms: Wine 8.0 cannot cancel the pending ReadFile");
    EXPECT_LT(ms, 5000.0);
}

TEST_P(RealPd, SixteenObjectsOnSixteenLinesRunSideBySide)
{
    constexpr int kObjects = 16;
    std::vector<std::unique_ptr<DeviceLink>> links;
    std::vector<std::unique_ptr<Streamer>> streamers;
    for (int i = 0; i < kObjects; ++i) {
        links.push_back(std::make_unique<DeviceLink>());
        ASSERT_TRUE(links.back()->ok()) << links.back()->error();
        streamers.push_back(std::make_unique<Streamer>(*links.back()));
    }
    std::vector<std::string> want;
    for (int i = 0; i < kObjects; ++i) {
        const double hz[6] = {100.0 + i, 200.0 + i, 300.0 + i, 400.0 + i, 500.0 + i, 600.0 + i};
        streamers[size_t(i)]->start(roundOf(hz));
        ASSERT_TRUE(addSensor("s" + std::to_string(i), "8 1 " + links[size_t(i)]->portName()));
        want.push_back("s" + std::to_string(i) + ": " +
                       shown(std::vector<double>(std::begin(hz), std::end(hz))));
    }
    for (const std::string &line : want)
        EXPECT_TRUE(pd.waitFor(line, 15000, mark)) << line << "\n" << pd.console();
    ASSERT_TRUE(clearScene()); // while they all send
    pd.sync();
}

// With DSP off the outlets hold (nothing fills them); with DSP on again they carry what the
// device sent meanwhile.
TEST_P(RealPd, DspOffHoldsTheOutletsAndDspOnResumesThem)
{
    DeviceLink dev;
    ASSERT_TRUE(dev.ok()) << dev.error();
    Streamer streamer(dev);
    ASSERT_TRUE(addSensor("p", "8 1 " + dev.portName()));
    const double first[6] = {110, 220, 330, 440, 550, 660},
                 second[6] = {111, 222, 333, 444, 555, 666};
    const std::string firstLine = "p: " + shown({110, 220, 330, 440, 550, 660});
    const std::string secondLine = "p: " + shown({111, 222, 333, 444, 555, 666});
    streamer.start(roundOf(first));
    ASSERT_TRUE(pd.waitFor(firstLine, 10000, mark)) << pd.console();
    ASSERT_TRUE(pd.send("pd dsp 0"));
    const size_t off = pd.sync();
    streamer.start(roundOf(second));
    Sleep(1500); // the reader has the second round; the outlets do not
    ASSERT_TRUE(pd.send("pd dsp 1"));
    const size_t on = pd.sync();
    for (const std::string &l : textsBetween(off, on))
        EXPECT_NE(l, secondLine) << "a value reached the outlets with DSP off";
    EXPECT_TRUE(pd.waitFor(secondLine, 10000, on)) << pd.console();
    ASSERT_TRUE(clearScene());
    pd.sync();
}

// kolvar-reopen~'s library, from the folder of kolvar~'s, on a COM port that the SERIALCOMM
// listing does not hold (though Wine maps it to a device that is there): made, it says once that
// it waits, and over several of its looks it never takes the port. (Its control outlet's first
// 0 may come before the connection that these messages make after the object.)
TEST_P(RealPd, TheReopenClassBesideTheLibraryWaitsForAnUnlistedComPort)
{
    ListedComPort com(ports::kDevice);
    ASSERT_TRUE(com.good() && com.vanish());
    ASSERT_TRUE(addReopen("r", "8 1 " + com.name()));
    const std::string waits = "kolvar-reopen~: waiting for " + com.name();
    EXPECT_TRUE(pd.waitFor(waits, 5000, mark)) << pd.console();
    Sleep(1000); // four looks at the listing
    const size_t end = pd.sync();
    int waiting = 0;
    for (const std::string &l : textsBetween(mark, end)) {
        waiting += l == waits;
        EXPECT_EQ(l.find("couldn't create"), std::string::npos) << pd.console();
        EXPECT_EQ(l.find("device: "), std::string::npos) << pd.console();
        EXPECT_NE(l, "r-open: 1") << pd.console();
    }
    EXPECT_EQ(waiting, 1) << pd.console();
    ASSERT_TRUE(clearScene());
    pd.sync();
}

// kolvar-reopen~ on a COM port that comes and goes in the SERIALCOMM listing, as a USB
// adapter's name does: away for a minute it prints at most two lines (the one that says it
// waits), and once the name is listed again, with a device sending behind it, its values are
// back within 2 s.
TEST_P(RealPd, TheReopenClassIsBackWithinTwoSecondsOfItsComPortsListingAndQuietMeanwhile)
{
    ListedComPort com(ports::kDevice);
    ASSERT_TRUE(com.good() && com.vanish());
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    Streamer streamer(dev); // before the object: it is deleted while the device streams
    ASSERT_TRUE(addReopen("r", "8 1 " + com.name()));
    ASSERT_TRUE(pd.waitFor("kolvar-reopen~: waiting for " + com.name(), 5000, mark))
        << pd.console();
    // The whole minute on the release package's own DLLs in each float size's Pd 0.55; a few
    // seconds elsewhere, which show the same looks and keep the suite short.
    const bool minute = std::getenv("KOLVAR_WIN_PD_PACKAGE") && GetParam().version == "0.55.2";
    Sleep(minute ? 60000 : 5000);
    std::vector<std::string> said;
    for (const std::string &l : textsBetween(mark, pd.sync()))
        if (l.rfind("r: ", 0) != 0 && l.rfind("r-open: ", 0) != 0)
            said.push_back(l);
    std::printf("realpd_reopen_lines_away_%ds: %d lines\n", minute ? 60 : 5,
                static_cast<int>(said.size()));
    EXPECT_LE(said.size(), 2u) << pd.console();

    std::vector<double> values;
    for (const devsim::Reading &r : kReadings)
        values.push_back(frequencyOf(r));
    streamer.start(kReadings);
    const size_t back = pd.sync();
    Stopwatch t;
    ASSERT_TRUE(com.appear());
    const bool seen = pd.waitFor("r: " + shown(values), 2000, back);
    std::printf("realpd_reopen_com_back_ms: %.0f ms\n", t.ms());
    EXPECT_TRUE(seen) << pd.console();
    EXPECT_TRUE(pd.waitFor("r-open: 1", 2000, back)) << pd.console();
    ASSERT_TRUE(clearScene());
    pd.sync();
}

// An adapter unplugged: its name leaves the listing and its reads end (here: -2), the control
// outlet says 0 and the object waits; plugged in again, it is read again. Under Wine the end
// of the reads comes only with the 60 s read time-out, as a hang-up's does
// (AHangUpGivesMinusTwoOnEveryChannel): KOLVAR_WINE_SLOW=1 waits for it (two minutes).
TEST_P(RealPd, TheReopenClassGivesMinusTwoWhenItsAdapterGoesAndReadsItAgainWhenItIsBack)
{
    if (runningUnderWine() && !std::getenv("KOLVAR_WINE_SLOW"))
        WINE_DIFFERENCE("a pending serial ReadFile ends only at the 60 s read time-out under "
                        "Wine 8.0, where Windows fails it when the adapter goes "
                        "(KOLVAR_WINE_SLOW=1 waits for it)");
    // Under Wine the read that is pending when the line goes quiet returns what it has at the
    // time-out, and the next one nothing at the next: up to two minutes (SetUp gives Pd room
    // for it when KOLVAR_WINE_SLOW is set).
    ListedComPort com(ports::kDevice);
    ASSERT_TRUE(com.good() && com.appear());
    auto dev = std::make_unique<DeviceLink>(ports::kDevice);
    ASSERT_TRUE(dev->ok()) << dev->error();
    auto streamer = std::make_unique<Streamer>(*dev);
    streamer->start(kReadings);
    std::vector<double> values;
    for (const devsim::Reading &r : kReadings)
        values.push_back(frequencyOf(r));
    ASSERT_TRUE(addReopen("u", "8 1 " + com.name()));
    ASSERT_TRUE(pd.waitFor("u: " + shown(values), 10000, mark)) << pd.console();

    // Gone: nothing more on the line (a new link empties it, and what the old one still had
    // on its way to the hub goes with it), and the name leaves the listing.
    streamer.reset();
    dev = std::make_unique<DeviceLink>(ports::kDevice);
    ASSERT_TRUE(dev->ok()) << dev->error();
    ASSERT_TRUE(com.vanish());
    const size_t gone = pd.sync();
    EXPECT_TRUE(pd.waitFor("u: -2 -2 -2 -2 -2 -2", 130000, gone)) << pd.console();
    EXPECT_TRUE(pd.waitFor("u-open: 0", 5000, gone)) << pd.console();
    EXPECT_TRUE(pd.waitFor("kolvar-reopen~: waiting for " + com.name(), 5000, gone));

    streamer = std::make_unique<Streamer>(*dev);
    streamer->start(kReadings);
    const size_t back = pd.sync();
    ASSERT_TRUE(com.appear());
    EXPECT_TRUE(pd.waitFor("u: " + shown(values), 2000, back)) << pd.console();
    EXPECT_TRUE(pd.waitFor("u-open: 1", 2000, back)) << pd.console();
    ASSERT_TRUE(clearScene());
    pd.sync();
}

INSTANTIATE_TEST_SUITE_P(WinPd, RealPd, ::testing::ValuesIn(flavoursIn(env("KOLVAR_WIN_PDS"))),
                         flavourName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RealPd);

TEST(RealPdFlavours, ThisRunHasPdsToTest)
{
    EXPECT_FALSE(flavoursIn(env("KOLVAR_WIN_PDS")).empty())
        << "KOLVAR_WIN_PDS names no Pd (scripts/run-windows-tests.sh sets it)";
}

// This run's library in a Pd of the other float size, under the name that Pd tries first:
// Pd refuses it, and kolvar~ names the file that Pd needs instead of printing its banner.
TEST(RealPdOtherFloatSize, ALibraryOfTheOtherFloatSizeNamesTheFileThatPdNeeds)
{
    const std::vector<Flavour> mine = flavoursIn(env("KOLVAR_WIN_PDS"));
    ASSERT_FALSE(mine.empty());
    const int size = mine[0].floatSize, other = size == 64 ? 32 : 64;
    const Flavour *pd = flavourNamed("0.55.2-" + std::to_string(other));
    ASSERT_NE(pd, nullptr) << "KOLVAR_WIN_PD_ALL has no Pd 0.55.2 of " << other << "-bit floats";
    TempFolder dir;
    const std::string as = other == 64 ? "kolvar~.windows-amd64-64.dll" : "kolvar~.dll";
    fs::copy_file(dllPath(), dir.path / as);
    writeQuittingPatch(dir.path / "refused.pd", {"#X obj 10 10 kolvar~"}, 300);

    WinPd run;
    WinPd::Options o;
    o.pdDir = pd->pdDir;
    o.paths = {dir.path.string()};
    o.patch = (dir.path / "refused.pd").string();
    o.control = false;
    ASSERT_TRUE(run.start(o));
    ASSERT_EQ(run.waitExit(30000), 0) << run.console();
    const std::string refusal = "refusing to load " + std::to_string(size) +
                                "bit-float object 'kolvar~' into " + std::to_string(other) +
                                "bit-float Pd";
    const std::string ours = "error: kolvar~: not loaded: this " + std::to_string(other) +
                             "-bit-float Pd needs " +
                             (other == 64 ? "kolvar~.windows-amd64-64.dll" : "kolvar~.m_amd64") +
                             ", the library for its float size";
    int refusals = 0, errors = 0, banners = 0;
    for (const std::string &l : run.linesFrom(0)) {
        refusals += l.find(refusal) != std::string::npos;
        errors += l == ours;
        banners += l == kBanner;
    }
    EXPECT_EQ(refusals, 1) << run.console();
    EXPECT_EQ(errors, 1) << run.console();
    EXPECT_EQ(banners, 0) << run.console();
}

namespace
{

// The package folder kolvar~ installed in the Wine user's Pd folder (%AppData%\Pd), where
// every Pd looks by itself; removed again at the end.
struct InstalledPackage {
    fs::path folder;
    explicit InstalledPackage(const std::string &package)
    {
        folder = fs::path(env("APPDATA")) / "Pd" / "kolvar~";
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::create_directories(folder.parent_path());
        fs::copy(package, folder, fs::copy_options::recursive);
    }
    ~InstalledPackage()
    {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

// The console of Pd `f` started with -verbose on `patch`, which quits by itself.
std::vector<std::string> verboseRun(const Flavour &f, const fs::path &patch)
{
    WinPd run;
    WinPd::Options o;
    o.pdDir = f.pdDir;
    o.patch = patch.string();
    o.control = false;
    o.extraArgs = {"-verbose"};
    EXPECT_TRUE(run.start(o));
    EXPECT_EQ(run.waitExit(30000), 0) << run.console();
    return run.linesFrom(0);
}

// The library file of `cls` for Pd `f` in the package: its float size's name.
std::string ownFile(const std::string &cls, const Flavour &f)
{
    return cls + (f.floatSize == 64 ? ".windows-amd64-64.dll" : ".m_amd64");
}

} // namespace

// The package as users install it: its folder kolvar~ in the user's Pd folder (%AppData%\Pd),
// where every Pd looks by itself; each Pd loads the file of its own float size, by name.
TEST(RealPdPackage, EachPdFindsItsOwnFileInTheUsersPdFolder)
{
    const std::string package = windowsPath(env("KOLVAR_WIN_PD_PACKAGE"));
    if (package.empty())
        GTEST_SKIP() << "KOLVAR_WIN_PD_PACKAGE is not set: the run has one float size's "
                        "library only";
    const std::vector<Flavour> all = flavoursIn(env("KOLVAR_WIN_PD_ALL"));
    ASSERT_FALSE(all.empty());
    ASSERT_FALSE(env("APPDATA").empty());
    InstalledPackage installed(package);
    TempFolder dir;
    writeQuittingPatch(dir.path / "installed.pd", {"#X obj 10 10 kolvar~ 8 1 COM99"}, 300);

    for (const Flavour &f : all) {
        SCOPED_TRACE(f.name);
        const std::vector<std::string> lines = verboseRun(f, dir.path / "installed.pd");
        bool loadedOwn = false, banner = false, device = false;
        for (const std::string &l : lines) {
            loadedOwn = loadedOwn || l.find("/Pd/kolvar~/" + ownFile("kolvar~", f) +
                                            " and succeeded") != std::string::npos;
            banner = banner || l == kBanner;
            device = device || l == "kolvar~: device: COM99";
            EXPECT_EQ(l.find("refusing to load"), std::string::npos) << l;
        }
        EXPECT_TRUE(loadedOwn && banner && device) << joined(lines);
    }
}

// kolvar-reopen~ from the installed package, as a patch names it: by the folder's name, or by
// its own once the folder is declared. Each Pd loads the class's file of its own float size,
// and the object waits for its port (one absent from the SERIALCOMM listing).
TEST(RealPdPackage, EachPdFindsItsOwnReopenLibraryByBothNames)
{
    const std::string package = windowsPath(env("KOLVAR_WIN_PD_PACKAGE"));
    if (package.empty())
        GTEST_SKIP() << "KOLVAR_WIN_PD_PACKAGE is not set: the run has one float size's "
                        "library only";
    const std::vector<Flavour> all = flavoursIn(env("KOLVAR_WIN_PD_ALL"));
    ASSERT_FALSE(all.empty());
    ASSERT_FALSE(env("APPDATA").empty());
    InstalledPackage installed(package);
    ListedComPort com("COM98");
    ASSERT_TRUE(com.good() && com.vanish());
    TempFolder dir;
    writeQuittingPatch(dir.path / "by-folder.pd",
                       {"#X obj 10 10 kolvar~/kolvar-reopen~ 8 1 " + com.name()}, 500);
    writeQuittingPatch(dir.path / "declared.pd", {"#X obj 10 10 kolvar-reopen~ 8 1 " + com.name()},
                       500, "#X declare -path kolvar~");

    for (const Flavour &f : all)
        for (const char *patch : {"by-folder.pd", "declared.pd"}) {
            SCOPED_TRACE(f.name + " " + patch);
            const std::vector<std::string> lines = verboseRun(f, dir.path / patch);
            bool loadedOwn = false;
            int waiting = 0;
            for (const std::string &l : lines) {
                loadedOwn = loadedOwn || l.find("/Pd/kolvar~/" + ownFile("kolvar-reopen~", f) +
                                                " and succeeded") != std::string::npos;
                waiting += l == "kolvar-reopen~: waiting for " + com.name();
                EXPECT_EQ(l.find("refusing to load"), std::string::npos) << l;
                EXPECT_EQ(l.find("couldn't create"), std::string::npos) << l;
            }
            EXPECT_TRUE(loadedOwn) << joined(lines);
            EXPECT_EQ(waiting, 1) << joined(lines);
        }
}

// The harness's listing, as kolvar-reopen~ reads it: a port the test takes out is absent for
// the class, and present from the moment the test lists it; the listing is as before at the end.
TEST(ListedComPortTest, ThePortIsPresentExactlyWhileTheTestListsIt)
{
    const bool before = serialPortPresent(ports::kDevice);
    {
        ListedComPort com(ports::kDevice);
        ASSERT_TRUE(com.good());
        EXPECT_FALSE(serialPortPresent(com.name()));
        ASSERT_TRUE(com.appear());
        EXPECT_TRUE(serialPortPresent(com.name()));
        ASSERT_TRUE(com.vanish());
        EXPECT_FALSE(serialPortPresent(com.name()));
        EXPECT_FALSE(com.listed());
    }
    EXPECT_EQ(serialPortPresent(ports::kDevice), before);
}
