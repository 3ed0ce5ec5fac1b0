#include "DeviceSimulator.h"

#include "WriteAll.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace devsim
{

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int kSyncWriteTimeoutMs = 5000; // sendRaw gives up on a port that takes nothing

// "ff 08 01"
std::string hexBytes(const SettingsMessage &m)
{
    std::string out;
    for (unsigned char b : m) {
        char s[4];
        std::snprintf(s, sizeof s, out.empty() ? "%02x" : " %02x", b);
        out += s;
    }
    return out;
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
    closeFd(wakeRead);
    closeFd(wakeWrite);
    // The port, closing our pty's own port side and removing the link, goes last.
}

bool DeviceSimulator::openPty(const std::string &link)
{
    std::lock_guard<std::mutex> lock(ioMutex);
    return port.openPty(link);
}

bool DeviceSimulator::openPort(const std::string &path)
{
    std::lock_guard<std::mutex> lock(ioMutex);
    return port.openPort(path);
}

bool DeviceSimulator::start()
{
    if (started || hungUpFlag || wakeRead < 0)
        return false;
    {
        std::lock_guard<std::mutex> lock(ioMutex);
        if (port.fd() < 0)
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

std::vector<SettingsMessage> DeviceSimulator::settings() const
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
        if (port.fd() < 0)
            return;
        hungUpFlag = true; // before the close: the port may see it before we go on
        port.closeDevice();
    }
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
    std::lock_guard<std::mutex> lock(ioMutex);
    return port.fd() >= 0 && writeAll(port.fd(), data, n, kSyncWriteTimeoutMs);
}

// Background thread. Settings may come split over reads: a stream of FF, then two bytes.
// `arrived` runs before a message is recorded, so whoever waits for it sees its effects.
size_t DeviceSimulator::onInput(const unsigned char *data, size_t n,
                                const std::function<void()> &arrived)
{
    size_t messages = 0;
    for (size_t i = 0; i < n; ++i) {
        if (partialLength == 0 && data[i] != wire::kSettingsStart)
            continue; // not a message start: nothing the device would act on
        partial[partialLength++] = data[i];
        if (partialLength < partial.size())
            continue;
        partialLength = 0;
        const SettingsMessage m = partial;
        arrived();
        {
            std::lock_guard<std::mutex> lock(settingsMutex);
            received.push_back(m);
        }
        settingsArrived.notify_all();
        emit("settings: " + hexBytes(m));
        ++messages;
    }
    return messages;
}

// Bytes the port side has not read yet. A pty's count comes from our own port side, which
// stays open; a real port's from the device end, which a hang-up may be closing.
long DeviceSimulator::unreadBytes() const
{
    if (port.isPty())
        return port.unreadBytes();
    std::lock_guard<std::mutex> lock(ioMutex);
    return port.unreadBytes();
}

bool DeviceSimulator::writeSome(const std::string &batch, size_t &pos)
{
    bool gone = false;
    while (pos < batch.size()) {
        const ssize_t w = ::write(port.fd(), batch.data() + pos, batch.size() - pos);
        if (w > 0) {
            pos += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN)
            gone = true;
        break;
    }
    return !gone;
}

void DeviceSimulator::batchWritten(long readings)
{
    sentCount += readings;
}

// A real port discards what arrives while it is closed; a pty must be told. That includes
// by-hand writes, and the rest of a batch the thread had begun, which the Sender abandons.
void DeviceSimulator::discardUnread()
{
    port.discardUnread();
}

void DeviceSimulator::portClosed()
{
    emit("port closed");
    closeDevice(false);
}

bool DeviceSimulator::waitAndRead(Clock::duration timeout, bool forRoom,
                                  const std::function<void()> &newClient)
{
    pollfd fds[2] = {{port.fd(), POLLIN, 0}, {wakeRead, POLLIN, 0}};
    if (forRoom)
        fds[0].events |= POLLOUT;
    if (waitEvents(fds, 2, timeout) < 0 && errno != EINTR) {
        emit(errnoText("poll", errno));
        return false;
    }
    if (fds[1].revents & POLLIN) {
        char sink[64];
        while (::read(wakeRead, sink, sizeof sink) > 0) {
        }
    }
    if (fds[0].revents & POLLIN) {
        unsigned char in[256];
        const ssize_t n = ::read(port.fd(), in, sizeof in);
        if (n > 0) {
            onInput(in, static_cast<size_t>(n), newClient);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            portClosed();
            return false;
        }
    } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        portClosed();
        return false;
    }
    return true;
}

void DeviceSimulator::run()
{
    workerId = std::this_thread::get_id();
    Sender(*this, opts).run();
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        threadRunning = false;
    }
    settingsArrived.notify_all();
}

} // namespace devsim
