#include "Reopener.h"

#include <algorithm>
#include <cmath>

using ReaderState = SensorReader2::ReaderState;

Reopener::Reopener(ReopenerHost &h, std::string p) : host(h), port(std::move(p)) {}

Reopener::~Reopener()
{
    dropAttempt();
}

int Reopener::tick(double nowMs)
{
    switch (phase) {
    case Phase::Created:
        // From the first tick, not the constructor: Pd connects the outlets after creation.
        host.portHeld(false);
        return lookForPort(nowMs);
    case Phase::Looking:
    case Phase::Waiting:
        return lookForPort(nowMs);
    case Phase::BackingOff:
        if (nowMs < dueMs)
            return std::max(1, static_cast<int>(std::ceil(dueMs - nowMs)));
        return lookForPort(nowMs);
    case Phase::Opening:
        return watchOpening(nowMs);
    case Phase::Reading:
        return watchReading(nowMs);
    case Phase::Closed:
        return kNoTick;
    }
    return kPollMs;
}

// The reader goes, its values stay on the outlets, and the control outlet says so.
void Reopener::letGo()
{
    if (!attempt)
        return;
    attempt->values(held);
    const bool wasHeld = phase == Phase::Reading;
    dropAttempt();
    if (wasHeld)
        host.portHeld(false);
}

void Reopener::watch(const std::string &newPort)
{
    letGo();
    port = newPort;
    waitMs = kFirstWaitMs;
    lastReason.clear();
    if (phase != Phase::Created)
        phase = Phase::Looking;
}

// Says 0 whatever it was doing, so a patch that sends close always hears it.
void Reopener::close()
{
    const bool wasHeld = phase == Phase::Reading;
    letGo();
    if (!wasHeld)
        host.portHeld(false);
    phase = Phase::Closed;
}

void Reopener::open()
{
    if (phase == Phase::Opening || phase == Phase::Reading || phase == Phase::Created)
        return;
    phase = Phase::Looking;
}

int Reopener::lookForPort(double nowMs)
{
    if (host.portPresent(port))
        return tryToOpen(nowMs);
    if (phase == Phase::Waiting)
        return kLookMs;
    return startWaiting();
}

// Once per absence: the line, and a fresh wait for the tries once the port is back.
int Reopener::startWaiting()
{
    phase = Phase::Waiting;
    waitMs = kFirstWaitMs;
    host.sayWaiting(port);
    return kLookMs;
}

int Reopener::tryToOpen(double nowMs)
{
    attempt = host.startAttempt(port, held);
    if (!attempt) {
        tellWhyNot(startFailureText(StartFailure::NoReaderThread));
        return afterFailure(nowMs);
    }
    phase = Phase::Opening;
    return kPollMs;
}

int Reopener::watchOpening(double nowMs)
{
    const ReaderState state = attempt->state();
    if (state == ReaderState::Opening)
        return kPollMs;
    if (state == ReaderState::Failed) {
        const StartFailure kind = attempt->startFailure();
        std::string reason = startFailureReason(kind, attempt->systemError(), port);
        if (reason.empty())
            reason = startFailureText(kind);
        dropAttempt();
        tellWhyNot(reason);
        return afterFailure(nowMs);
    }
    // Reading, or already given up again: either way a reader held the port.
    phase = Phase::Reading;
    lastReason.clear();
    host.sayOpened(port);
    host.portHeld(true);
    return watchReading(nowMs);
}

int Reopener::watchReading(double nowMs)
{
    // Values arrived: the device works, so a later give-up is retried soon again.
    if (attempt->hasReadings())
        waitMs = kFirstWaitMs;
    if (attempt->state() != ReaderState::GaveUp)
        return kPollMs;
    attempt->values(held);
    dropAttempt();
    host.portHeld(false);
    return afterFailure(nowMs);
}

// After a try that failed or gave up: wait for the port if it has gone, else back off.
int Reopener::afterFailure(double nowMs)
{
    if (!host.portPresent(port))
        return startWaiting();
    phase = Phase::BackingOff;
    const int wait = waitMs;
    dueMs = nowMs + wait;
    waitMs = std::min(2 * waitMs, kLongestWaitMs);
    return wait;
}

void Reopener::dropAttempt()
{
    attempt.reset();
}

void Reopener::tellWhyNot(const std::string &reason)
{
    if (reason.empty() || reason == lastReason)
        return;
    lastReason = reason;
    host.sayWhyNot(reason);
}

ModelAttempt::ModelAttempt(int setting1, int setting2, const std::string &port,
                           const double (&initial)[kNumChannels])
{
    model.setSetting1(setting1);
    model.setSetting2(setting2);
    model.setDevice(port);
    model.setInitialValues(initial);
    isStarted = model.startInBackground();
}

void ModelAttempt::values(double (&out)[kNumChannels])
{
    for (int k = 0; k < kNumChannels; ++k)
        out[k] = model.value(k);
}
