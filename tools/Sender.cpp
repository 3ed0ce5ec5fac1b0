#include "Sender.h"

#include "DevicePacket.h"

#include <algorithm>
#include <cmath>

namespace devsim
{

namespace
{

using Clock = SenderLine::Clock;

constexpr long kMaxBatch = 512;       // units per write: 4 KB of packets
constexpr int kDrainTimeoutMs = 1000; // hang-up waits at most this long for the port to read
constexpr int kDrainQuietMs = 10;     // ... and for its queue to stay empty this long
// Paced: a port that has this much unread counts as full. Like a real port's driver buffer,
// it keeps a client that comes late (or reads slowly) near the present.
constexpr long kPacedBacklog = 1024;

// Eight bytes with no 0x80: the decoder skips them fifteen at a time and never resyncs.
const char kBinaryGarbage[] = "GARBAGE!";
const char kTextGarbage[] = "not a reading\n";

} // namespace

Sender::Sender(SenderLine &senderLine, const SimOptions &options)
    : line(senderLine), opts(options), paced(opts.rate > 0), onNewClient([this] { newClient(); }),
      sending(!opts.waitForSettings)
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

void Sender::run()
{
    while (!line.stopAsked()) {
        if (line.hangUpAsked()) {
            line.hangUpNow();
            return;
        }
        writePending();
        sendDue();
        if (portGone) {
            line.portClosed();
            return;
        }
        // Step 4: waits for input, room, a wake-up or the next due time, and takes what came in.
        if (endOrDrain() || !line.waitAndRead(waitTimeout(), !out.empty(), onNewClient))
            return;
    }
}

// Step 1: the rest of a batch the port took only part of.
void Sender::writePending()
{
    if (out.empty())
        return;
    writeOut();
    finishOut();
}

// Step 2: new units, if any are due.
void Sender::sendDue()
{
    if (!sendingMore() || portGone)
        return;
    long long due = dueUnits(Clock::now());
    if (due <= 0)
        return;
    if (!out.empty() || (paced && line.unreadBytes() > kPacedBacklog)) {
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
            line.countDropped(outReadings); // the pty is full: these are lost
            out.clear();
            outUnits = outReadings = 0;
        }
        finishOut();
    }
    slot += due;
}

// Step 3: the end of what is to be sent; with a hang-up there, the drain before it.
bool Sender::endOrDrain()
{
    if (!stopHandled && out.empty() && committed >= stopAt) {
        stopHandled = true;
        if (hangUpAtStop) {
            draining = true;
            drainDeadline = Clock::now() + std::chrono::milliseconds(kDrainTimeoutMs);
            quiet = false;
        } else {
            line.log(opts.silentAfter == stopAt ? "silent" : "limit");
        }
    }
    if (!draining)
        return false;
    // Closing the device end discards what the port has not read yet; give the client the
    // readings first, so "after N" means N arrive.
    const auto t = Clock::now();
    if (line.unreadBytes() != 0) {
        quiet = false;
    } else if (!quiet) {
        quiet = true;
        quietSince = t;
    }
    if ((quiet && t - quietSince >= std::chrono::milliseconds(kDrainQuietMs)) ||
        t >= drainDeadline) {
        line.hangUpNow();
        return true;
    }
    return false;
}

long long Sender::dueUnits(Clock::time_point now) const
{
    if (!paced)
        return out.empty() ? kMaxBatch : 0;
    const double elapsed = std::chrono::duration<double>(now - base).count();
    const long long due = static_cast<long long>(std::floor(elapsed * opts.rate)) + 1 - slot;
    return due < 0 ? 0 : due;
}

Clock::duration Sender::waitTimeout() const
{
    if (draining)
        return std::chrono::milliseconds(2);
    if (!sendingMore())
        return Clock::duration(-1);
    if (paced)
        return std::max(Clock::duration::zero(), dueTime(slot) - Clock::now());
    return out.empty() ? Clock::duration::zero() : Clock::duration(-1);
}

Clock::time_point Sender::dueTime(long long k) const
{
    return base + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(k) / opts.rate));
}

// As much of the batch as the port takes now.
void Sender::writeOut()
{
    if (line.hangUpAsked())
        return; // asked from the log callback: the next round closes
    if (!line.writeSome(out, outPos))
        portGone = true;
}

void Sender::finishOut()
{
    if (out.empty() || outPos < out.size())
        return;
    committed += outUnits;
    const long readings = outReadings;
    out.clear();
    outPos = 0;
    outUnits = outReadings = 0;
    line.batchWritten(readings);
}

// Adds `units` units to the batch, rotating through the channels.
void Sender::build(long units)
{
    for (long i = 0; i < units; ++i) {
        if (garbageAt(committed + outUnits)) {
            if (!garbageLogged) {
                garbageLogged = true;
                line.log("garbage");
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
void Sender::appendReading(int channel, long i)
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
void Sender::drop(long long units)
{
    long dropped = 0;
    for (long long i = 0; i < units; ++i) {
        if (garbageAt(committed + outUnits + static_cast<long>(i)))
            continue;
        nextChannel = (nextChannel + 1) % kNumChannels;
        ++dropped;
    }
    line.countDropped(dropped);
}

// A settings message means a client has (re)opened the port: what was sent before it and is
// still unread is stale, as a real port discards what arrives while it is closed. That
// includes the rest of a batch begun earlier, and by-hand writes.
void Sender::newClient()
{
    line.discardUnread();
    if (!out.empty()) {
        line.countDropped(outReadings);
        out.clear();
        outPos = 0;
        outUnits = outReadings = 0;
    }
    if (!sending) {
        sending = true;
        base = Clock::now();
        slot = 0;
    }
}

} // namespace devsim
