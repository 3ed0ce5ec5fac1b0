// The contracts' rig on POSIX: each line a fresh pseudo-terminal, whose master is the device
// end. POSIX keeps every check of the contracts.
#include "PtyPair.h"
#include "Rig.h"

namespace
{

class PtyRig final : public Rig
{
public:
    const char *name() const override { return "pty"; }
    std::unique_ptr<DeviceEnd> deviceEnd(int) const override { return std::make_unique<PtyPair>(); }
    std::string missingPort() const override { return "/dev/kolvar-no-such-port"; }
    std::string notAPort() const override { return "/dev/null"; }
    std::string knownDifference(Limit) const override { return ""; }
};

} // namespace

const Rig &thisRig()
{
    static const PtyRig rig;
    return rig;
}
