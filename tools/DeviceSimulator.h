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
#pragma once

#include "Channels.h"
#include "DevicePacket.h"
#include "Motion.h"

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

enum class Format { Binary, Text };

struct SimOptions {
    Format format = Format::Binary;
    // Hz per channel, turned into count/ticks with readingFor().
    double frequencies[kNumChannels] = {110, 220, 330, 440, 550, 660};
    // Each channel drifts around its frequency as movingFrequency() says, by the time of its
    // reading since sending began (paced: the reading's slot / rate, so a run repeats for a
    // seed; unpaced: the clock). Off: every reading of a channel is the same.
    bool moving = false;
    Motion motion;
    // Readings per second over all channels (round-robin from 0); 0 = as fast as the pty takes.
    double rate = 720;
    // Start sending only once a settings message (FF s1 s2) has arrived.
    bool waitForSettings = true;
    // The counts below are readings written to the port; a garbage unit takes a reading's
    // place in them, a reading dropped on a full pty does not count. -1: never.
    long silentAfter = -1;  // then send nothing more but keep the line open
    long hangUpAfter = -1;  // then close the device end once the port has read what was sent
    long garbageAfter = -1; // then send only undecodable bytes: binary runs with no 0x80,
                            // text lines that are not three integers
    int badChannel = -1;    // >= 0: every reading goes out with this channel number (binary:
                            // its low 8 bits)
    long limit = -1;        // stop sending after N in all; the line stays open
};

class DeviceSimulator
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
    // Controlling thread, once, before start(). A real serial port: raw 8N1 57600, no flow
    // control, modem lines ignored.
    bool openPort(const std::string &path);
    // Any thread after the open: the path users give to kolvar~ (the link if one was made).
    const std::string &path() const;
    // The pty's own name (/dev/pts/N), or the real port's path.
    const std::string &devicePath() const { return portPath; }
    // The message of the last failed open, for the user.
    const std::string &error() const { return errorText; }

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
    // nothing for 5 s or is closed. While the background thread runs, these go in between its
    // writes, never into the middle of a packet; the background thread's counters and schedule
    // ignore them (readingsSent() counts only its own). A simple way to send by hand and still see
    // the settings: start() with limit 0, waitForSettings(), then send.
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
    std::vector<std::array<unsigned char, 3>> settings() const;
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
    class Sender; // the background thread's sending state

    void run();
    void wake();
    void emit(const std::string &line);
    void closeDevice(bool log = false);
    size_t onInput(const unsigned char *data, size_t n, const std::function<void()> &arrived);
    long unreadBytes() const;

    const SimOptions opts;
    std::string portPath;
    std::string linkPath;
    std::string errorText;
    bool isPty = false;
    int keeper = -1; // pty: our own open port side, see openPty

    // The device end. Written only under ioMutex, and only closed by the background thread
    // while it runs (hangUp() asks it to), so its poll never sees a reused number.
    int device = -1;
    mutable std::mutex ioMutex;
    std::condition_variable ioIdle;      // the thread finished a packet it had begun
    bool midPacket = false;              // under ioMutex: the thread has written part of a batch
    std::atomic<int> externalWriters{0}; // sendRaw callers waiting: the thread lets them in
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
    std::condition_variable settingsArrived;            // also signalled when the hang-up is done
    std::vector<std::array<unsigned char, 3>> received; // under settingsMutex
    unsigned char partial[3] = {0, 0, 0};               // background thread only
    size_t partialLength = 0;                           // background thread only

    std::mutex logMutex;
    std::function<void(const std::string &)> logFn; // under logMutex
};

} // namespace devsim
