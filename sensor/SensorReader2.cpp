#include "SensorReader2.h"

#include "PortErrorText.h"
#include "SerialStream.h"
#include "Wire.h"

#include <boost/function.hpp>
#include <exception>
#include <new>

SensorReader2::SensorReader2()
{
    // Before a channel's first reading it outputs 0.
    for (int k = 0; k < kNumChannels; ++k)
        values[k] = snapshot[k] = 0.0;
}

void SensorReader2::setInitialValues(const double (&initial)[kNumChannels])
{
    for (int k = 0; k < kNumChannels; ++k)
        values[k] = snapshot[k] = initial[k];
}

SensorReader2::~SensorReader2()
{
    stopReader();
}

void SensorReader2::stopReader()
{
    // The cancel alone would end the reader too, but with a failed stream: it would give
    // up and write -2 into every value. The flag makes it return without a change.
    stopRequested.store(true);
    // Without the cancel the join would wait for the pending read: up to the read time-out
    // with a silent device, during which Pd's scheduler would stand still.
    readCanceller.cancel();
    if (readerThread && readerThread->joinable())
        readerThread->join();
}

bool SensorReader2::start()
{
    try {
        readerThread.reset(new boost::thread(boost::function0<void>(ReadingThreadProc{this})));
    } catch (const std::exception &) {
        // boost::thread_resource_error or bad_alloc: must not reach Pd, which would abort.
        return failStart(StartFailure::NoReaderThread);
    }
    startBarrier.wait();
    return failure == StartFailure::None;
}

bool SensorReader2::startInBackground()
{
    meetAtBarrier = false;
    try {
        readerThread.reset(new boost::thread(boost::function0<void>(ReadingThreadProc{this})));
    } catch (const std::exception &) {
        failStart(StartFailure::NoReaderThread);
        readerState.store(ReaderState::Failed, std::memory_order_release);
        return false;
    }
    return true;
}

// Reader thread: the open's result is recorded; whoever started the reader learns it.
void SensorReader2::opened(bool ok)
{
    readerState.store(ok ? ReaderState::Reading : ReaderState::Failed, std::memory_order_release);
    if (meetAtBarrier)
        startBarrier.wait();
}

// Reader thread, last thing after an open that succeeded: the values hold what it ended with.
void SensorReader2::ended()
{
    readerState.store(ReaderState::GaveUp, std::memory_order_release);
}

// Nothing may leave this thread: Boost would call std::terminate, and Pd would die with the
// patch. A failure before the barrier (no memory for the stream's buffers, say) is a failed
// open, so start() still returns; one after it ends the reader as a failed port does.
void SensorReader2::run()
{
    bool barrierMet = false;
    try {
        SerialStream stream;
        stream.buffer().setCanceller(&readCanceller);
        stream.buffer().setReadTimeoutMs(readTimeoutMs);
        // A reader that cancel() cannot reach would make deletion wait out a read time-out:
        // that fails the start, here, rather than freeze Pd later.
        const bool ok = readCanceller.bindToCurrentThread()
                            ? openDevice(stream)
                            : failStart(StartFailure::NoReaderThread);
        barrierMet = true;
        opened(ok);
        if (ok)
            readUntilTheEnd(stream);
    } catch (const std::bad_alloc &) {
        endAfterThrow(barrierMet, outOfMemoryError());
    } catch (...) {
        endAfterThrow(barrierMet, 0);
    }
}

void SensorReader2::endAfterThrow(bool barrierMet, unsigned long systemError)
{
    if (barrierMet) {
        endAfterFault();
        return;
    }
    failStart(StartFailure::CannotOpen, systemError);
    opened(false);
}

bool SensorReader2::failStart(StartFailure kind, unsigned long systemError)
{
    failure = kind;
    failureSystemError = systemError;
    return false;
}

void SensorReader2::readUntilTheEnd(SerialStream &stream)
{
    bool textMode = false;
    int failures = 0;
    for (;;) {
        int channel = 0, count = 0, ticks = 0;
        const bool ok = textMode ? readText(stream, channel, count, ticks)
                                 : readBinary(stream, channel, count, ticks);
        // A channel outside 0..5 has no value to go to: it counts as an undecodable reading.
        if (ok && channel >= 0 && channel < kNumChannels) {
            failures = 0;
            storeReading(channel, count, ticks);
        } else if (++failures == kRetryLimit && !textMode) {
            textMode = true;
            failures = 0;
        }
        if (stopRequested.load())
            return;
        if (!stream.good() || failures >= kRetryLimit)
            break;
    }
    if (!stopRequested.load())
        giveUp(stream.good() ? kNoDataValue : kStreamFailedValue);
    ended();
}

void SensorReader2::endAfterFault()
{
    if (stopRequested.load())
        return;
    try {
        giveUp(kStreamFailedValue);
    } catch (...) {
        // The values lock itself failed: the outlets keep what they had.
    }
    ended();
}

void SensorReader2::storeReading(int channel, int count, int ticks)
{
    // In this order, in double precision: the period in milliseconds, then its inverse.
    const double period = static_cast<double>(ticks) / static_cast<double>(count) * wire::kTickMs;
    const double frequency = 1000.0 / period;
    {
        boost::lock_guard<boost::try_mutex> guard(valuesLock);
        values[channel] = frequency;
    }
    if (!readingStored.load(std::memory_order_relaxed))
        readingStored.store(true, std::memory_order_relaxed);
}

void SensorReader2::giveUp(double value)
{
    boost::lock_guard<boost::try_mutex> guard(valuesLock);
    for (double &v : values)
        v = value;
}

double SensorReader2::value(int channel)
{
    boost::lock_guard<boost::try_mutex> guard(valuesLock);
    return values[channel];
}

void SensorReader2::takeSnapshot()
{
    if (!valuesLock.try_lock())
        return;
    for (int k = 0; k < kNumChannels; ++k)
        snapshot[k] = values[k];
    valuesLock.unlock();
}

template <class Sample> void SensorReader2::fillAs(Sample *const outs[kNumChannels], unsigned n)
{
    takeSnapshot();
    for (int k = 0; k < kNumChannels; ++k) {
        const Sample v = static_cast<Sample>(snapshot[k]);
        Sample *out = outs[k];
        for (unsigned i = 0; i < n; ++i)
            out[i] = v;
    }
}

void SensorReader2::fill(float *const outs[kNumChannels], unsigned n)
{
    fillAs(outs, n);
}

void SensorReader2::fill(double *const outs[kNumChannels], unsigned n)
{
    fillAs(outs, n);
}
