// The scene of the kolvar-reopen~ tests in a real Pd: objects made in [pd dyn] as a patch
// file would make them, simulated devices behind links of the test's own, a DSP-block meter,
// and the console read back.
#pragma once

#include "OpenWatch.h"
#include "PortLink.h"
#include "ProcInfo.h"
#include "PtyPair.h"
#include "Scene.h"
#include "TempDir.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace e2e
{

using devsim::SimOptions;
using testsupport::Stopwatch;

class ReopenScene : public e2e::PdScene
{
protected:
    // [kolvar-reopen~ <args>] alone in a [pd <name>] of [pd dyn], so that it can be deleted
    // alone: its six outlets into [kv-show <name>], the seventh into [print <name>-open], and
    // [r <name>-in] into its inlet. In one message, as a patch file is read: its first control
    // value comes on the next clock tick, which must find it connected.
    bool addReopen(const std::string &name, const std::string &args)
    {
        const std::string box = ";\npd-" + name + " ";
        std::string batch = "pd-dyn obj " + std::to_string(10 + 80 * dynObjects) + " 10 pd " +
                            name + box + "obj 10 10 kolvar-reopen~ " + args + box +
                            "obj 10 60 kv-show " + name + box + "obj 10 110 print " + name +
                            "-open" + box + "obj 300 10 r " + name + "-in" + box +
                            "connect 3 0 0 0";
        for (int k = 0; k < 6; ++k)
            batch += box + "connect 0 " + std::to_string(k) + " 1 " + std::to_string(k);
        ++dynObjects;
        return pd.send(batch + box + "connect 0 6 2 0");
    }

    std::string openLine(const std::string &name, int open)
    {
        return name + "-open: " + std::to_string(open);
    }

    // The console lines since `from` other than [kv-show] probe lines and sync echoes, sorted:
    // what two instances print may interleave.
    std::vector<std::string> otherLines(size_t from)
    {
        static const std::regex probe(R"(^\w+:( \S+){6}$)");
        std::vector<std::string> out;
        for (const std::string &t : e2e::textsBetween(pd, from, pd.lineCount()))
            if (!std::regex_match(t, probe))
                out.push_back(t);
        std::sort(out.begin(), out.end());
        return out;
    }

    // The probe lines of `probe` since `from` that differ from `values`.
    std::vector<std::string> probeLinesOtherThan(size_t from, const std::string &probe,
                                                 const std::vector<double> &values)
    {
        std::vector<std::string> out;
        for (const std::string &t : e2e::textsBetween(pd, from, pd.lineCount()))
            if (t.rfind(probe + ": ", 0) == 0 && t != probeLine(probe, values))
                out.push_back(t);
        return out;
    }

    size_t countFrom(size_t from, const std::string &text)
    {
        const auto lines = e2e::textsBetween(pd, from, pd.lineCount());
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
    }

    // The descriptors and threads of Pd now, to compare with later.
    struct Held {
        size_t fds = 0;
        int threads = 0;
    };
    Held held()
    {
        return {testsupport::fdTargets(pd.pid()).size(), testsupport::threadCount(pd.pid())};
    }
    // A thread that was joined may leave /proc a moment later; allow for it, briefly.
    bool backTo(const Held &before, Held &now)
    {
        return testsupport::waitUntil(
            [&] {
                now = held();
                return now.fds == before.fds && now.threads == before.threads;
            },
            2000, 20);
    }

    // A simulated device behind `link`, sending as `o` says.
    std::unique_ptr<devsim::DeviceSimulator> plugIn(testsupport::PortLink &link,
                                                    const SimOptions &o)
    {
        auto sim = std::make_unique<devsim::DeviceSimulator>(o);
        if (!sim->openPty() || !sim->start() || !link.plug(sim->devicePath()))
            return nullptr;
        return sim;
    }
    // Unplugged: the name goes first (the test's node), then the device hangs up.
    void unplug(testsupport::PortLink &link, devsim::DeviceSimulator &sim)
    {
        link.unplug();
        sim.hangUp();
    }

    // [pd meter]: every DSP block counted, and a line "stall: MS" for each gap of 100 ms
    // or more between two blocks in real time; "meter-report bang" prints "blocks: N" and
    // "sr: RATE".
    bool addMeter()
    {
        const std::string box = ";\npd-meter ";
        std::string batch = "pd-dyn obj " + std::to_string(10 + 80 * dynObjects) + " 200 pd meter";
        for (const char *o : {"bang~", "t b b", "realtime", "moses 100", "print stall", "f", "+ 1",
                              "r meter-report", "f", "print blocks", "samplerate~", "print sr"})
            batch += box + "obj 10 10 " + o;
        for (const char *c :
             {"0 0 1 0", "1 1 2 1", "1 0 2 0", "2 0 3 0", "3 1 4 0", "0 0 5 0", "5 0 6 0",
              "6 0 5 1", "6 0 8 1", "7 0 8 0", "8 0 9 0", "7 0 10 0", "10 0 11 0"})
            batch += box + "connect " + c;
        ++dynObjects;
        // Pd sorts a new object into the DSP chain only with a signal connection: bang~ has
        // none, so sort again.
        return pd.send(batch) && pd.send("pd dsp 0") && pd.send("pd dsp 1");
    }
    struct Blocks {
        double blocks = -1, sr = -1, atSeconds = 0;
    };
    Blocks meterReport(const Stopwatch &clock)
    {
        Blocks b;
        const size_t from = pd.sync();
        b.atSeconds = clock.seconds();
        pd.send("meter-report bang");
        pd.sync();
        for (const std::string &t : e2e::textsBetween(pd, from, pd.lineCount())) {
            if (t.rfind("blocks: ", 0) == 0)
                b.blocks = std::stod(t.substr(8));
            if (t.rfind("sr: ", 0) == 0)
                b.sr = std::stod(t.substr(4));
        }
        return b;
    }

    // A path that is there but is no serial port (a plain file): each try on it fails.
    std::string notAPortFile(const std::string &name)
    {
        const std::string path = dir.path(name);
        std::ofstream(path) << "x";
        return path;
    }

    TempDir dir;
};

// A copy of the reopen help in `dir` whose object watches `link` instead of the help's own
// link, so that no simulator a user runs meanwhile reaches the test; "" if the help has no
// such object.
inline std::string reopenHelpCopy(const TempDir &dir, const std::string &link)
{
    std::string help = testsupport::readFile(e2e::externalDir() + "/kolvar-reopen~-help.pd");
    const std::string helpLink = "/tmp/kolvar-sensor-reopen";
    if (help.find("kolvar-reopen~ 8 1 " + helpLink + ";") == std::string::npos)
        return "";
    for (size_t at; (at = help.find(helpLink)) != std::string::npos;)
        help.replace(at, helpLink.size(), link);
    const std::string copy = dir.path("kolvar-reopen~-help.pd");
    std::ofstream(copy) << help;
    return copy;
}

} // namespace e2e
