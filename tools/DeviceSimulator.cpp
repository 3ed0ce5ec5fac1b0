#include "DeviceSimulator.h"

#include "WriteAll.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace devsim
{

namespace
{

using Clock = std::chrono::steady_clock;

constexpr long kMaxBatch = 512;           // units per write: 4 KB of packets
constexpr int kSyncWriteTimeoutMs = 5000; // sendRaw gives up on a port that takes nothing
constexpr int kDrainTimeoutMs = 1000;     // hang-up waits at most this long for the port to read
constexpr int kDrainQuietMs = 10;         // ... and for its queue to stay empty this long
// Paced: a port that has this much unread counts as full. Like a real port's driver buffer,
// it keeps a client that comes late (or reads slowly) near the present.
constexpr long kPacedBacklog = 1024;
constexpr int kYieldMs = 1; // rate 0: lets a sendRaw caller in between batches

// Eight bytes with no 0x80: the decoder skips them fifteen at a time and never resyncs.
const char kBinaryGarbage[] = "GARBAGE!";
const char kTextGarbage[] = "not a reading\n";

bool setFlags(int fd, int statusFlags)
{
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | statusFlags) != 0)
        return false;
    return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Closes its descriptor unless released: one owner for the open's error paths.
class OwnedFd
{
public:
    explicit OwnedFd(int descriptor) : fd(descriptor) {}
    ~OwnedFd() { closeFd(fd); }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    int get() const { return fd; }
    int release()
    {
        const int out = fd;
        fd = -1;
        return out;
    }

private:
    int fd;
};

std::string hex3(const std::array<unsigned char, 3> &m)
{
    char s[16];
    std::snprintf(s, sizeof s, "%02x %02x %02x", m[0], m[1], m[2]);
    return s;
}

std::string errnoText(const std::string &what, int err)
{
    return what + ": " + std::strerror(err);
}

// Waits for events on the descriptors, for at most `timeout` (negative: no limit). ppoll
// where there is one, so a paced schedule is not rounded to whole milliseconds.
int waitEvents(pollfd *fds, nfds_t n, Clock::duration timeout)
{
#if defined(__linux__) || defined(__FreeBSD__)
    if (timeout < Clock::duration::zero())
        return ppoll(fds, n, nullptr, nullptr);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ppoll(fds, n, &ts, nullptr);
#else
    int ms = -1;
    if (timeout >= Clock::duration::zero()) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
        ms = static_cast<int>(std::min<long long>((us + 999) / 1000, INT_MAX));
    }
    return poll(fds, n, ms);
#endif
}

} // namespace

DeviceSimulator::DeviceSimulator(const SimOptions &options) : opts(options)
{
    int p[2];
    if (pipe(p) == 0) {
        wakeRead = p[0];
        wakeWrite = p[1];
        setFlags(wakeRead, O_NONBLOCK);
        setFlags(wakeWrite, O_NONBLOCK);
    }
}

DeviceSimulator::~DeviceSimulator()
{
    {
        // The owner's callback may refer to things that go before us; closing is no event.
        std::lock_guard<std::mutex> lock(logMutex);
        logFn = nullptr;
    }
    stop();
    closeDevice();
    closeFd(keeper);
    closeFd(wakeRead);
    closeFd(wakeWrite);
    // Only our own link: someone may have put something else there meanwhile.
    if (!linkPath.empty()) {
        char target[4096];
        const ssize_t n = readlink(linkPath.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == portPath)
            unlink(linkPath.c_str());
    }
}

bool DeviceSimulator::openPty(const std::string &link)
{
    if (device >= 0) {
        errorText = "already open";
        return false;
    }
#ifdef __linux__
    OwnedFd m(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
#else
    OwnedFd m(posix_openpt(O_RDWR | O_NOCTTY));
#endif
    if (m.get() < 0) {
        errorText = errnoText("posix_openpt", errno);
        return false;
    }
    const char *name = nullptr;
    if (!setFlags(m.get(), O_NONBLOCK) || grantpt(m.get()) != 0 || unlockpt(m.get()) != 0 ||
        (name = ptsname(m.get())) == nullptr) {
        errorText = errnoText("pty set-up", errno);
        return false;
    }
    const std::string slave = name;
    // Our own open port side, for the simulator's whole life: without one the device end
    // reports a hang-up whenever no client has the port open (poll would spin), and the
    // raw settings would fall back to cooked ones between clients.
    OwnedFd s(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    termios tio;
    if (s.get() < 0 || tcgetattr(s.get(), &tio) != 0) {
        errorText = errnoText("open " + slave, errno);
        return false;
    }
    // Raw before the first byte: no echo of the settings back to us, no CR/LF games, no
    // 8th bit stripped from the 0x80 terminator.
    cfmakeraw(&tio);
    cfsetispeed(&tio, B57600);
    cfsetospeed(&tio, B57600);
    if (tcsetattr(s.get(), TCSANOW, &tio) != 0) {
        errorText = errnoText("tcsetattr " + slave, errno);
        return false;
    }
    if (!link.empty()) {
        struct stat st;
        if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            unlink(link.c_str()); // left over from a run that did not end cleanly
        if (symlink(slave.c_str(), link.c_str()) != 0) {
            errorText = errnoText("symlink " + link, errno);
            return false;
        }
        linkPath = link;
    }
    std::lock_guard<std::mutex> lock(ioMutex);
    device = m.release();
    keeper = s.release();
    isPty = true;
    portPath = slave;
    return true;
}

bool DeviceSimulator::openPort(const std::string &port)
{
    if (device >= 0) {
        errorText = "already open";
        return false;
    }
    OwnedFd fd(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        errorText = errnoText("open " + port, errno);
        return false;
    }
    termios tio;
    if (!isatty(fd.get()) || tcgetattr(fd.get(), &tio) != 0) {
        errorText = errnoText(port + " is not a serial port", errno);
        return false;
    }
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE | HUPCL);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, B57600) != 0 || cfsetospeed(&tio, B57600) != 0 ||
        tcsetattr(fd.get(), TCSANOW, &tio) != 0) {
        errorText = errnoText("configure " + port, errno);
        return false;
    }
    std::lock_guard<std::mutex> lock(ioMutex);
    device = fd.release();
    isPty = false;
    portPath = port;
    return true;
}

const std::string &DeviceSimulator::path() const
{
    return linkPath.empty() ? portPath : linkPath;
}

bool DeviceSimulator::start()
{
    if (started || hungUpFlag || wakeRead < 0)
        return false;
    {
        std::lock_guard<std::mutex> lock(ioMutex);
        if (device < 0)
            return false;
    }
    started = true;
    threadRunning = true;
    try {
        worker = std::thread(&DeviceSimulator::run, this);
    } catch (const std::exception &) {
        threadRunning = false;
        return false;
    }
    return true;
}

void DeviceSimulator::wake()
{
    const char c = 1;
    if (wakeWrite >= 0 && ::write(wakeWrite, &c, 1) < 0) {
        // Full pipe: a wake-up is pending anyway.
    }
}

void DeviceSimulator::stop()
{
    if (!worker.joinable())
        return;
    stopRequested = true;
    wake();
    worker.join();
}

void DeviceSimulator::setLog(std::function<void(const std::string &)> log)
{
    std::lock_guard<std::mutex> lock(logMutex);
    logFn = std::move(log);
}

void DeviceSimulator::emit(const std::string &line)
{
    std::lock_guard<std::mutex> lock(logMutex);
    if (logFn)
        logFn(line);
}

std::vector<std::array<unsigned char, 3>> DeviceSimulator::settings() const
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return received;
}

bool DeviceSimulator::waitForSettings(int timeoutMs, size_t n)
{
    std::unique_lock<std::mutex> lock(settingsMutex);
    return settingsArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return received.size() >= n; });
}

void DeviceSimulator::closeDevice(bool log)
{
    {
        std::lock_guard<std::mutex> lock(ioMutex);
        if (device < 0)
            return;
        hungUpFlag = true; // before the close: the port may see it before we go on
        closeFd(device);
        midPacket = false;
    }
    ioIdle.notify_all();
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
    }
    settingsArrived.notify_all(); // hangUp() waits on it for the thread to get here
    if (log)
        emit("hang-up");
}

void DeviceSimulator::hangUp()
{
    if (threadRunning) {
        hangUpRequested = true;
        // From the log callback on the thread itself: it closes as soon as the callback
        // returns, which is before it writes anything more.
        if (std::this_thread::get_id() == workerId.load())
            return;
        wake();
        std::unique_lock<std::mutex> lock(settingsMutex);
        settingsArrived.wait(lock, [&] { return hungUpFlag || !threadRunning; });
    }
    // Not running (any more): nobody else polls the descriptor.
    closeDevice(true);
}

bool DeviceSimulator::sendReading(const Reading &r)
{
    const std::string bytes = opts.format == Format::Text ? encodeLine(r) : packetBytes(r);
    return sendRaw(bytes.data(), bytes.size());
}

bool DeviceSimulator::sendRaw(const void *data, size_t n)
{
    ++externalWriters;
    std::unique_lock<std::mutex> lock(ioMutex);
    // Never into the middle of the thread's packet.
    ioIdle.wait(lock, [&] { return !midPacket || device < 0; });
    const bool ok = device >= 0 && writeAll(device, data, n, kSyncWriteTimeoutMs);
    --externalWriters;
    return ok;
}

// Background thread. Settings may come split over reads: a stream of FF, then two bytes.
// `arrived` runs before a message is recorded, so whoever waits for it sees its effects.
size_t DeviceSimulator::onInput(const unsigned char *data, size_t n,
                                const std::function<void()> &arrived)
{
    size_t messages = 0;
    for (size_t i = 0; i < n; ++i) {
        if (partialLength == 0 && data[i] != 0xFF)
            continue; // not a message start: nothing the device would act on
        partial[partialLength++] = data[i];
        if (partialLength < 3)
            continue;
        partialLength = 0;
        const std::array<unsigned char, 3> m = {partial[0], partial[1], partial[2]};
        arrived();
        {
            std::lock_guard<std::mutex> lock(settingsMutex);
            received.push_back(m);
        }
        settingsArrived.notify_all();
        emit("settings: " + hex3(m));
        ++messages;
    }
    return messages;
}

// Bytes the port side has not read yet: the pty's input queue, or a real port's output
// queue. -1 if unknown.
long DeviceSimulator::unreadBytes() const
{
    int queued = 0;
    if (isPty)
        return ioctl(keeper, FIONREAD, &queued) == 0 ? queued : -1;
    std::lock_guard<std::mutex> lock(ioMutex);
    if (device < 0)
        return -1;
    return ioctl(device, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

// The background thread's sending state, one method per step of its loop. A "unit" is what
// takes one reading's place on the line: a reading, or a garbage unit once garbageAfter is
// reached. Units go out in batches; a batch the port takes only part of is finished first.
class DeviceSimulator::Sender
{
public:
    explicit Sender(DeviceSimulator &simulator);
    // Runs until a stop, a hang-up or the end of the port.
    void run();

private:
    void writePending();
    void sendDue();
    bool endOrDrain();  // true once the device end is closed
    bool waitAndRead(); // false when the loop must end

    long long dueUnits(Clock::time_point now) const;
    Clock::duration waitTimeout() const;
    Clock::time_point dueTime(long long k) const;
    void writeOut();
    void finishOut();
    void build(long units);
    void appendReading(int channel, long unitInBatch);
    void drop(long long units);
    void newClient();
    void closePort();
    bool sendingMore() const { return sending && committed + outUnits < stopAt; }
    bool garbageAt(long unit) const { return opts.garbageAfter >= 0 && unit >= opts.garbageAfter; }

    DeviceSimulator &sim;
    const SimOptions &opts;
    const bool paced;
    std::string encoded[kNumChannels]; // each channel's reading, as it goes on the line
    std::string garbage;
    long stopAt = LONG_MAX; // units written after which nothing more goes out
    bool hangUpAtStop = false;

    bool sending;
    Clock::time_point base = Clock::now(); // paced: slot k is due at base + k / rate
    long long slot = 0;
    int nextChannel = 0;
    long committed = 0; // units written in full
    std::string out;    // the batch being written
    size_t outPos = 0;
    long outUnits = 0, outReadings = 0;
    bool portGone = false;
    bool garbageLogged = false, stopHandled = false;
    bool draining = false, quiet = false;
    Clock::time_point drainDeadline, quietSince;
};

DeviceSimulator::Sender::Sender(DeviceSimulator &simulator)
    : sim(simulator), opts(simulator.opts), paced(opts.rate > 0), sending(!opts.waitForSettings)
{
    const bool text = opts.format == Format::Text;
    for (int k = 0; k < kNumChannels; ++k) {
        Reading r = readingFor(k, opts.frequencies[k]);
        if (opts.badChannel >= 0)
            r.channel = opts.badChannel;
        encoded[k] = text ? encodeLine(r) : packetBytes(r);
    }
    garbage = text ? kTextGarbage : kBinaryGarbage;
    for (long n : {opts.silentAfter, opts.hangUpAfter, opts.limit})
        if (n >= 0)
            stopAt = std::min(stopAt, n);
    hangUpAtStop = opts.hangUpAfter >= 0 && opts.hangUpAfter == stopAt;
}

void DeviceSimulator::Sender::run()
{
    while (!sim.stopRequested) {
        if (sim.hangUpRequested) {
            sim.closeDevice(true);
            return;
        }
        writePending();
        sendDue();
        if (portGone) {
            closePort();
            return;
        }
        if (endOrDrain() || !waitAndRead())
            return;
    }
}

// Step 1: the rest of a batch the port took only part of.
void DeviceSimulator::Sender::writePending()
{
    if (out.empty())
        return;
    writeOut();
    finishOut();
}

// Step 2: new units, if any are due.
void DeviceSimulator::Sender::sendDue()
{
    if (!sendingMore() || portGone)
        return;
    long long due = dueUnits(Clock::now());
    if (due <= 0)
        return;
    if (!out.empty() || (paced && sim.unreadBytes() > kPacedBacklog)) {
        // The line is still busy with an earlier batch, or the port has a backlog: a UART
        // would overrun.
        drop(std::min<long long>(due, stopAt - committed - outUnits));
    } else {
        if (due > kMaxBatch) {
            // Fell behind (the machine stalled): what a burst cannot carry is lost.
            drop(due - kMaxBatch);
            slot += due - kMaxBatch;
            due = kMaxBatch;
        }
        build(static_cast<long>(std::min<long long>(due, stopAt - committed)));
        writeOut();
        if (paced && outPos == 0 && !portGone) {
            sim.droppedCount += outReadings; // the pty is full: these are lost
            out.clear();
            outUnits = outReadings = 0;
        }
        finishOut();
    }
    slot += due;
}

// Step 3: the end of what is to be sent; with a hang-up there, the drain before it.
bool DeviceSimulator::Sender::endOrDrain()
{
    if (!stopHandled && out.empty() && committed >= stopAt) {
        stopHandled = true;
        if (hangUpAtStop) {
            draining = true;
            drainDeadline = Clock::now() + std::chrono::milliseconds(kDrainTimeoutMs);
            quiet = false;
        } else {
            sim.emit(opts.silentAfter == stopAt ? "silent" : "limit");
        }
    }
    if (!draining)
        return false;
    // Closing the device end discards what the port has not read yet; give the client the
    // readings first, so "after N" means N arrive.
    const auto t = Clock::now();
    if (sim.unreadBytes() != 0) {
        quiet = false;
    } else if (!quiet) {
        quiet = true;
        quietSince = t;
    }
    if ((quiet && t - quietSince >= std::chrono::milliseconds(kDrainQuietMs)) ||
        t >= drainDeadline) {
        sim.closeDevice(true);
        return true;
    }
    return false;
}

// Step 4: waits for input, room, a wake-up or the next due time, and takes what came in.
bool DeviceSimulator::Sender::waitAndRead()
{
    pollfd fds[2] = {{sim.device, POLLIN, 0}, {sim.wakeRead, POLLIN, 0}};
    if (!out.empty())
        fds[0].events |= POLLOUT;
    if (waitEvents(fds, 2, waitTimeout()) < 0 && errno != EINTR) {
        sim.emit(errnoText("poll", errno));
        return false;
    }
    if (fds[1].revents & POLLIN) {
        char sink[64];
        while (::read(sim.wakeRead, sink, sizeof sink) > 0) {
        }
    }
    if (fds[0].revents & POLLIN) {
        unsigned char in[256];
        const ssize_t n = ::read(sim.device, in, sizeof in);
        if (n > 0) {
            sim.onInput(in, static_cast<size_t>(n), [this] { newClient(); });
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            closePort();
            return false;
        }
    } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        closePort();
        return false;
    }
    return true;
}

long long DeviceSimulator::Sender::dueUnits(Clock::time_point now) const
{
    if (!paced)
        return out.empty() && sim.externalWriters == 0 ? kMaxBatch : 0;
    const double elapsed = std::chrono::duration<double>(now - base).count();
    const long long due = static_cast<long long>(std::floor(elapsed * opts.rate)) + 1 - slot;
    return due < 0 ? 0 : due;
}

Clock::duration DeviceSimulator::Sender::waitTimeout() const
{
    if (draining)
        return std::chrono::milliseconds(2);
    if (!sendingMore())
        return Clock::duration(-1);
    if (paced)
        return std::max(Clock::duration::zero(), dueTime(slot) - Clock::now());
    if (!out.empty())
        return Clock::duration(-1);
    return sim.externalWriters == 0 ? Clock::duration::zero() : std::chrono::milliseconds(kYieldMs);
}

Clock::time_point DeviceSimulator::Sender::dueTime(long long k) const
{
    return base + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(k) / opts.rate));
}

// As much of the batch as the port takes now, under ioMutex so that sendRaw never lands in
// the middle of it.
void DeviceSimulator::Sender::writeOut()
{
    if (sim.hangUpRequested)
        return; // asked from the log callback: the next round closes
    std::lock_guard<std::mutex> lock(sim.ioMutex);
    while (outPos < out.size()) {
        const ssize_t w = ::write(sim.device, out.data() + outPos, out.size() - outPos);
        if (w > 0) {
            outPos += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN)
            portGone = true;
        break;
    }
    sim.midPacket = outPos > 0 && outPos < out.size();
}

void DeviceSimulator::Sender::finishOut()
{
    if (out.empty() || outPos < out.size())
        return;
    committed += outUnits;
    sim.sentCount += outReadings;
    out.clear();
    outPos = 0;
    outUnits = outReadings = 0;
    sim.ioIdle.notify_all();
}

// Adds `units` units to the batch, rotating through the channels.
void DeviceSimulator::Sender::build(long units)
{
    for (long i = 0; i < units; ++i) {
        if (garbageAt(committed + outUnits)) {
            if (!garbageLogged) {
                garbageLogged = true;
                sim.emit("garbage");
            }
            out += garbage;
        } else {
            appendReading(nextChannel, i);
            nextChannel = (nextChannel + 1) % kNumChannels;
            ++outReadings;
        }
        ++outUnits;
    }
}

// The batch's i-th unit, a reading of `channel`: the fixed one, or the moving sensor's
// value at the unit's time (paced: its slot, which build() is called before moving on).
void DeviceSimulator::Sender::appendReading(int channel, long i)
{
    if (!opts.moving) {
        out += encoded[channel];
        return;
    }
    const double seconds = paced ? static_cast<double>(slot + i) / opts.rate
                                 : std::chrono::duration<double>(Clock::now() - base).count();
    Reading r = readingFor(
        channel, movingFrequency(opts.motion, channel, opts.frequencies[channel], seconds));
    if (opts.badChannel >= 0)
        r.channel = opts.badChannel;
    out += opts.format == Format::Text ? encodeLine(r) : packetBytes(r);
}

// A unit that never goes out still moves the channel rotation on, as the device's
// measurements go on whether or not the line takes them.
void DeviceSimulator::Sender::drop(long long units)
{
    long dropped = 0;
    for (long long i = 0; i < units; ++i) {
        if (garbageAt(committed + outUnits + static_cast<long>(i)))
            continue;
        nextChannel = (nextChannel + 1) % kNumChannels;
        ++dropped;
    }
    sim.droppedCount += dropped;
}

// A settings message means a client has (re)opened the port: what was sent before it and is
// still unread is stale, as a real port discards what arrives while it is closed. That
// includes the rest of a batch begun earlier, and by-hand writes.
void DeviceSimulator::Sender::newClient()
{
    {
        std::lock_guard<std::mutex> lock(sim.ioMutex);
        if (sim.isPty)
            tcflush(sim.keeper, TCIFLUSH);
        if (!out.empty()) {
            sim.droppedCount += outReadings;
            out.clear();
            outPos = 0;
            outUnits = outReadings = 0;
            sim.midPacket = false;
        }
    }
    sim.ioIdle.notify_all();
    if (!sending) {
        sending = true;
        base = Clock::now();
        slot = 0;
    }
}

void DeviceSimulator::Sender::closePort()
{
    sim.emit("port closed");
    sim.closeDevice(false);
}

void DeviceSimulator::run()
{
    workerId = std::this_thread::get_id();
    Sender(*this).run();
    {
        std::lock_guard<std::mutex> lock(ioMutex);
        midPacket = false;
    }
    ioIdle.notify_all();
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        threadRunning = false;
    }
    settingsArrived.notify_all();
}

} // namespace devsim
