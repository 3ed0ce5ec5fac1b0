// How many channels the sensor measures, numbered 0 to kNumChannels - 1. The device's
// packets and lines carry the number, the model keeps a value for each, the Pd class has an
// outlet for each, and the device simulator sends them in turn: all from this one constant.
#pragma once

constexpr int kNumChannels = 6;
