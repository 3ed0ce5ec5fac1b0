// The contracts' rig on Windows: Wine COM ports mapped to pseudo-terminals that ptyhub holds
// (scripts/run-windows-tests.sh sets them up); the device end is a DeviceLink to the hub.
// Where Wine 8.0 cannot do what Windows does, the check is reported as skipped with a
// WINE-DIFFERENCE line instead of passing; on Windows itself it must pass.
#include "DeviceLink.h"
#include "Rig.h"
#include "WinePorts.h"
#include "WineSupport.h"

namespace
{

std::string wineDifference(Limit what)
{
    switch (what) {
    case Limit::SecondOpenOfAHeldPort:
        return "a COM port opened without sharing (share mode 0) opens a second time under "
               "Wine; Windows refuses it (ERROR_ACCESS_DENIED)";
    case Limit::ReadReturnsWhatWaits:
        return "with the MAXDWORD/MAXDWORD/constant time-outs Wine waits out the whole "
               "constant instead of returning what is waiting or what arrives first";
    case Limit::CancelPendingRead:
        return "Wine 8.0 cannot cancel a pending synchronous serial ReadFile: "
               "CancelSynchronousIo (which cancel() retries every 5 ms) leaves it waiting "
               "until the read time-out ends it";
    }
    return "";
}

class ComPortRig final : public Rig
{
public:
    const char *name() const override { return "com"; }
    std::unique_ptr<DeviceEnd> deviceEnd(int line) const override
    {
        return std::make_unique<DeviceLink>(line == 0 ? ports::kDevice : ports::kSecond);
    }
    std::string missingPort() const override { return ports::kMissing; }
    std::string notAPort() const override { return ports::kNotAPort; }
    int portHandlesOfOurs(const DeviceEnd &) const override { return -1; }
    std::string knownDifference(Limit what) const override
    {
        return runningUnderWine() ? "WINE-DIFFERENCE: " + wineDifference(what) : "";
    }
};

} // namespace

const Rig &thisRig()
{
    static const ComPortRig rig;
    return rig;
}
