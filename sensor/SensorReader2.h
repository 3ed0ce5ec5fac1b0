// The model behind each kolvar~ object: a reader thread that keeps six channel frequencies
// up to date, and a copy of them that the audio path takes without ever waiting.
//
// Host thread (Pd's scheduler): constructs, configures with the setters, starts (start(), or
// startInBackground() and then state()), fill() (in the host's sample type, float or double)
// and takeSnapshot() once per audio block, value(), destroys. On the audio path it only
// try-locks valuesLock, so it keeps the previous block's values when the reader holds it.
//
// Reader thread (run()): owns the SerialStream on its stack, opens the device, meets start()
// at startBarrier (after startInBackground() nobody waits there: it publishes readerState
// instead), then reads one reading at a time and stores each frequency into values under
// valuesLock (blocking; held for a single store). It never calls into Pd.
//
// Deletion: the destructor raises stopRequested, cancels the reader's pending read through
// readCanceller and joins; so it returns at once instead of after the read time-out.
#pragma once

#include "Channels.h"
#include "ReadCanceller.h"
#include "SerialConfig.h"
#include "StartFailure.h"

#include <atomic>
#include <boost/thread/barrier.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <memory>
#include <string>

class SerialStream;

class SensorReader2
{
public:
    static constexpr int kRetryLimit = 64;             // consecutive failures that end a mode
    static constexpr double kNoDataValue = -1.0;       // nothing decodable arrived
    static constexpr double kStreamFailedValue = -2.0; // silence, hang-up or port error

    SensorReader2();
    ~SensorReader2();
    SensorReader2(const SensorReader2 &) = delete;
    SensorReader2 &operator=(const SensorReader2 &) = delete;

    // Before start() only.
    void setSetting1(int v) { setting1 = v; }
    void setSetting2(int v) { setting2 = v; }
    void setDevice(const std::string &path) { devicePath = path; }
    // How long a read waits for a byte before the reader counts the device silent; tests
    // shorten it so a silent device need not cost a minute.
    void setReadTimeoutMs(int ms) { readTimeoutMs = ms; }

    // What each channel outputs until its first reading (0 by default). A model that takes
    // over a port from one that gave up starts from the values its outlets held.
    void setInitialValues(const double (&initial)[kNumChannels]);

    std::string device() const { return devicePath; }
    std::string lastError() const { return startFailureText(failure); }
    // Why start() failed (None if it did not), and for an open or a settings write that
    // failed, the system's error: errno, or the Win32 code; 0 otherwise.
    StartFailure startFailure() const { return failure; }
    unsigned long systemError() const { return failureSystemError; }

    // Starts the reader and waits until it has tried to open the device. Once per model.
    bool start();
    // Starts the reader and returns at once, so a device that takes nothing (the settings
    // write waits up to its time-out) never stops the caller; state() then says how the open
    // went. False only if no thread could be started (startFailure() says so). Once per
    // model, instead of start().
    bool startInBackground();

    // Where the reader is, as the host thread sees it after startInBackground().
    enum class ReaderState {
        Opening, // opening the port and sending the settings
        Reading, // the port is open and the reader reads
        Failed,  // the open failed: startFailure() and systemError() say why
        GaveUp,  // the reader ended after the open: all values hold -1 or -2
    };
    ReaderState state() const { return readerState.load(std::memory_order_acquire); }
    // At least one reading has been stored since the open.
    bool hasReadings() const { return readingStored.load(std::memory_order_relaxed); }

    double value(int channel);
    void takeSnapshot();
    // Every sample of outs[k][0..n) becomes channel k's value; one overload per sample type
    // of Pd (single or double precision), so a double outlet gets the value as computed.
    void fill(float *const outs[kNumChannels], unsigned n);
    void fill(double *const outs[kNumChannels], unsigned n);

    // One reading packet or one reading line; use no state of the model. These two, and
    // openDevice() and sendSettings() below, are the device protocol: DeviceProtocol.cpp.
    static bool readBinary(SerialStream &stream, int &channel, int &count, int &ticks);
    static bool readText(SerialStream &stream, int &channel, int &count, int &ticks);

private:
    friend struct ReadingThreadProc;
    friend struct SensorReader2TestAccess;

    void run();
    // The destructor's steps: raises stopRequested, cancels the pending read, joins. Also
    // run by the tests on a model that still exists, to see that a stop changes no value.
    void stopReader();
    void readUntilTheEnd(SerialStream &stream);
    void endAfterFault();
    void endAfterThrow(bool barrierMet, unsigned long systemError);
    bool failStart(StartFailure kind, unsigned long systemError = 0);
    void opened(bool ok);
    void ended();
    bool openDevice(SerialStream &stream);   // DeviceProtocol.cpp
    bool sendSettings(SerialStream &stream); // DeviceProtocol.cpp
    void storeReading(int channel, int count, int ticks);
    void giveUp(double value);
    template <class Sample> void fillAs(Sample *const outs[kNumChannels], unsigned n);

    double values[kNumChannels];                 // writer: reader thread, under valuesLock
    double snapshot[kNumChannels];               // host thread only
    std::atomic<bool> stopRequested{false};      // writer: destructor; reader polls it
    std::unique_ptr<boost::thread> readerThread; // host thread: start() and destructor
    boost::try_mutex valuesLock;
    boost::barrier startBarrier{2};
    bool meetAtBarrier = true;                  // writer: host, before the reader starts
    int setting1 = 8;                           // writer: host, before start()
    int setting2 = 1;                           // writer: host, before start()
    std::string devicePath;                     // writer: host, before start()
    int readTimeoutMs = serial::kReadTimeoutMs; // writer: host, before start()
    // Neither allocates, so a failure can be recorded when memory has run out. failure is
    // the one record of whether the open failed.
    StartFailure failure = StartFailure::None; // writer: reader before startBarrier and
                                               // readerState, or start()
    unsigned long failureSystemError = 0;      // writer: as failure
    // writer: reader (release, after failure and values); read by the host (acquire)
    std::atomic<ReaderState> readerState{ReaderState::Opening};
    std::atomic<bool> readingStored{false}; // writer: reader, after a store under valuesLock
    ReadCanceller readCanceller;            // cancel(): destructor; polled by the reader's reads
};

// The reader thread's entry: runs its model's run(). The model outlives the thread.
struct ReadingThreadProc {
    SensorReader2 *model;
    void operator()() const { model->run(); }
};
