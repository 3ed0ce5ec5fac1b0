// The moving sensor's drift: repeatable, different per channel, smooth, bounded, and always
// something the device can send.
#include "Motion.h"

#include "DevicePacket.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

using devsim::Motion;
using devsim::movingFrequency;

namespace
{

constexpr double kBases[6] = {110, 220, 330, 440, 550, 660};

// The drift as a fraction of the base, so channels of different bases compare.
double drift(const Motion &m, int channel, double t)
{
    return movingFrequency(m, channel, kBases[channel], t) / kBases[channel] - 1.0;
}

} // namespace

TEST(MotionTest, SameSeedGivesTheSameCurveAndAnotherSeedAnother)
{
    const Motion a{7, 0.1}, b{8, 0.1};
    double apart = 0;
    for (int k = 0; k < 6; ++k) {
        for (double t = 0; t < 60; t += 0.25) {
            EXPECT_EQ(movingFrequency(a, k, kBases[k], t), movingFrequency(a, k, kBases[k], t));
            apart = std::max(apart, std::fabs(drift(a, k, t) - drift(b, k, t)));
        }
    }
    EXPECT_GT(apart, 0.05) << "seeds 7 and 8 give nearly the same drift";
}

TEST(MotionTest, EachChannelMovesAndNoTwoMoveAlike)
{
    const Motion m; // the default seed, as kolvar-sim uses it
    for (int k = 0; k < 6; ++k) {
        double lo = 1, hi = -1;
        for (double t = 0; t < 60; t += 0.05) {
            lo = std::min(lo, drift(m, k, t));
            hi = std::max(hi, drift(m, k, t));
        }
        EXPECT_GT(hi - lo, m.depth) << "channel " << k << " hardly moves in a minute";
        for (int j = 0; j < k; ++j) {
            double apart = 0;
            for (double t = 0; t < 60; t += 0.05)
                apart = std::max(apart, std::fabs(drift(m, k, t) - drift(m, j, t)));
            EXPECT_GT(apart, 0.3 * m.depth) << "channels " << j << " and " << k << " move alike";
        }
    }
}

TEST(MotionTest, StaysWithinTheDepthAndNeverJumps)
{
    for (const Motion m : {Motion{1, 0.1}, Motion{99, 0.5}, Motion{3, 5.0 /* taken as 0.9 */}}) {
        SCOPED_TRACE(m.depth);
        const double depth = std::min(m.depth, 0.9);
        // Three sines below 1.2 Hz sharing the depth: slope at most 2 pi * 0.36 * depth per s.
        const double dt = 0.001, maxStep = 6.2832 * 0.36 * depth * dt * 1.0001;
        for (int k = 0; k < 6; ++k) {
            double prev = drift(m, k, 0);
            for (double t = dt; t < 120; t += dt) {
                const double d = drift(m, k, t);
                ASSERT_LE(std::fabs(d), depth + 1e-12) << "channel " << k << " at " << t << " s";
                ASSERT_LE(std::fabs(d - prev), maxStep) << "channel " << k << " at " << t << " s";
                prev = d;
            }
        }
    }
    EXPECT_EQ(movingFrequency(Motion{}, 2, 0.0, 12.5), 0.0) << "a silent channel stays silent";
}

TEST(MotionTest, ReadingsStayWithinWhatTheDeviceSends)
{
    // From the slowest frequency the ticks can hold to the highest the count can.
    const Motion m{5, 0.1};
    for (double base : {0.07, 1.0, 110.0, 660.0, 20000.0, 150000.0}) {
        for (int k = 0; k < 6; ++k) {
            for (double t = 0; t < 30; t += 0.1) {
                const double hz = movingFrequency(m, k, base, t);
                const devsim::Reading r = devsim::readingFor(k, hz);
                ASSERT_GE(r.count, 1) << base << " Hz, channel " << k << ", " << t << " s";
                ASSERT_LE(r.count, wire::kMaxCount);
                ASSERT_GE(r.ticks, 1);
                ASSERT_LE(r.ticks, wire::kMaxTicks);
                const double measured = wire::kClockHz * r.count / r.ticks;
                ASSERT_NEAR(measured, hz, hz * 0.01) << base << " Hz, channel " << k;
            }
        }
    }
}
