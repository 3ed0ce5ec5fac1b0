// What the Windows tests need to tell Wine's behaviour from Windows' own.
#pragma once

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <windows.h>

// Wine's ntdll exports wine_get_version; Windows' does not.
inline const char *wineVersion()
{
    using Fn = const char *(__cdecl *)();
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const FARPROC p = ntdll ? GetProcAddress(ntdll, "wine_get_version") : nullptr;
    return p ? reinterpret_cast<Fn>(reinterpret_cast<void *>(p))() : nullptr;
}

inline bool runningUnderWine()
{
    return wineVersion() != nullptr;
}

// Marks a check that Windows would pass but Wine cannot: reported as skipped, never as
// passed, with the reason on a line of its own that starts with "WINE-DIFFERENCE: " (the
// test script lists these).
#define WINE_DIFFERENCE(why) GTEST_SKIP() << "WINE-DIFFERENCE: " << (why)

class Stopwatch
{
public:
    Stopwatch() : start(std::chrono::steady_clock::now()) {}
    double ms() const
    {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    }

private:
    std::chrono::steady_clock::time_point start;
};
