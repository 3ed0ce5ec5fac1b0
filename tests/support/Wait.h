// Waiting in tests and benchmarks: for a condition that another thread or process makes
// true, with a time limit, so that a fault fails in time instead of hanging; and timing.
// Portable.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport
{

using Clock = std::chrono::steady_clock;

// One time limit shared by several waits.
class Deadline
{
public:
    explicit Deadline(int ms) : end(Clock::now() + std::chrono::milliseconds(ms)) {}
    // Whole milliseconds left, 0 once passed.
    int msLeft() const
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    bool passed() const { return Clock::now() >= end; }

private:
    Clock::time_point end;
};

// Time since construction, for checks of how long a call took.
class Stopwatch
{
public:
    double ms() const
    {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    double seconds() const { return ms() / 1000.0; }

private:
    Clock::time_point start = Clock::now();
};

// Checks `done` every `everyMs` until it holds (true) or `timeoutMs` has passed (false);
// `done` is checked once more after the limit, so a slow machine does not fail a condition
// that has just come true.
template <class Done> bool waitUntil(Done &&done, int timeoutMs = 10000, int everyMs = 1)
{
    const Deadline deadline(timeoutMs);
    for (;;) {
        if (done())
            return true;
        if (deadline.passed())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
}

} // namespace testsupport
