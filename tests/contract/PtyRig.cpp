// The contracts' rig on POSIX: each line a fresh pseudo-terminal, whose master is the device
// end. POSIX keeps every check of the contracts.
#include "ProcInfo.h"
#include "PtyPair.h"
#include "Rig.h"

namespace
{

class PtyRig final : public Rig
{
public:
    const char *name() const override { return "pty"; }
    std::unique_ptr<DeviceEnd> deviceEnd(int) const override { return std::make_unique<PtyPair>(); }
    // The kernel keeps what the port writes until the master reads it.
    std::unique_ptr<DeviceEnd> deviceEndReadingLate(int line) const override
    {
        return deviceEnd(line);
    }
    std::string missingPort() const override { return "/dev/kolvar-no-such-port"; }
    std::string notAPort() const override { return "/dev/null"; }
    int portHandlesOfOurs(const DeviceEnd &end) const override
    {
        return testsupport::countFdsTo(end.portName()) - 1; // the pty's own keeper
    }
    std::string knownDifference(Limit) const override { return ""; }
};

} // namespace

const Rig &thisRig()
{
    static const PtyRig rig;
    return rig;
}
