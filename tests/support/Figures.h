// Figures that benchmarks and the test machine's checks print: one `name: value unit` line
// each, so runs can be compared line by line, and the percentiles they are made of.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace testsupport
{

inline void figure(const std::string &name, double value, const char *unit)
{
    if (std::fabs(value) >= 1000.0)
        std::printf("%s: %.0f %s\n", name.c_str(), value, unit);
    else
        std::printf("%s: %.4g %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

// Nearest-rank percentile, p in [0, 100]; NaN for no samples.
inline double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return std::numeric_limits<double>::quiet_NaN();
    std::sort(samples.begin(), samples.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(samples.size()));
    const size_t index = rank < 1.0 ? 0 : static_cast<size_t>(rank) - 1;
    return samples[std::min(index, samples.size() - 1)];
}

inline double median(const std::vector<double> &samples)
{
    return percentile(samples, 50.0);
}

} // namespace testsupport
