// A sensor that moves: each channel's frequency drifts smoothly around its base frequency,
// the way the readings wander when someone touches or approaches the sensor. A pure
// function of the channel, the time and a seed, so a run can be repeated exactly.
#pragma once

#include <cstdint>

namespace devsim
{

struct Motion {
    std::uint32_t seed = 1;
    // The largest departure from the base frequency, as a fraction of it (0 to 0.9).
    double depth = 0.1;
};

// Hz of `channel` `seconds` after the start, around `baseHz`. Each channel sums three slow
// sines (below 1.2 Hz) whose rates and phases come from the seed and the channel, so the
// channels wander at their own paces. Stays within baseHz * (1 +- depth); 0 Hz stays 0.
double movingFrequency(const Motion &motion, int channel, double baseHz, double seconds);

} // namespace devsim
