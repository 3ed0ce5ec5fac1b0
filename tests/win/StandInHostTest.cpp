// kolvar~.dll in the stand-in host: the library loads with only the stand-in pd.dll to
// resolve its Pd imports, registers its class, makes objects from creation arguments against
// Wine COM ports, fills its outlets block by block, reports failures on the console, deletes
// its objects and unloads, all from the host's thread.
#include "StandInHost.h"

#include "DeviceLink.h"
#include "RegistryValues.h"
#include "SerialPortList.h"
#include "Streamer.h"
#include "WinePorts.h"
#include "WineSupport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Arg = StandInHost::Arg;

const double kHz[6] = {110, 220, 330, 440, 550, 660};

// A reading's frequency as the outlets carry it, in the host's sample type: float, or the
// double as computed in a double-precision host.
t_sample sampleOf(const devsim::Reading &r)
{
    return static_cast<t_sample>(frequencyOf(r));
}

std::string dllPath()
{
    const char *over = std::getenv("KOLVAR_DLL");
    return windowsPath(over && *over ? over : KOLVAR_DLL_PATH);
}

std::vector<std::string> console()
{
    std::vector<std::string> lines;
    for (int i = 0; i < standin_console_size(); ++i)
        lines.push_back(standin_console_line(i));
    return lines;
}

// A pattern that matches `text` and nothing else.
std::string exactly(const std::string &text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// One line per pattern, each matching its pattern in full.
bool linesMatch(const std::vector<std::string> &lines, const std::vector<std::string> &patterns)
{
    if (lines.size() != patterns.size())
        return false;
    for (size_t i = 0; i < lines.size(); ++i)
        if (!std::regex_match(lines[i], std::regex(patterns[i])))
            return false;
    return true;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const auto &l : lines)
        s += "\n  " + l;
    return s;
}

class HostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        standin_console_clear();
        ASSERT_TRUE(host.load(dllPath())) << host.error();
        standin_console_clear();
        liveBefore = standin_live_objects();
    }
    void TearDown() override
    {
        EXPECT_EQ(standin_live_objects(), liveBefore) << "objects left behind";
        EXPECT_EQ(standin_foreign_thread_calls(), 0) << "Pd called from another thread";
        EXPECT_TRUE(host.unload()) << "kolvar~.dll still loaded after FreeLibrary";
    }

    StandInHost host;
    int liveBefore = 0;
};

} // namespace

TEST(StandInHost, TheLibraryLoadsRegistersItsClassAndUnloads)
{
    standin_console_clear();
    const int classesBefore = standin_call_count("class_new");
    StandInHost host;
    ASSERT_TRUE(host.load(dllPath())) << host.error();
    EXPECT_EQ(standin_call_count("class_new"), classesBefore + 1);

    t_class *c = host.pdClass();
    EXPECT_EQ(standin_class_flags(c), CLASS_DEFAULT);
    EXPECT_EQ(standin_class_arg(c, 0), A_GIMME);
    EXPECT_EQ(standin_class_arg(c, 1), A_NULL);
    EXPECT_GE(standin_class_size(c), sizeof(t_object) + 7 * sizeof(void *));
    EXPECT_NE(standin_class_new(c), nullptr);
    EXPECT_NE(standin_class_free(c), nullptr);
    EXPECT_NE(standin_class_bang(c), nullptr);
    int dspArg = -1;
    EXPECT_NE(standin_class_method(c, "dsp", &dspArg), nullptr);
    EXPECT_EQ(dspArg, A_CANT);

    const auto lines = console();
    ASSERT_EQ(lines.size(), 1u) << joined(lines);
    EXPECT_EQ(lines[0].rfind("post: kolvar~: ", 0), 0u) << lines[0];
    EXPECT_EQ(standin_foreign_thread_calls(), 0);
    EXPECT_TRUE(host.unload());
}

TEST_F(HostTest, AnObjectSendsItsSettingsAndOutputsItsChannelsBlockByBlock)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    Streamer streamer(dev); // before the object: it is deleted while the device streams

    t_object *x = host.create(
        {Arg{false, 7.9f, ""}, Arg{false, -0.5f, ""}, StandInHost::sym(ports::kDevice)});
    ASSERT_NE(x, nullptr) << joined(console());
    EXPECT_EQ(console(), std::vector<std::string>{"post: kolvar~: device: COM5"});
    EXPECT_EQ(dev.receive(2000, 3), std::string("\xFF\x07\x00", 3)) << "settings 7 and 0";
    // The port's XON and XOFF characters as the line carries them (Wine hands the DCB's to the
    // pty as VSTART and VSTOP): Windows refuses a DCB whose two are equal.
    const std::string tio = DeviceLink::termios(ports::kDevice);
    EXPECT_EQ(termiosField(tio, "vstart"), 0x11) << tio;
    EXPECT_EQ(termiosField(tio, "vstop"), 0x13) << tio;
    ASSERT_EQ(standin_outlet_count(x), 6);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(standin_outlet_type(x, k), &s_signal) << "outlet " << k;

    constexpr int kBlock = 64;
    ASSERT_TRUE(host.startDsp(x, kBlock));
    ASSERT_TRUE(host.runBlock());
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(host.outlet(k)[0], 0.0) << "before its first reading a channel outputs 0";

    const auto round = roundOf(kHz);
    streamer.start(round);
    bool all = false;
    int blocks = 0;
    for (Stopwatch t; !all && t.ms() < 10000; ++blocks) {
        ASSERT_TRUE(host.runBlock()) << "perform did not return w + 9";
        all = true;
        for (int k = 0; k < 6; ++k)
            all = all && host.outlet(k)[0] == sampleOf(round[size_t(k)]);
        if (!all)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(all) << "outlets never carried the streamed frequencies";
    for (int k = 0; k < 6; ++k)
        for (int i = 0; i < kBlock; ++i)
            ASSERT_EQ(host.outlet(k)[size_t(i)], host.outlet(k)[0]) << "outlet " << k;

    // bang: no effect, no output.
    host.bang(x);
    ASSERT_TRUE(host.runBlock());
    EXPECT_EQ(console().size(), 1u) << joined(console());
    EXPECT_EQ(host.outlet(0)[0], sampleOf(round[0]));

    Stopwatch t;
    host.destroy(x);
    const double ms = t.ms();
    std::printf("standin_delete_streaming: %.1f ms\nstandin_blocks_until_values: %d blocks\n", ms,
                blocks);
    EXPECT_LT(ms, 5000.0);
}

// Frequencies a float cannot hold: a host built with a double t_sample (Pd's double
// precision) gets them as the model computed them, a float host their roundings.
TEST_F(HostTest, OutletsCarryTheValuesInTheHostsSampleType)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    Streamer streamer(dev);
    t_object *x =
        host.create({StandInHost::num(8), StandInHost::num(1), StandInHost::sym(ports::kDevice)});
    ASSERT_NE(x, nullptr) << joined(console());
    EXPECT_EQ(dev.receive(2000, 3).size(), 3u) << "no settings";
    ASSERT_TRUE(host.startDsp(x, 64));

    const std::vector<devsim::Reading> round = {{0, 440, 16000003},  {1, 441, 13},
                                                {2, 12345, 9876543}, {3, 60, 16000001},
                                                {4, 3, 7},           {5, 1000, 16000007}};
    for (const devsim::Reading &r : round)
        ASSERT_NE(static_cast<double>(static_cast<float>(frequencyOf(r))), frequencyOf(r));
    streamer.start(round);
    bool all = false;
    for (Stopwatch t; !all && t.ms() < 10000;) {
        ASSERT_TRUE(host.runBlock());
        all = true;
        for (int k = 0; k < 6; ++k)
            all = all && host.outlet(k)[0] == sampleOf(round[size_t(k)]);
        if (!all)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string got;
    for (int k = 0; k < 6; ++k) {
        char buf[40];
        std::snprintf(buf, sizeof buf, " %.17g", static_cast<double>(host.outlet(k)[0]));
        got += buf;
    }
    EXPECT_TRUE(all) << "outlets (t_sample of " << sizeof(t_sample) << " bytes):" << got;
    // While the device still streams: Wine cannot cancel the read of a silent port.
    host.destroy(x);
}

TEST_F(HostTest, FailedCreationsPrintTheDeviceLineTheErrorTheReasonAndThePortsAndLeaveNothing)
{
    // A port as a driver would register it, so the ports line has one that is known.
    RegistryValues serialComm("HARDWARE\\DEVICEMAP\\SERIALCOMM", true);
    ASSERT_TRUE(serialComm.good());
    ASSERT_TRUE(serialComm.setString("\\Device\\KolvarTest0", "COM41"));
    std::string portsLine = "post: kolvar~: serial ports here:";
    for (const std::string &port : listSerialPorts())
        portsLine += " " + port;
    EXPECT_NE((portsLine + " ").find(" COM41 "), std::string::npos) << portsLine;

    // The reason line: ours after "Device not specified"; after a failed open the words
    // other systems give, then the system's message (Wine's words differ from Windows') and
    // its code.
    const std::string noPort = exactly("post: kolvar~: no port given: the port is the third "
                                       "argument, after the two settings: [kolvar~ 8 1 PORT]");
    const auto systemSays = [](const std::string &port, const std::string &words,
                               const std::string &code) {
        return exactly("post: kolvar~: " + port + ": " + words + " (") +
               "[^\r\n]*[^.\r\n ], error " + code + "\\)";
    };
    struct Case {
        const char *what;
        std::vector<Arg> args;
        std::vector<std::string> console; // patterns, one per line
    };
    const std::string deviceLine = "post: kolvar~: device: ";
    const std::string notSpecified = exactly("error: kolvar~: Device not specified");
    const std::string openFailed = exactly("error: kolvar~: Failed to open device");
    const std::string ports = exactly(portsLine);
    const Case cases[] = {
        {"no arguments", {}, {exactly(deviceLine), notSpecified, noPort, ports}},
        {"a port name as the only argument",
         {StandInHost::sym(ports::kDevice)},
         {exactly(deviceLine), notSpecified, noPort, ports}},
        {"a missing port",
         {StandInHost::num(8), StandInHost::num(1), StandInHost::sym(ports::kMissing)},
         {exactly(deviceLine + ports::kMissing), openFailed,
          systemSays(ports::kMissing, "no such device", "2"), ports}}, // ERROR_FILE_NOT_FOUND
        {"not a port",
         {StandInHost::num(8), StandInHost::num(1), StandInHost::sym(ports::kNotAPort)},
         {exactly(deviceLine + ports::kNotAPort), openFailed,
          systemSays(ports::kNotAPort, "not a serial port", "[0-9]+"), ports}},
        {"a number as the device",
         {StandInHost::num(8), StandInHost::num(1), StandInHost::num(5)},
         {exactly(deviceLine + "float"), openFailed, systemSays("float", "no such device", "2"),
          ports}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        standin_console_clear();
        standin_dsp_clear();
        EXPECT_EQ(host.create(c.args), nullptr);
        EXPECT_TRUE(linesMatch(console(), c.console)) << joined(console());
        EXPECT_EQ(standin_live_objects(), liveBefore) << "the failed object was not released";
        EXPECT_EQ(standin_dsp_size(), 0);
    }
}

TEST_F(HostTest, ASecondObjectOnAPortInUseSaysSo)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    Streamer streamer(dev); // both objects are deleted while it streams
    const std::vector<Arg> args = {StandInHost::num(8), StandInHost::num(1),
                                   StandInHost::sym(ports::kDevice)};
    t_object *first = host.create(args);
    ASSERT_NE(first, nullptr) << joined(console());
    streamer.start(roundOf(kHz));
    standin_console_clear();
    t_object *second = host.create(args);
    if (second && runningUnderWine()) {
        host.destroy(second);
        host.destroy(first);
        WINE_DIFFERENCE("a COM port opened without sharing (share mode 0) opens a second time "
                        "under Wine, so the in-use reason cannot be seen there; Windows refuses "
                        "it with ERROR_ACCESS_DENIED");
    }
    EXPECT_EQ(second, nullptr);
    const std::vector<std::string> want = {
        exactly("post: kolvar~: device: COM5"), exactly("error: kolvar~: Failed to open device"),
        exactly("post: kolvar~: COM5: in use by another program or kolvar~ object (") +
            "[^\r\n]*, error 5\\)",
        "post: kolvar~: serial ports here:.*"};
    EXPECT_TRUE(linesMatch(console(), want)) << joined(console());
    if (second)
        host.destroy(second);
    host.destroy(first);
}

TEST_F(HostTest, APortFromCom10UpOpensByItsBareName)
{
    DeviceLink dev(ports::kHigh);
    ASSERT_TRUE(dev.ok()) << dev.error();
    Streamer streamer(dev);
    t_object *x =
        host.create({StandInHost::num(8), StandInHost::num(1), StandInHost::sym(ports::kHigh)});
    ASSERT_NE(x, nullptr) << joined(console());
    // The device line shows the name as the user wrote it.
    EXPECT_EQ(console(), std::vector<std::string>{"post: kolvar~: device: COM12"});
    EXPECT_EQ(dev.receive(2000, 3), std::string("\xFF\x08\x01", 3));
    streamer.start(roundOf(kHz));
    host.destroy(x);
}

TEST_F(HostTest, DeletingAnObjectWithASilentDeviceReturnsWithinMilliseconds)
{
    // The library keeps the shipped 60 s read time-out; a platform that cannot cancel the
    // pending read waits all of it.
    if (runningUnderWine() && !std::getenv("KOLVAR_WINE_SLOW"))
        WINE_DIFFERENCE("not run under Wine (set KOLVAR_WINE_SLOW=1 to run it): Wine 8.0 cannot "
                        "cancel a pending serial ReadFile, so deleting an object whose device is "
                        "silent waits out the library's 60 s read time-out (measured by "
                        "PortContract.ACancelEndsAPendingReadAndEveryLaterOne)");
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    t_object *x =
        host.create({StandInHost::num(8), StandInHost::num(1), StandInHost::sym(ports::kDevice)});
    ASSERT_NE(x, nullptr) << joined(console());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Stopwatch t;
    host.destroy(x);
    const double ms = t.ms();
    std::printf("standin_delete_silent: %.0f ms\n", ms);
    EXPECT_LT(ms, 61000.0) << "not even the read time-out ended the reader";
    if (runningUnderWine() && ms >= 55000)
        WINE_DIFFERENCE("deleting an object with a silent device took " +
                        std::to_string(static_cast<int>(ms)) +
                        " ms: Wine 8.0 cannot cancel the pending ReadFile");
    EXPECT_LT(ms, 5000.0);
}
