// What the Windows tests need to tell Wine's behaviour from Windows' own.
#pragma once

#include "Wait.h"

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

// A Unix path (of the build tree, or a cache) as Wine shows it (Z: is the root); other paths
// unchanged.
inline std::string windowsPath(const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return path;
    std::string p = "Z:" + path;
    for (char &c : p)
        if (c == '/')
            c = '\\';
    return p;
}

// The one stopwatch of the tests (Wait.h).
using testsupport::Stopwatch;
