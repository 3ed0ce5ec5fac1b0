// What the contract suites need of the platform they run on: its device ends, the names that
// fail to open, and what the platform is known not to do. One rig per build, picked by file:
// PtyRig.cpp on POSIX (pseudo-terminals), ComPortRig.cpp on Windows (Wine COM ports).
#pragma once

#include "DeviceEnd.h"

#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>

// The checks a platform may be known to fail (Wine does, Windows does not).
enum class Limit {
    SecondOpenOfAHeldPort, // a port opened without sharing opens a second time
    ReadReturnsWhatWaits,  // a read waits out its whole time-out instead
    CancelPendingRead,     // a read already waiting cannot be cancelled (nor a model
                           // waiting on a silent device deleted at once)
};

class Rig
{
public:
    virtual ~Rig() = default;
    // The rig's name in test names and figures: "pty", "com".
    virtual const char *name() const = 0;
    // The device end of line 0 or line 1 (two different ports), the line emptied both ways.
    virtual std::unique_ptr<DeviceEnd> deviceEnd(int line) const = 0;
    // The device end of `line`, the line emptied, that takes nothing the port writes until
    // its first receive(): the line fills up and the port's writes stall. That receive()
    // gets what the line held, and what follows.
    virtual std::unique_ptr<DeviceEnd> deviceEndReadingLate(int line) const = 0;
    // A name that opens nothing, and one that opens something that is no serial port.
    virtual std::string missingPort() const = 0;
    virtual std::string notAPort() const = 0;
    // The descriptors or handles this process holds on `end`'s port besides the rig's own,
    // for "nothing left open" checks; -1 where the platform cannot count them (Windows).
    virtual int portHandlesOfOurs(const DeviceEnd &end) const = 0;
    // Where this platform is known to fail `what`: the line that reports the check as
    // skipped (it starts with the platform's marker, e.g. "WINE-DIFFERENCE: "); else "".
    virtual std::string knownDifference(Limit what) const = 0;
};

// A failed test names its rig.
inline void PrintTo(const Rig *rig, std::ostream *os)
{
    *os << rig->name();
}

// A contract test's name ends in its rig's: OnThisPlatform/PortContract.Test/pty.
inline std::string rigTestName(const ::testing::TestParamInfo<const Rig *> &info)
{
    return info.param->name();
}

// The rig of this build (defined by the rig file linked in).
const Rig &thisRig();

// Ends the test as skipped with the rig's reason if the platform is known to fail `what`,
// with what was observed; otherwise does nothing, and the checks that follow fail.
#define SKIP_IF_KNOWN_DIFFERENCE(rig, what, observed)                                              \
    do {                                                                                           \
        const std::string why_ = (rig).knownDifference(what);                                      \
        if (!why_.empty())                                                                         \
            GTEST_SKIP() << why_ << " (" << (observed) << ")";                                     \
    } while (false)
