#include "Motion.h"

#include <algorithm>
#include <cmath>

namespace devsim
{

namespace
{

constexpr double kTwoPi = 6.283185307179586;

// One component of the drift: its rate range in Hz and its share of the depth (shares sum
// to 1, so the sum never leaves +-depth).
struct Component {
    double minRate;
    double maxRate;
    double share;
};
constexpr Component kComponents[] = {{0.05, 0.15, 0.6}, {0.2, 0.5, 0.3}, {0.6, 1.2, 0.1}};

// splitmix64: a well-mixed 64-bit value from any input, the same on every platform.
std::uint64_t mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A number in [0, 1) for (seed, channel, component, which).
double unit(std::uint32_t seed, int channel, int component, int which)
{
    const std::uint64_t key = (static_cast<std::uint64_t>(seed) << 32) ^
                              (static_cast<std::uint64_t>(channel & 0xFF) << 16) ^
                              (static_cast<std::uint64_t>(component & 0xFF) << 8) ^
                              static_cast<std::uint64_t>(which & 0xFF);
    return static_cast<double>(mix(key) >> 11) * 0x1.0p-53;
}

} // namespace

double movingFrequency(const Motion &motion, int channel, double baseHz, double seconds)
{
    const double depth = std::clamp(motion.depth, 0.0, 0.9);
    double drift = 0;
    int c = 0;
    for (const Component &k : kComponents) {
        const double rate = k.minRate + (k.maxRate - k.minRate) * unit(motion.seed, channel, c, 0);
        const double phase = kTwoPi * unit(motion.seed, channel, c, 1);
        drift += k.share * std::sin(kTwoPi * rate * seconds + phase);
        ++c;
    }
    return baseHz * (1.0 + depth * drift);
}

} // namespace devsim
