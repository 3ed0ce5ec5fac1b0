// What kolvar-reopen~ does between Pd's clock ticks: it watches its port without opening it,
// opens it (in the background) whenever it is there, takes the reader over once it holds the
// port, lets it go when it gives up, and waits longer after each try that fails.
//
// Host thread only (Pd's scheduler): tick() from a clock, the messages (watch(), close(),
// open()) from the object's methods, fill() from the perform routine, the destructor from the
// object's free routine. It holds at most one reader at a time.
// Everything it does to the world goes through ReopenerHost, which the Pd class implements
// and the tests stand in for, with a clock of their own (tick() takes the time).
#pragma once

#include "Channels.h"
#include "SensorReader2.h"
#include "StartFailure.h"

#include <memory>
#include <string>

// One try's reader as the reopen logic sees it: a SensorReader2 started in the background
// (ModelAttempt below), or a stand-in in the tests.
class ReopenAttempt
{
public:
    virtual ~ReopenAttempt() = default;
    virtual SensorReader2::ReaderState state() const = 0;
    virtual bool hasReadings() const = 0;
    virtual StartFailure startFailure() const = 0;
    virtual unsigned long systemError() const = 0;
    // The latest values (may wait a moment for the reader's lock: not for the audio path).
    virtual void values(double (&out)[kNumChannels]) = 0;
    virtual void fill(float *const outs[kNumChannels], unsigned n) = 0;
    virtual void fill(double *const outs[kNumChannels], unsigned n) = 0;
};

// What the reopen logic needs of the world around it.
class ReopenerHost
{
public:
    virtual ~ReopenerHost() = default;
    // Whether the port is there, found without opening it (serialPortPresent()).
    virtual bool portPresent(const std::string &port) = 0;
    // A reader on the port, started in the background, each channel starting at `initial`;
    // null if none could be made.
    virtual std::unique_ptr<ReopenAttempt> startAttempt(const std::string &port,
                                                        const double (&initial)[kNumChannels]) = 0;
    // The console lines; the host chooses their words. The port is absent, and looked for:
    virtual void sayWaiting(const std::string &port) = 0;
    // A reader holds the port again:
    virtual void sayOpened(const std::string &port) = 0;
    // A try failed with the port there, for a reason other than the one said last:
    virtual void sayWhyNot(const std::string &reason) = 0;
    // The control outlet: true while a reader holds the port.
    virtual void portHeld(bool held) = 0;
};

class Reopener
{
public:
    static constexpr int kLookMs = 250;       // how often an absent port is looked for
    static constexpr int kPollMs = 100;       // how often a reader's state is read
    static constexpr int kFirstWaitMs = 1000; // after the first try that fails
    static constexpr int kLongestWaitMs = 10000;

    Reopener(ReopenerHost &host, std::string port);
    Reopener(const Reopener &) = delete;
    Reopener &operator=(const Reopener &) = delete;
    // Deletes the reader at once (its destructor cancels whatever it waits for).
    ~Reopener();

    // One step, at `nowMs` on the caller's clock; returns when to call again, in ms from now,
    // or kNoTick after close(). The first call sends the control outlet's first value.
    static constexpr int kNoTick = -1;
    int tick(double nowMs);

    // The messages; each wants a tick at once after it. A reader that goes goes at once (its
    // destructor cancels what it waits for), and its values stay on the outlets.
    // From now on `port` is watched instead, as at creation: the reader, if any, goes, the
    // wait starts from its first step again, and the port is looked for.
    void watch(const std::string &port);
    // The reader goes and nothing is tried until open(); the control outlet says 0.
    void close();
    // Looks for the port at once (no back-off wait), unless a reader holds it or is opening.
    void open();
    const std::string &watchedPort() const { return port; }

    // The audio path: the reader's values while one holds the port, else the values held.
    template <class Sample> void fill(Sample *const outs[kNumChannels], unsigned n);

    bool holdsReader() const { return attempt != nullptr; }
    int nextWaitMs() const { return waitMs; }

private:
    enum class Phase { Created, Looking, Waiting, BackingOff, Opening, Reading, Closed };

    int lookForPort(double nowMs);
    int startWaiting();
    int tryToOpen(double nowMs);
    int watchOpening(double nowMs);
    int watchReading(double nowMs);
    int afterFailure(double nowMs);
    void dropAttempt();
    void letGo();
    void tellWhyNot(const std::string &reason);

    ReopenerHost &host;
    std::string port;
    Phase phase = Phase::Created;
    std::unique_ptr<ReopenAttempt> attempt;
    double held[kNumChannels] = {0, 0, 0, 0, 0, 0}; // what the outlets show without a reader
    int waitMs = kFirstWaitMs;                      // the wait after the next try that fails
    double dueMs = 0;                               // BackingOff: when the next try is due
    std::string lastReason;                         // the reason printed last ("": none)
};

template <class Sample> void Reopener::fill(Sample *const outs[kNumChannels], unsigned n)
{
    if (attempt) {
        attempt->fill(outs, n);
        return;
    }
    for (int k = 0; k < kNumChannels; ++k) {
        const Sample v = static_cast<Sample>(held[k]);
        for (unsigned i = 0; i < n; ++i)
            outs[k][i] = v;
    }
}

// The product's attempt: a SensorReader2 on the port with the given settings.
class ModelAttempt final : public ReopenAttempt
{
public:
    // Configures and starts it in the background; started() says whether that worked.
    ModelAttempt(int setting1, int setting2, const std::string &port,
                 const double (&initial)[kNumChannels]);
    bool started() const { return isStarted; }

    SensorReader2::ReaderState state() const override { return model.state(); }
    bool hasReadings() const override { return model.hasReadings(); }
    StartFailure startFailure() const override { return model.startFailure(); }
    unsigned long systemError() const override { return model.systemError(); }
    void values(double (&out)[kNumChannels]) override;
    void fill(float *const outs[kNumChannels], unsigned n) override { model.fill(outs, n); }
    void fill(double *const outs[kNumChannels], unsigned n) override { model.fill(outs, n); }

private:
    SensorReader2 model;
    bool isStarted = false;
};
