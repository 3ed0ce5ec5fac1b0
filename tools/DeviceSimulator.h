// A stand-in for the six-channel sensor: the device's end of a pseudo-terminal (or of a real
// serial port) that takes the settings message and sends readings, binary packets or text
// lines, at a chosen rate. The same code backs the kolvar-sim program, the tests and the
// benchmarks.
//
// Threads: one object is driven by one controlling thread (the one that constructs it,
// opens, starts, stops and destroys it). start() adds a background thread that reads what
// the port side writes and sends the readings. Calls marked "any thread" may be made from
// any thread at any time while the object exists; from inside the log callback too, unless
// said otherwise.
//
// This class runs the background thread and lets the other threads in: stops, hang-ups,
// by-hand writes (while the thread sends nothing of its own), settings and the log. The device end
// it opens is a DevicePort; what the thread sends, and when, a Sender decides.
#pragma once

#include "Channels.h"
#include "DevicePacket.h"
#include "DevicePort.h"
#include "Sender.h"
#include "SimOptions.h"
#include "Wire.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devsim
{

// A settings message as it arrived: the start byte, setting1, setting2.
using SettingsMessage = std::array<unsigned char, wire::kSettingsLength>;

class DeviceSimulator final : private SenderLine
{
public:
    explicit DeviceSimulator(const SimOptions &opts = SimOptions());
    // Stops the thread, closes the device end and removes the link.
    ~DeviceSimulator();
    DeviceSimulator(const DeviceSimulator &) = delete;
    DeviceSimulator &operator=(const DeviceSimulator &) = delete;

    // Controlling thread, once, before start(). A new pseudo-terminal whose port side is set
    // raw at once and kept open by the simulator for its whole life, so the raw settings
    // survive between clients and the device end never sees a hang-up. With a linkPath, a
    // symbolic link to the port is made there too (an old link in the way is replaced, any
    // other file is not); it is removed on destruction.
    bool openPty(const std::string &linkPath = "");
    // Controlling thread, once, before start(). A real serial port: raw 8N1 at the line's
    // speed, no flow control, modem lines ignored.
    bool openPort(const std::string &path);
    // Any thread after the open: the path users give to kolvar~ (the link if one was made).
    const std::string &path() const { return port.path(); }
    // The pty's own name (/dev/pts/N), or the real port's path.
    const std::string &devicePath() const { return port.devicePath(); }
    // The message of the last failed open, for the user.
    const std::string &error() const { return port.error(); }

    // Controlling thread. The background thread reads what arrives (settings messages) and
    // sends readings as SimOptions says. Once per simulator; false if not open, hung up or
    // started before.
    bool start();
    // Controlling thread. Ends the background thread; the line stays open. Idempotent.
    void stop();
    // Any thread: the background thread has not ended (it ends on stop() and on a hang-up).
    bool running() const { return threadRunning; }

    // Any thread but the log callback's. A synchronous write of one reading in the configured
    // format, or of raw bytes: returns once all of it is written, false if the port has taken
    // nothing for 5 s or is closed. For a simulator that sends nothing of its own: not started,
    // or started with limit 0 so that it only listens for settings (start(), waitForSettings(),
    // then send), as every program that sends by hand uses it (the e2e DeviceTest and
    // FloatSizeTest, DeviceSimulatorTest, the VM's latency figures). Nothing keeps these out of
    // the middle of the background thread's own packets, and its counters ignore them.
    bool sendReading(const Reading &r);
    bool sendRaw(const void *data, size_t n);
    // Any thread. Closes the device end now (the port sees POLLHUP, reads end with EIO or
    // end-of-file, bytes it has not read yet are lost). After it nothing more is sent and the
    // background thread ends. From inside the log callback it only asks: the close follows
    // as soon as the callback returns, before anything more is written.
    void hangUp();
    // Any thread: the device end is closed (or being closed), by hangUp(), hangUpAfter or
    // a real port that went away.
    bool hungUp() const { return hungUpFlag; }

    // Any thread. Settings messages received so far (only while the thread runs), in order.
    // A message means a client has (re)opened the port: on a pty, whatever the port has not
    // read by then is discarded first, as a real port drops what arrives while it is closed.
    std::vector<SettingsMessage> settings() const;
    // Any thread but the log callback's. True once n messages have arrived in
    // all, false after timeoutMs.
    bool waitForSettings(int timeoutMs, size_t n = 1);
    // Any thread. Readings the background thread has written in full; counted just after the
    // write returns, so a fast port may have read one a moment before it is counted.
    long readingsSent() const { return sentCount; }
    // Any thread. Readings that never went out: paced mode found the port full (more than
    // 1 KB unread, or the pty took nothing) or fell behind; or a new client arrived while a
    // batch was half written.
    long readingsDropped() const { return droppedCount; }

    // Any thread but the log callback's. One line per event: "settings: ff 08 01", "silent",
    // "garbage", "limit", "hang-up", "port closed" (a real port went away). Called on the
    // thread where the event happens, one call at a time, never after the destructor began.
    void setLog(std::function<void(const std::string &)> log);

private:
    // What the background thread's Sender asks of us (see SenderLine).
    bool stopAsked() const override { return stopRequested; }
    bool hangUpAsked() const override { return hangUpRequested; }
    void hangUpNow() override { closeDevice(true); }
    void portClosed() override;
    void log(const std::string &line) override { emit(line); }
    long unreadBytes() const override;
    bool writeSome(const std::string &batch, size_t &pos) override;
    void batchWritten(long readings) override;
    void countDropped(long readings) override { droppedCount += readings; }
    void discardUnread() override;
    bool waitAndRead(Clock::duration timeout, bool forRoom,
                     const std::function<void()> &newClient) override;

    void run();
    void wake();
    void emit(const std::string &line);
    void closeDevice(bool log = false);
    size_t onInput(const unsigned char *data, size_t n, const std::function<void()> &arrived);

    const SimOptions opts;

    // The device end. Opened and closed only under ioMutex, and only closed by the background
    // thread while it runs (hangUp() asks it to), so its poll never sees a reused number and
    // its own writes need no lock; sendRaw writes under ioMutex.
    DevicePort port;
    mutable std::mutex ioMutex;
    int wakeRead = -1; // self-pipe: stop() and hangUp() interrupt the thread's poll
    int wakeWrite = -1;

    std::thread worker;
    std::atomic<std::thread::id> workerId{};
    bool started = false; // controlling thread
    std::atomic<bool> threadRunning{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> hangUpRequested{false};
    std::atomic<bool> hungUpFlag{false};
    std::atomic<long> sentCount{0};
    std::atomic<long> droppedCount{0};

    mutable std::mutex settingsMutex;
    std::condition_variable settingsArrived; // also signalled when the hang-up is done
    std::vector<SettingsMessage> received;   // under settingsMutex
    SettingsMessage partial{};               // background thread only
    size_t partialLength = 0;                // background thread only

    std::mutex logMutex;
    std::function<void(const std::string &)> logFn; // under logMutex
};

} // namespace devsim
