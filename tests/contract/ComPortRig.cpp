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

// While no link to the hub is attached nobody reads the line (DeviceLink.h): this end lets
// go of the line once it has emptied it, and attaches again, keeping what waits, when it is
// first used.
class LateLink final : public DeviceEnd
{
public:
    explicit LateLink(const std::string &name) : port(name)
    {
        DeviceLink empty(port);
        emptied = empty.ok();
        emptyError = empty.error();
    }
    bool ok() const override { return emptied; }
    std::string error() const override { return link ? link->error() : emptyError; }
    std::string portName() const override { return port; }
    bool send(const std::string &data) override { return attached().send(data); }
    std::string receive(int timeoutMs, size_t max) override
    {
        return attached().receive(timeoutMs, max);
    }
    bool waitQueued(size_t n, int timeoutMs) override
    {
        return attached().waitQueued(n, timeoutMs);
    }

private:
    DeviceLink &attached()
    {
        if (!link)
            link = std::make_unique<DeviceLink>(port, DeviceLink::Attach::KeepWhatWaits);
        return *link;
    }

    const std::string port;
    bool emptied = false;
    std::string emptyError;
    std::unique_ptr<DeviceLink> link;
};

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
        return std::make_unique<DeviceLink>(portOf(line));
    }
    std::unique_ptr<DeviceEnd> deviceEndReadingLate(int line) const override
    {
        return std::make_unique<LateLink>(portOf(line));
    }
    std::string missingPort() const override { return ports::kMissing; }
    std::string notAPort() const override { return ports::kNotAPort; }
    int portHandlesOfOurs(const DeviceEnd &) const override { return -1; }
    std::string knownDifference(Limit what) const override
    {
        return runningUnderWine() ? "WINE-DIFFERENCE: " + wineDifference(what) : "";
    }

private:
    static const char *portOf(int line) { return line == 0 ? ports::kDevice : ports::kSecond; }
};

} // namespace

const Rig &thisRig()
{
    static const ComPortRig rig;
    return rig;
}
