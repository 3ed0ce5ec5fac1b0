// kolvar~ against real Linux serial drivers, run inside the test machine (tests/vm): the
// same checks on cdc-acm (rig "acm": a USB gadget on dummy_hcd, the device's end ttyGS0
// driven by the simulator here in the machine) and on ftdi_sio (rig "ftdi": QEMU's
// emulated FTDI adapter, the device's end driven by the simulator on the host, which this
// program steers over the second serial port).
#include "DeviceSimulator.h"
#include "Figures.h"
#include "PdScene.h"
#include "ProcInfo.h"
#include "ReadCanceller.h"
#include "SensorReader2.h"
#include "SerialStream.h"
#include "Wire.h"
#include "Wait.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <linux/serial.h>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using devsim::Format;
using testsupport::all;
using testsupport::probeLine;

namespace
{

constexpr int kWaitMs = 10000; // emulated machines are slow; a hang still fails in seconds

// Where run-vm-tests.sh puts what Pd loads here: fixed paths outside /tmp, which the machine
// mounts a tmpfs over (the build's own paths are hidden there when the clone is under /tmp).
const std::string kExternalDir = "/kolvar/external"; // kolvar~.pd_linux and its patches
const std::string kPatchDir = "/kolvar/patches";     // the host patch and its abstractions

// Says what the machine lacks before any check runs, instead of every check failing on it.
class MachineFiles : public ::testing::Environment
{
public:
    void SetUp() override
    {
        std::string missing;
        for (const std::string &f : {kExternalDir + "/kolvar~.pd_linux", kPatchDir + "/e2e-host.pd",
                                     kPatchDir + "/kv-watch.pd"})
            if (access(f.c_str(), R_OK) != 0)
                missing += " " + f;
        if (!missing.empty())
            FAIL() << "vm: missing in the machine:" << missing;
    }
};
::testing::Environment *const machineFiles = ::testing::AddGlobalTestEnvironment(new MachineFiles);
const std::vector<double> kFreqs = {110, 220, 330, 440, 550, 660};

using Clock = std::chrono::steady_clock;

std::string rig()
{
    const char *r = std::getenv("KOLVAR_VM_RIG");
    return r ? r : "";
}

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::vector<std::string> nodes(const std::string &prefix)
{
    std::vector<std::string> out;
    if (DIR *d = opendir("/dev")) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                out.push_back("/dev/" + std::string(e->d_name));
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A node named prefix* that is not in `old`, once it has appeared; "" after the time.
std::string newNode(const std::string &prefix, const std::vector<std::string> &old, int ms)
{
    std::string found;
    testsupport::waitUntil(
        [&] {
            for (const auto &n : nodes(prefix))
                if (std::find(old.begin(), old.end(), n) == old.end() &&
                    access(n.c_str(), R_OK) == 0)
                    found = n;
            return !found.empty();
        },
        ms, 5);
    return found;
}

std::string hex(const std::array<unsigned char, 3> &b)
{
    char s[16];
    std::snprintf(s, sizeof s, "%02x %02x %02x", b[0], b[1], b[2]);
    return s;
}

// True once `node` has been removed (a driver removes it on disconnect, held open or not).
bool gone(const std::string &node)
{
    return testsupport::waitUntil([&] { return node.empty() || access(node.c_str(), F_OK) != 0; },
                                  kWaitMs, 2);
}

// What the device sends: a kolvar-sim command line's worth.
struct Feed {
    Format format = Format::Binary;
    double rate = 720;
    long limit = -1;
    std::string args() const
    {
        std::string a = "--rate " + std::to_string(static_cast<long>(rate));
        if (format == Format::Text)
            a += " --text";
        if (limit >= 0)
            a += " --limit " + std::to_string(limit);
        return a;
    }
};

// The device's side of the rig: plugs a device in, sends, unplugs it.
class Device
{
public:
    virtual ~Device() = default;
    // Connects a device that sends `feed` once it has the settings; the port's node, "" if
    // none appeared.
    virtual std::string plug(const Feed &feed) = 0;
    // Settings messages the device has received since the plug.
    virtual std::vector<std::string> settings() = 0;
    virtual bool unplug() = 0;
    // Readings the device's simulator dropped (its port full) up to the last unplug: a gap
    // it made itself, not one the port made.
    long dropped() const { return droppedCount; }

protected:
    long droppedCount = 0;
};

// Rig "acm": the gadget's ttyGS0 here. Unplugging removes the gadget (rmmod g_serial, which
// waits for ttyGS0 to be closed, so the simulator goes first); plugging loads it again.
// (Disconnecting through the UDC's soft_connect left dummy_hcd unable to enumerate again.)
class GadgetDevice : public Device
{
public:
    ~GadgetDevice() override { sim.reset(); }
    std::string plug(const Feed &feed) override
    {
        sim.reset();
        const auto old = nodes("ttyACM");
        std::string node;
        if (access("/sys/module/g_serial", F_OK) == 0 && !old.empty()) {
            node = old.back(); // plugged in since boot
        } else {
            // dummy_hcd's enumeration under emulation sometimes fails (EPROTO) and gives up
            // after its retries: then the gadget is loaded once more.
            for (int attempt = 0; attempt < 3 && node.empty(); ++attempt) {
                if (attempt > 0)
                    std::system("rmmod g_serial");
                if (std::system("modprobe g_serial") != 0)
                    return "";
                node = newNode("ttyACM", old, kWaitMs);
            }
        }
        if (node.empty() || !gadgetEnd())
            return "";
        devsim::SimOptions o;
        o.format = feed.format;
        o.rate = feed.rate;
        o.limit = feed.limit;
        std::copy(kFreqs.begin(), kFreqs.end(), o.frequencies);
        sim.reset(new devsim::DeviceSimulator(o));
        if (!sim->openPort("/dev/ttyGS0") || !sim->start())
            return "";
        current = node;
        return node;
    }
    std::vector<std::string> settings() override
    {
        std::vector<std::string> out;
        if (sim)
            for (const auto &s : sim->settings())
                out.push_back(hex(s));
        return out;
    }
    bool unplug() override
    {
        droppedCount = sim ? sim->readingsDropped() : 0;
        sim.reset();
        if (access("/sys/module/g_serial", F_OK) != 0)
            return true;
        return std::system("rmmod g_serial") == 0 && gone(current);
    }
    devsim::DeviceSimulator *simulator() { return sim.get(); }

private:
    static bool gadgetEnd()
    {
        return testsupport::waitUntil([] { return access("/dev/ttyGS0", R_OK | W_OK) == 0; },
                                      kWaitMs, 5);
    }
    std::unique_ptr<devsim::DeviceSimulator> sim;
    std::string current;
};

// Rig "ftdi": the host runs the simulator on the emulated adapter's socket; this side asks
// for it over /dev/ttyS1 ("plug ARGS", "settings", "unplug"; each answered by one line).
class HostDevice : public Device
{
public:
    HostDevice()
    {
        fd = ::open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t;
        if (fd >= 0 && tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            cfsetspeed(&t, B115200);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    ~HostDevice() override
    {
        if (fd >= 0)
            ::close(fd);
    }
    std::string plug(const Feed &feed) override
    {
        if (!current.empty())
            unplug();
        const auto old = nodes("ttyUSB");
        if (ask("plug " + feed.args()) != "ok")
            return "";
        current = newNode("ttyUSB", old, kWaitMs);
        return current;
    }
    std::vector<std::string> settings() override
    {
        // "settings ff 08 01,ff 08 01"
        const std::string reply = ask("settings");
        std::vector<std::string> out;
        if (reply.rfind("settings", 0) != 0)
            return {"no answer"};
        std::string rest = reply.size() > 9 ? reply.substr(9) : "";
        size_t start = 0;
        while (start < rest.size()) {
            size_t comma = rest.find(',', start);
            if (comma == std::string::npos)
                comma = rest.size();
            out.push_back(rest.substr(start, comma - start));
            start = comma + 1;
        }
        return out;
    }
    // "ok <dropped>"
    bool unplug() override
    {
        const std::string reply = ask("unplug");
        droppedCount = reply.size() > 3 ? std::atol(reply.c_str() + 3) : 0;
        return reply.rfind("ok", 0) == 0 && gone(current);
    }

private:
    std::string ask(const std::string &command)
    {
        const std::string line = command + "\n";
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "";
        std::string reply;
        const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char c;
            if (::read(fd, &c, 1) != 1)
                return "";
            if (c == '\n')
                return reply;
            if (c != '\r')
                reply += c;
        }
        return "";
    }
    int fd = -1;
    std::string current;
};

std::unique_ptr<Device> makeDevice()
{
    if (rig() == "ftdi")
        return std::unique_ptr<Device>(new HostDevice);
    return std::unique_ptr<Device>(new GadgetDevice);
}

// A descriptor of another process, duplicated (pidfd_getfd): the very open file kolvar~
// holds, so looking at it changes nothing (a new open of a tty may raise DTR and RTS).
int borrowFd(pid_t pid, const std::string &node)
{
    const std::vector<int> fds = testsupport::fdsTo(node, pid);
    const int target = fds.empty() ? -1 : fds.back();
    if (target < 0)
        return -1;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return -1;
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
    ::close(pidfd);
    return fd;
}

// Descriptors of `pid` on `node`, also once the node was removed (" (deleted)").
int fdsOn(pid_t pid, const std::string &node)
{
    int n = 0;
    for (const auto &t : testsupport::fdTargets(pid))
        n += t.rfind(node, 0) == 0 && (t.size() == node.size() || t[node.size()] == ' ');
    return n;
}

// The driver's latency on a port, as it reports it: the low-latency flag (TIOCGSERIAL on a
// descriptor of the port) and, where the driver has one (ftdi_sio), its latency timer in
// milliseconds (sysfs). -1 for what the driver does not report.
struct Latency {
    int flag = -1;
    int timerMs = -1;
    bool operator==(const Latency &o) const { return flag == o.flag && timerMs == o.timerMs; }
};

std::ostream &operator<<(std::ostream &out, const Latency &l)
{
    return out << "flag " << l.flag << ", timer " << l.timerMs << " ms";
}

std::string latencyTimerFile(const std::string &node)
{
    return "/sys/bus/usb-serial/devices/" + node.substr(node.rfind('/') + 1) + "/latency_timer";
}

// Sets ftdi_sio's latency timer; errno of the write, 0 once it went through.
int setLatencyTimer(const std::string &node, int ms)
{
    const int fd = ::open(latencyTimerFile(node).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const std::string text = std::to_string(ms);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int err = written ? 0 : errno;
    ::close(fd);
    return err;
}

Latency latencyOf(int fd, const std::string &node)
{
    Latency l;
    serial_struct ss{};
    if (fd >= 0 && ioctl(fd, TIOCGSERIAL, &ss) == 0)
        l.flag = (ss.flags & static_cast<int>(ASYNC_LOW_LATENCY)) != 0;
    std::ifstream(latencyTimerFile(node)) >> l.timerMs;
    return l;
}

// The same through a descriptor of its own, while no one else holds the port.
Latency latencyOn(const std::string &node)
{
    const int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const Latency l = latencyOf(fd, node);
    if (fd >= 0)
        ::close(fd);
    return l;
}

class RealDriver : public testsupport::PdScene
{
protected:
    void SetUp() override
    {
        testsupport::PdProcess::Options o;
        o.patch = kPatchDir + "/e2e-host.pd";
        o.paths = {kExternalDir, kPatchDir};
        o.timeoutSeconds = 120;
        o.extraArgs = {"-lib", "kolvar~"};
        ASSERT_TRUE(pd.start(o)) << pd.console();
        device = makeDevice();
    }
    void TearDown() override
    {
        // Each test starts with no device plugged in.
        device->unplug();
        device.reset();
        testsupport::PdScene::TearDown();
    }

    // [kolvar~] on `node` into [kv-show name] and a [kv-watch name0] on outlet 0.
    bool addWatched(const std::string &name, const std::string &node)
    {
        const int obj = dynObjects;
        const bool ok = addSensorOn(name, node);
        const std::string x = std::to_string(10 + 40 * (dynObjects / 2));
        const bool watched = pd.send("pd-dyn obj " + x + " 110 kv-watch " + name + "0") &&
                             pd.send("pd-dyn connect " + std::to_string(obj) + " 0 " +
                                     std::to_string(dynObjects) + " 0");
        ++dynObjects;
        return ok && watched;
    }

    // Deletes the scene through the host patch's timed clear; the milliseconds it took.
    double timedClear()
    {
        const size_t before = pd.lineCount();
        if (!pd.send("e2e-timed-clear bang"))
            return -1;
        dynObjects = 0;
        const auto line = pd.waitForRegex(std::regex("^cleartime: (\\S+)$"), kWaitMs, before);
        return line ? std::stod(line->text.substr(line->text.find(' ') + 1)) : -1;
    }

    std::unique_ptr<Device> device;
};

// The settings once per open, and the line as the driver holds it while kolvar~ has it open.
TEST_F(RealDriver, OpenSendsSettingsOnceAndLeavesTheLineRawAndQuiet)
{
    const std::string node = device->plug(Feed());
    ASSERT_FALSE(node.empty());
    const size_t from = pd.lineCount();
    ASSERT_TRUE(addSensorOn("p", node));
    ASSERT_TRUE(waitLine(probeLine("p", kFreqs), kWaitMs, from)) << pd.console();
    sleepMs(300);
    EXPECT_EQ(device->settings(), std::vector<std::string>{"ff 08 01"});

    const int fd = borrowFd(pd.pid(), node);
    ASSERT_GE(fd, 0) << "no descriptor of Pd's on " << node;
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B57600));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ISTRIP | ICRNL | INLCR | IGNCR | BRKINT | PARMRK),
              0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    int lines = 0;
    ASSERT_EQ(ioctl(fd, TIOCMGET, &lines), 0) << strerror(errno);
    EXPECT_EQ(lines & TIOCM_DTR, 0) << "DTR is on";
    EXPECT_EQ(lines & TIOCM_RTS, 0) << "RTS is on";
    std::cout << "modem lines (" << rig() << "): 0x" << std::hex << lines << std::dec << "\n";
    ::close(fd);

    // Reopened: the settings once more, and only once.
    ASSERT_TRUE(clearScene());
    pd.sync();
    const size_t again = pd.lineCount();
    ASSERT_TRUE(addSensorOn("q", node));
    ASSERT_TRUE(waitLine(probeLine("q", kFreqs), kWaitMs, again)) << pd.console();
    sleepMs(300);
    EXPECT_EQ(device->settings(), (std::vector<std::string>{"ff 08 01", "ff 08 01"}));
}

TEST_F(RealDriver, SecondObjectOnThePortFailsAndTheFirstKeepsReading)
{
    const std::string node = device->plug(Feed());
    ASSERT_FALSE(node.empty());
    const size_t from = pd.lineCount();
    ASSERT_TRUE(addWatched("p", node));
    ASSERT_TRUE(waitLine(probeLine("p", kFreqs), kWaitMs, from)) << pd.console();
    const size_t second = pd.lineCount();
    ASSERT_TRUE(pd.send("pd-dyn obj 300 10 kolvar~ 8 1 " + node));
    ++dynObjects;
    EXPECT_TRUE(pd.waitFor("kolvar~: Failed to open device", kWaitMs, second)) << pd.console();
    pd.sync();
    const size_t later = pd.lineCount();
    sleepMs(500);
    EXPECT_EQ(fdsOn(pd.pid(), node), 1);
    // Still the device's values, not the -2 of a reader that stopped.
    EXPECT_TRUE(waitLine(probeLine("p", kFreqs), kWaitMs, later)) << pd.console();
    EXPECT_FALSE(pd.waitFor("p0: -2", 0, from));
    EXPECT_EQ(device->settings().size(), 1u);
}

// FTDI adapters hand over what they received when their latency timer runs out (16 ms by
// default): while kolvar~ holds the port, ftdi_sio reports the low-latency flag and its 1 ms
// timer, and its earlier state once the object is deleted. cdc-acm has no such timer and
// keeps what it had. (QEMU's adapter does not model the timer: no latency figure here.)
TEST_F(RealDriver, TheDriverRunsAtLowLatencyWhileHeldAndAsBeforeAfterwards)
{
    const std::string node = device->plug(Feed());
    ASSERT_FALSE(node.empty());
    if (rig() == "ftdi") {
        // A real FT232 starts at 16 ms; QEMU's adapter keeps whatever it was last given,
        // across plugs (a port hung up while held cannot be put back). The driver's request
        // to the adapter fails now and then under emulation (EIO): then once more.
        int err = 0;
        ASSERT_TRUE(testsupport::waitUntil([&] { return (err = setLatencyTimer(node, 16)) == 0; },
                                           kWaitMs, 50))
            << latencyTimerFile(node) << ": " << strerror(err);
    }
    const Latency before = latencyOn(node);
    ASSERT_GE(before.flag, 0) << "no TIOCGSERIAL on " << node;
    if (rig() == "ftdi") {
        ASSERT_EQ(before, (Latency{0, 16}));
    }
    const size_t from = pd.lineCount();
    ASSERT_TRUE(addSensorOn("p", node));
    ASSERT_TRUE(waitLine(probeLine("p", kFreqs), kWaitMs, from)) << pd.console();

    const int fd = borrowFd(pd.pid(), node);
    ASSERT_GE(fd, 0) << "no descriptor of Pd's on " << node;
    const Latency held = latencyOf(fd, node);
    ::close(fd);
    std::cout << "latency (" << rig() << "): before " << before << "; held " << held << "\n";
    if (rig() == "ftdi")
        EXPECT_EQ(held, (Latency{1, 1}));
    else
        EXPECT_EQ(held, before);

    ASSERT_TRUE(clearScene());
    pd.sync();
    ASSERT_TRUE(testsupport::waitUntil([&] { return fdsOn(pd.pid(), node) == 0; }, kWaitMs));
    const Latency after = latencyOn(node);
    std::cout << "latency (" << rig() << "): after " << after << "\n";
    EXPECT_EQ(after, before);
}

// The port layer and decoders of kolvar~ on the real driver: every reading, in order.
TEST_F(RealDriver, ReadingsArriveInOrderNoneLostAtTheLineRateAndFaster)
{
    struct Case {
        Format format;
        double rate;
        long count;
    };
    const Case cases[] = {
        {Format::Binary, 720, 1440},
        {Format::Text, 720, 1440},
        {Format::Binary, 20000, 20000},
        {Format::Text, 20000, 20000},
    };
    for (const Case &c : cases) {
        const std::string what = std::string(c.format == Format::Text ? "text" : "binary") +
                                 " at " + std::to_string(static_cast<int>(c.rate)) + "/s";
        SCOPED_TRACE(what);
        Feed feed;
        feed.format = c.format;
        feed.rate = c.rate;
        feed.limit = c.count;
        const std::string node = device->plug(feed);
        ASSERT_FALSE(node.empty());
        SerialStream s(node.c_str(), wire::kBaudRate);
        ASSERT_TRUE(s.is_open());
        s.buffer().setReadTimeoutMs(3000);
        const unsigned char settings[3] = {0xFF, 8, 1};
        s.write(reinterpret_cast<const char *>(settings), 3);
        s.flush();
        long got = 0, outOfOrder = 0;
        int expectChannel = 0, channel = 0, count = 0, ticks = 0;
        const auto start = Clock::now();
        while (got < c.count) {
            const bool ok = c.format == Format::Text
                                ? SensorReader2::readText(s, channel, count, ticks)
                                : SensorReader2::readBinary(s, channel, count, ticks);
            if (!ok)
                break;
            outOfOrder += channel != expectChannel;
            expectChannel = (channel + 1) % 6;
            ++got;
        }
        const double seconds = msSince(start) / 1e3;
        s.close();
        ASSERT_TRUE(device->unplug());
        EXPECT_EQ(got, c.count);
        EXPECT_LE(outOfOrder, device->dropped()) << device->dropped() << " dropped by the device";
        std::cout << "stream_" << rig() << "_" << (c.format == Format::Text ? "text" : "binary")
                  << "_" << static_cast<int>(c.rate) << ": " << static_cast<double>(got) / seconds
                  << " readings/s (" << device->dropped() << " dropped by the device)\n";
    }
}

// Both forms and both rates through Pd's outlets.
TEST_F(RealDriver, ValuesReachTheOutletsInBothFormsAndRates)
{
    for (Format f : {Format::Binary, Format::Text}) {
        for (double rate : {720.0, 20000.0}) {
            Feed feed;
            feed.format = f;
            feed.rate = rate;
            const std::string node = device->plug(feed);
            ASSERT_FALSE(node.empty());
            const size_t from = pd.lineCount();
            ASSERT_TRUE(addSensorOn("p", node));
            EXPECT_TRUE(waitLine(probeLine("p", kFreqs), kWaitMs, from))
                << (f == Format::Text ? "text " : "binary ") << rate << "\n"
                << pd.console();
            // Unplugged while the object still reads: the gadget's close waits (up to 15 s)
            // for what it has queued to be read.
            device->unplug();
            ASSERT_TRUE(clearScene());
            pd.sync();
        }
    }
}

TEST_F(RealDriver, UnplugMidStreamGivesMinusTwoAndTheDeviceCanComeBack)
{
    const std::string node = device->plug(Feed());
    ASSERT_FALSE(node.empty());
    const size_t from = pd.lineCount();
    ASSERT_TRUE(addWatched("p", node));
    ASSERT_TRUE(waitLine(probeLine("p", kFreqs), kWaitMs, from)) << pd.console();
    sleepMs(200);

    // A duplicate of Pd's own descriptor shows when the driver hangs the line up. Kept open
    // until the device is back, it also makes the driver give the device a new name.
    const int held = borrowFd(pd.pid(), node);
    ASSERT_GE(held, 0);
    std::atomic<bool> hungUp{false};
    Clock::time_point hangUpAt;
    std::thread watch([&] {
        pollfd p{held, POLLIN, 0};
        const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
        while (Clock::now() < end) {
            p.revents = 0;
            if (poll(&p, 1, 1) > 0 && (p.revents & (POLLHUP | POLLERR))) {
                hangUpAt = Clock::now();
                hungUp = true;
                return;
            }
        }
    });

    const size_t before = pd.lineCount();
    // Unplugged from another thread: the unplug itself takes tens of milliseconds (closing
    // the device side, the driver's removal), and the -2 is timed as it arrives.
    const auto unplugAt = Clock::now();
    bool unplugged = false;
    double unplugMs = 0;
    std::thread unplugger([&] {
        unplugged = device->unplug();
        unplugMs = msSince(unplugAt);
    });
    const auto minusTwo = pd.waitFor("p0: -2", kWaitMs, before);
    const auto seenAt = Clock::now();
    unplugger.join();
    watch.join();
    ASSERT_TRUE(unplugged);
    std::cout << "unplug_call_" << rig() << ": " << unplugMs << " ms\n";
    ASSERT_TRUE(minusTwo) << pd.console();
    ASSERT_TRUE(hungUp) << "the driver never hung up the line";
    const double fromHangUp = std::chrono::duration<double, std::milli>(seenAt - hangUpAt).count();
    std::cout << "unplug_to_minus_two_" << rig() << ": "
              << std::chrono::duration<double, std::milli>(seenAt - unplugAt).count() << " ms\n";
    std::cout << "hang_up_to_minus_two_" << rig() << ": " << fromHangUp << " ms\n";
    std::cout << "unplug_to_hang_up_" << rig() << ": "
              << std::chrono::duration<double, std::milli>(hangUpAt - unplugAt).count() << " ms\n";
    EXPECT_LT(fromHangUp, 100.0);
    EXPECT_TRUE(waitLine(probeLine("p", all(-2)), kWaitMs, before)) << pd.console();
    EXPECT_TRUE(pd.running());
    pd.sync();

    // Back while an old descriptor is still open: under a new name.
    const std::string again = device->plug(Feed());
    ::close(held);
    ASSERT_FALSE(again.empty());
    std::cout << "replugged as " << again << " (was " << node << ")\n";
    EXPECT_NE(again, node);
    const double clearMs = timedClear();
    std::cout << "delete_after_unplug_ms_" << rig() << ": " << clearMs << " ms\n";
    EXPECT_GE(clearMs, 0);
    EXPECT_LT(clearMs, 500.0);
    EXPECT_EQ(fdsOn(pd.pid(), node), 0);

    const size_t next = pd.lineCount();
    ASSERT_TRUE(addSensorOn("q", again));
    EXPECT_TRUE(waitLine(probeLine("q", kFreqs), kWaitMs, next)) << pd.console();
}

// [kolvar-reopen~] on a stable name, a link as udev keeps one in /dev/serial/by-id (the guest
// has no udev: the test makes and removes it as udev would). Unplugged, the outlets show -2
// and the seventh outlet 0; plugged in again under another node name (the old one still
// held), it reads again through the link.
TEST_F(RealDriver, ReopenOnAStableNameReadsAgainAfterAnUnplug)
{
    const std::string link = "/tmp/kolvar-by-id-sensor";
    const std::string node = device->plug(Feed());
    ASSERT_FALSE(node.empty());
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(node.c_str(), link.c_str()), 0);
    ASSERT_TRUE(clearScene());
    const size_t from = pd.lineCount();
    bool ok = pd.send("pd-dyn obj 10 10 kolvar-reopen~ 8 1 " + link) &&
              pd.send("pd-dyn obj 10 60 kv-show r") && pd.send("pd-dyn obj 10 110 print r-open");
    for (int k = 0; k < 6; ++k)
        ok = ok && pd.send("pd-dyn connect 0 " + std::to_string(k) + " 1 " + std::to_string(k));
    ASSERT_TRUE(ok && pd.send("pd-dyn connect 0 6 2 0"));
    dynObjects = 3;
    ASSERT_TRUE(waitLine(probeLine("r", kFreqs), kWaitMs, from)) << pd.console();
    ASSERT_TRUE(waitLine("r-open: 1", kWaitMs, from)) << pd.console();
    sleepMs(200);

    const int held = borrowFd(pd.pid(), node);
    ASSERT_GE(held, 0);
    const size_t before = pd.lineCount();
    ASSERT_TRUE(device->unplug());
    ::unlink(link.c_str());
    EXPECT_TRUE(waitLine(probeLine("r", all(-2)), kWaitMs, before)) << pd.console();
    EXPECT_TRUE(waitLine("r-open: 0", kWaitMs, before)) << pd.console();

    const std::string again = device->plug(Feed());
    ASSERT_FALSE(again.empty());
    ASSERT_EQ(::symlink(again.c_str(), link.c_str()), 0);
    const auto pluggedAt = Clock::now();
    const size_t back = pd.lineCount();
    EXPECT_TRUE(waitLine(probeLine("r", kFreqs), kWaitMs, back)) << pd.console();
    std::cout << "reopen_replug_to_values_ms_" << rig() << ": " << msSince(pluggedAt) << " ms (as "
              << again << ", was " << node << ")\n";
    EXPECT_TRUE(waitLine("r-open: 1", kWaitMs, back)) << pd.console();
    ::close(held);
    EXPECT_TRUE(clearScene());
    pd.sync();
    EXPECT_EQ(fdsOn(pd.pid(), again), 0);
    ::unlink(link.c_str());
}

TEST_F(RealDriver, SilentDeviceDeletesInMilliseconds)
{
    Feed feed;
    feed.limit = 60; // then silent, the line kept open
    const std::string node = device->plug(feed);
    ASSERT_FALSE(node.empty());
    const size_t from = pd.lineCount();
    ASSERT_TRUE(addSensorOn("p", node));
    ASSERT_TRUE(waitLine(probeLine("p", kFreqs), kWaitMs, from)) << pd.console();
    sleepMs(500); // the reader sits in its wait for the next byte
    const double ms = timedClear();
    std::cout << "delete_silent_ms_" << rig() << ": " << ms << " ms\n";
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 500.0);
    EXPECT_EQ(fdsOn(pd.pid(), node), 0);
}

using testsupport::syscallOf;

// This process's own descriptor on `node`.
int ownFdOn(const std::string &node)
{
    const std::vector<int> fds = testsupport::fdsTo(node);
    return fds.empty() ? -1 : fds.front();
}

// The port layer's blocked read on the real driver: it waits in read() itself, a cancel
// wakes it through the line at once, a cancel before the read is not lost, and a hang-up
// ends it at once (these drivers return 0 then, where a pty gives EIO).
TEST_F(RealDriver, ABlockedReadEndsAtOnceOnCancelAndOnHangUp)
{
#ifndef KOLVAR_READ_WAIT_BLOCK
    GTEST_SKIP() << "reads do not wait in read() in this build";
#endif
    Feed one;
    one.limit = 1; // one reading after the settings, then silence
    const std::string node = device->plug(one);
    ASSERT_FALSE(node.empty());
    const unsigned char settings[3] = {0xFF, 8, 1};
    for (int round = 0; round < 2; ++round) {
        // Both outlive the stream: its close gives the port back to the one it reads through.
        ReadCanceller canceller;
        ReadCanceller early;
        SerialStream s(node.c_str(), wire::kBaudRate);
        ASSERT_TRUE(s.is_open());
        s.buffer().setCanceller(&canceller);
        std::atomic<int> tid{0};
        std::atomic<bool> done{false};
        Clock::time_point endedAt;
        int got = 0;
        std::thread reader([&] {
            tid = static_cast<int>(syscall(SYS_gettid));
            got = s.get();
            endedAt = Clock::now();
            done = true;
        });
        EXPECT_TRUE(
            testsupport::waitUntil([&] { return tid != 0 && syscallOf(tid) == SYS_read; }, kWaitMs))
            << "the reader does not wait in read()";
        sleepMs(300);
        const auto at = Clock::now();
        if (round == 0)
            canceller.cancel();
        else
            ASSERT_TRUE(device->unplug());
        const bool ended = testsupport::waitUntil([&] { return done.load(); }, kWaitMs);
        if (!ended)
            canceller.cancel();
        reader.join();
        ASSERT_TRUE(ended);
        EXPECT_EQ(got, std::char_traits<char>::eof());
        const double ms = std::chrono::duration<double, std::milli>(endedAt - at).count();
        std::cout << (round == 0 ? "cancel_to_return_" : "unplug_to_return_") << rig() << ": " << ms
                  << " ms\n";
        // VTIME is 1 s: a cancel the driver did not wake would take that long; a hang-up
        // taken for silence, the whole time-out.
        EXPECT_LT(ms, round == 0 ? 300.0 : 1000.0);
        if (round == 1)
            break;

        // A cancel that comes before the read: the port is left non-blocking, so the read
        // that would follow fails at once.
        s.close();
        s.clear();
        s.open(node.c_str(), wire::kBaudRate);
        ASSERT_TRUE(s.is_open());
        s.buffer().setCanceller(&early);
        s.write(reinterpret_cast<const char *>(settings), 3).flush();
        int channel, count, ticks;
        ASSERT_TRUE(SensorReader2::readBinary(s, channel, count, ticks));
        const int fd = ownFdOn(node);
        ASSERT_GE(fd, 0);
        early.cancel();
        char c;
        const auto t0 = Clock::now();
        EXPECT_EQ(::read(fd, &c, 1), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_LT(msSince(t0), 100.0);
        EXPECT_EQ(s.get(), std::char_traits<char>::eof());
    }
}

// ---- Figures (printed, not asserted) ----------------------------------------------------

// The model on `port`, fed by `sim` at 720/s by hand; channel 0 carries a code per reading.
// Prints the write-to-value() latency and the reader thread's CPU per second.
void measure(const std::string &label, const std::string &port, devsim::DeviceSimulator &sim,
             double seconds)
{
    const auto before = testsupport::threadIds();
    SensorReader2 model;
    model.setDevice(port);
    ASSERT_TRUE(model.start()) << model.lastError();
    const auto started = testsupport::newThreads(before, testsupport::threadIds());
    ASSERT_EQ(started.size(), 1u);
    ASSERT_TRUE(sim.waitForSettings(kWaitMs));

    std::vector<double> latency;
    const auto period = std::chrono::duration<double>(1.0 / 720);
    const auto begin = Clock::now();
    const testsupport::ThreadUsage u0 = testsupport::threadUsage(started.front());
    long n = 0;
    int code = 1;
    for (; msSince(begin) < seconds * 1e3; ++n) {
        std::this_thread::sleep_until(
            begin + std::chrono::duration_cast<Clock::duration>(static_cast<double>(n) * period));
        const int channel = static_cast<int>(n % 6);
        if (channel != 0) {
            sim.sendReading({channel, 1000 + 100 * channel, static_cast<int>(wire::kClockHz)});
            continue;
        }
        code = code % 16000 + 1;
        const auto at = Clock::now();
        sim.sendReading({0, code, static_cast<int>(wire::kClockHz)});
        // Watch for the value while the next reading is not yet due.
        const auto due = begin + std::chrono::duration_cast<Clock::duration>(
                                     static_cast<double>(n + 1) * period);
        while (Clock::now() < due + std::chrono::milliseconds(20)) {
            model.takeSnapshot();
            if (std::fabs(model.value(0) - code) < 0.01) {
                latency.push_back(msSince(at));
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    const testsupport::ThreadUsage u1 = testsupport::threadUsage(started.front());
    const double elapsed = msSince(begin) / 1e3;
    testsupport::figure("vm_" + label + "_reader_cpu_720",
                        (u1.cpuSeconds - u0.cpuSeconds) / elapsed, "s/s");
    testsupport::figure("vm_" + label + "_reader_wakeups_720",
                        static_cast<double>(u1.switches - u0.switches) / elapsed, "1/s");
    if (!latency.empty()) {
        testsupport::figure("vm_" + label + "_latency_median_720", testsupport::median(latency),
                            "ms");
        testsupport::figure("vm_" + label + "_latency_p99_720",
                            testsupport::percentile(latency, 99), "ms");
    }
    testsupport::figure("vm_" + label + "_latency_samples", static_cast<double>(latency.size()),
                        "codes");
}

TEST(RealDriverFigures, LatencyAndReaderCpuAtTheLineRateBesideAPty)
{
    if (rig() != "acm")
        GTEST_SKIP() << "the device side runs in this machine only on the gadget rig";
    Feed byHand;
    byHand.limit = 0; // sends only what the measurement writes
    {
        GadgetDevice gadget;
        const std::string node = gadget.plug(byHand);
        ASSERT_FALSE(node.empty());
        measure("acm", node, *gadget.simulator(), 4);
    }
    devsim::SimOptions o;
    o.limit = 0;
    devsim::DeviceSimulator pty(o);
    ASSERT_TRUE(pty.openPty() && pty.start());
    measure("pty", pty.path(), pty, 4);
}

} // namespace
