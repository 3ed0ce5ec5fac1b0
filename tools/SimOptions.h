// What a device simulator sends, and when: the options of DeviceSimulator and its Sender.
#pragma once

#include "Channels.h"
#include "Motion.h"
#include "Wire.h"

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
    // By default what the line carries.
    double rate = wire::kPacketsPerSecond;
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

} // namespace devsim
