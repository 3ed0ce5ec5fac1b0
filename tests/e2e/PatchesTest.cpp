// The patches users open: the help patch, the meta patch and the demo, in a real Pd.
#include "PortLink.h"
#include "ProcInfo.h"
#include "ReopenScene.h"
#include "Scene.h"
#include "TempDir.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <sstream>
#include <unistd.h>

using devsim::SimOptions;
using e2e::PdProcess;

namespace
{

constexpr int kWaitMs = 5000;

using testsupport::readFile;

// Pd, kolvar~ loaded, the host patch and `patch` open; the console up to the end of loading,
// without the class's banner.
std::vector<std::string> openAlongsideHost(PdProcess &pd, const std::string &patch)
{
    PdProcess::Options o;
    o.patch = e2e::patchDir() + "/e2e-host.pd";
    o.extraArgs = {"-lib", "kolvar~", "-open", patch};
    if (!pd.start(o))
        return {"(Pd did not start)"};
    const size_t end = pd.sync(); // -send, and so the connection, comes after all loading
    auto lines = e2e::textsBetween(pd, 0, end);
    if (!lines.empty() && lines.front().rfind("kolvar~: ", 0) == 0 &&
        lines.front().find("device") == std::string::npos)
        lines.erase(lines.begin());
    return lines;
}

// Object numbers of a patch's top-level canvas, as "connect" messages count them.
struct TopLevel {
    int objects = 0;
    std::vector<int> floatatoms;
    std::map<std::string, int> objectsOf;  // class of an [obj] box -> its first object number
    std::map<std::string, int> subpatches; // [pd name] -> its object number
};

TopLevel scanTopLevel(const std::string &text)
{
    TopLevel t;
    int depth = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("#N canvas", 0) == 0) {
            ++depth;
        } else if (line.rfind("#X restore", 0) == 0) {
            if (--depth == 1) {
                std::istringstream words(line);
                std::string x, restore, px, py, pd, name;
                if (words >> x >> restore >> px >> py >> pd >> name && pd == "pd")
                    t.subpatches[name.substr(0, name.find_first_of(",;"))] = t.objects;
                ++t.objects;
            }
        } else if (depth == 1 && line.rfind("#X ", 0) == 0 && line.rfind("#X connect", 0) != 0 &&
                   line.rfind("#X coords", 0) != 0 && line.rfind("#X declare", 0) != 0) {
            if (line.rfind("#X floatatom", 0) == 0)
                t.floatatoms.push_back(t.objects);
            std::istringstream words(line.substr(0, line.find_first_of(",;")));
            std::string x, obj, px, py, cls;
            if (words >> x >> obj >> px >> py >> cls && obj == "obj")
                t.objectsOf.emplace(cls, t.objects);
            ++t.objects;
        }
    }
    return t;
}

// Each canvas of a patch file, "#N canvas x y width height (font | name open);", and the
// lowest point of what its top level shows.
struct Canvas {
    int depth = 0; // 0: the patch's own window
    int height = 0;
    std::string name;
    bool opensOnLoad = false;
};

std::vector<Canvas> canvasesOf(const std::string &text, int *lowestTopLevelY)
{
    std::vector<Canvas> all;
    int depth = -1;
    *lowestTopLevelY = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line.substr(0, line.find(';')));
        std::string tag, kind;
        words >> tag >> kind;
        if (tag == "#N" && kind == "canvas") {
            Canvas c;
            c.depth = ++depth;
            int x, y, w, last = 0;
            words >> x >> y >> w >> c.height;
            if (depth > 0)
                words >> c.name >> last;
            c.opensOnLoad = depth > 0 && last != 0;
            all.push_back(c);
        } else if (tag == "#X" && kind == "restore") {
            --depth;
        }
        int x, y;
        if (tag == "#X" && depth == 0 && kind != "connect" && kind != "coords" && words >> x >> y)
            *lowestTopLevelY = std::max(*lowestTopLevelY, y);
    }
    return all;
}

} // namespace

TEST(PatchesTest, HelpAndMetaPatchesFitPdsHelpSizeAndOpenNoSubpatch)
{
    // Pd 0.53's tallest reference help is 719 px; a 1280x800 screen shows 720.
    constexpr int kMaxHeight = 720;
    constexpr int kLineHeight = 20; // room for the lowest box itself
    for (const std::string name :
         {"kolvar~-help.pd", "kolvar~-meta.pd", "kolvar-reopen~-help.pd"}) {
        SCOPED_TRACE(name);
        const std::string text = readFile(e2e::externalDir() + "/" + name);
        int lowest = 0;
        const std::vector<Canvas> canvases = canvasesOf(text, &lowest);
        ASSERT_FALSE(canvases.empty());
        EXPECT_LE(lowest + kLineHeight, canvases.front().height) << "below the window's edge";
        bool meta = false;
        for (const Canvas &c : canvases) {
            SCOPED_TRACE(c.depth == 0 ? std::string("the patch's window") : "[pd " + c.name + "]");
            EXPECT_LE(c.height, kMaxHeight);
            EXPECT_FALSE(c.opensOnLoad);
            meta = meta || c.name == "META";
        }
        EXPECT_TRUE(meta) << "a [pd META] subpatch";
    }
}

TEST(PatchesTest, HelpAndReadmeGiveTheSameWayToTryWithoutASensor)
{
    // The simulator's command (the one shipped in the installed folder) and the port message
    // to click, as the help shows them.
    const std::string command =
        "~/.local/lib/pd/extra/kolvar~/sim/kolvar-sim --link /tmp/kolvar-sensor";
    const std::string click = "symbol /tmp/kolvar-sensor";
    const std::string help = readFile(e2e::externalDir() + "/kolvar~-help.pd");
    EXPECT_NE(help.find("#X text 48 190 " + command + ", f "), std::string::npos);
    EXPECT_NE(help.find("#X msg 48 216 " + click + ";"), std::string::npos);
    const std::string readme = readFile(e2e::demoDir() + "/../README.md");
    EXPECT_NE(readme.find("`" + command + "`"), std::string::npos);
    EXPECT_NE(readme.find("`" + click + "`"), std::string::npos);
}

TEST(PatchesTest, HelpPatchesOpenWithoutAnErrorLine)
{
    // No sensor needed: the kolvar~ help makes its object only on a click; the reopen help's
    // object waits for its link with the one line that says so (a copy watches a link of the
    // test's own, which no simulator serves).
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    PdProcess pd;
    EXPECT_EQ(openAlongsideHost(pd, e2e::externalDir() + "/kolvar~-help.pd"),
              std::vector<std::string>{})
        << pd.console();
    EXPECT_EQ(pd.stop(), 0);

    const std::string link = dir.path("kolvar-sensor-reopen");
    const std::string copy = e2e::reopenHelpCopy(dir, link);
    ASSERT_FALSE(copy.empty());
    PdProcess reopen;
    for (const std::string &line : openAlongsideHost(reopen, copy))
        EXPECT_EQ(line, "kolvar-reopen~: waiting for " + link);
    EXPECT_TRUE(reopen.waitFor("kolvar-reopen~: waiting for " + link, kWaitMs)) << reopen.console();
    EXPECT_EQ(reopen.stop(), 0);
}

TEST(PatchesTest, MetaAndDemoPatchesOpenSilently)
{
    for (const std::string &patch :
         {e2e::externalDir() + "/kolvar~-meta.pd", e2e::demoDir() + "/kolvar-demo.pd"}) {
        SCOPED_TRACE(patch);
        PdProcess pd;
        EXPECT_EQ(openAlongsideHost(pd, patch), std::vector<std::string>{}) << pd.console();
        EXPECT_EQ(pd.stop(), 0);
    }
}

TEST(PatchesTest, HelpExampleMakesTheObjectOnAPortAndShowsTheSixValues)
{
    // What a click on the example's port message does, with the simulator's port: the
    // symbol goes into [pd open-port]. A [receive] wired there stands in for the click.
    SimOptions o;
    auto sim = e2e::startDevice(o);
    ASSERT_TRUE(sim);
    const std::string help = readFile(e2e::externalDir() + "/kolvar~-help.pd");
    const TopLevel top = scanTopLevel(help);
    ASSERT_EQ(top.floatatoms.size(), 6u);
    ASSERT_EQ(top.subpatches.count("open-port"), 1u);

    PdProcess pd;
    EXPECT_EQ(openAlongsideHost(pd, e2e::externalDir() + "/kolvar~-help.pd"),
              std::vector<std::string>{});
    const std::string canvas = "pd-kolvar~-help.pd";
    ASSERT_TRUE(pd.send(canvas + " obj 10 1000 r kolvar-e2e-port"));
    ASSERT_TRUE(pd.send(canvas + " connect " + std::to_string(top.objects) + " 0 " +
                        std::to_string(top.subpatches.at("open-port")) + " 0"));
    for (int k = 0; k < 6; ++k) {
        ASSERT_TRUE(pd.send(canvas + " obj 10 1000 print ch" + std::to_string(k)));
        ASSERT_TRUE(pd.send(canvas + " connect " +
                            std::to_string(top.floatatoms[static_cast<size_t>(k)]) + " 0 " +
                            std::to_string(top.objects + 1 + k) + " 0"));
    }
    auto expectSixValues = [&](size_t from) {
        const e2e::Deadline deadline(kWaitMs);
        for (int k = 0; k < 6; ++k) {
            const std::string expected =
                "ch" + std::to_string(k) + ": " + e2e::valuesText({o.frequencies[k]});
            EXPECT_TRUE(pd.waitForRegex(std::regex("^" + expected + "$"), deadline.msLeft(), from))
                << pd.console();
        }
    };

    size_t mark = pd.sync();
    ASSERT_TRUE(pd.send("kolvar-e2e-port symbol " + sim->path()));
    ASSERT_TRUE(pd.waitFor("kolvar~: device: " + sim->path(), kWaitMs, mark)) << pd.console();
    expectSixValues(mark);

    // A second click on the same port replaces the object: the old one lets the port go
    // first (it holds the port exclusively), so the new one opens it.
    mark = pd.sync();
    ASSERT_TRUE(pd.send("kolvar-e2e-port symbol " + sim->path()));
    const size_t end = pd.sync();
    EXPECT_EQ(e2e::textsBetween(pd, mark, end),
              std::vector<std::string>{"kolvar~: device: " + sim->path()});
    EXPECT_TRUE(sim->waitForSettings(kWaitMs, 2)) << "each object sent its settings";
    expectSixValues(end);
    EXPECT_EQ(pd.stop(), 0);
}

TEST(PatchesTest, ReopenHelpShowsValuesThenMinusTwoAndZeroThenValuesAndOneAgain)
{
    // The help's steps: the simulator on the help's link, DSP on, the simulator hung up, and
    // started again on the same link. The help's copy watches a link of the test's own.
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    testsupport::PortLink link(dir.path("kolvar-sensor-reopen"));
    const std::string copy = e2e::reopenHelpCopy(dir, link.path());
    ASSERT_FALSE(copy.empty());
    const std::string help = readFile(copy);
    const TopLevel top = scanTopLevel(help);
    ASSERT_EQ(top.floatatoms.size(), 6u);
    ASSERT_EQ(top.objectsOf.count("kolvar-reopen~"), 1u);

    PdProcess pd;
    for (const std::string &line : openAlongsideHost(pd, copy))
        EXPECT_EQ(line, "kolvar-reopen~: waiting for " + link.path());
    const std::string canvas = "pd-kolvar-reopen~-help.pd";
    ASSERT_TRUE(pd.send(canvas + " obj 10 1000 print open") &&
                pd.send(canvas + " connect " + std::to_string(top.objectsOf.at("kolvar-reopen~")) +
                        " 6 " + std::to_string(top.objects) + " 0"));
    for (int k = 0; k < 6; ++k) {
        ASSERT_TRUE(pd.send(canvas + " obj 10 1000 print ch" + std::to_string(k)));
        ASSERT_TRUE(pd.send(canvas + " connect " +
                            std::to_string(top.floatatoms[static_cast<size_t>(k)]) + " 0 " +
                            std::to_string(top.objects + 1 + k) + " 0"));
    }
    auto expectSix = [&](const std::vector<double> &values, size_t from) {
        const e2e::Deadline deadline(kWaitMs);
        for (size_t k = 0; k < 6; ++k) {
            const std::string expected =
                "ch" + std::to_string(k) + ": " + e2e::valuesText({values[k]});
            EXPECT_TRUE(pd.waitForRegex(std::regex("^" + expected + "$"), deadline.msLeft(), from))
                << pd.console();
        }
    };
    auto plugIn = [&](const SimOptions &o) {
        auto sim = std::make_unique<devsim::DeviceSimulator>(o);
        return sim->openPty() && sim->start() && link.plug(sim->devicePath()) ? std::move(sim)
                                                                              : nullptr;
    };

    SimOptions o;
    size_t mark = pd.sync();
    ASSERT_TRUE(pd.send("pd dsp 1"));
    auto sim = plugIn(o);
    ASSERT_TRUE(sim);
    ASSERT_TRUE(pd.waitFor("kolvar~: device: " + link.path(), kWaitMs, mark)) << pd.console();
    expectSix(e2e::frequenciesOf(o), mark);
    EXPECT_TRUE(pd.waitFor("open: 1", kWaitMs, mark)) << pd.console();

    mark = pd.sync();
    link.unplug();
    sim->hangUp();
    expectSix(e2e::all(-2), mark);
    EXPECT_TRUE(pd.waitFor("open: 0", kWaitMs, mark)) << pd.console();
    sim.reset();

    mark = pd.sync();
    sim = plugIn(o);
    ASSERT_TRUE(sim);
    expectSix(e2e::frequenciesOf(o), mark);
    EXPECT_TRUE(pd.waitFor("open: 1", kWaitMs, mark)) << pd.console();

    // Closing the help deletes the object, which lets the port go.
    ASSERT_TRUE(pd.send(canvas + " menuclose 1"));
    pd.sync();
    EXPECT_EQ(testsupport::countFdsTo(sim->devicePath(), pd.pid()), 0);
    EXPECT_EQ(pd.stop(), 0);
}

TEST(PatchesTest, DemoPrintsTheValuesOnceASecondAndQuits)
{
    // The demo's -nogui command line, as the demo script runs it.
    SimOptions o;
    auto sim = e2e::startDevice(o);
    ASSERT_TRUE(sim);
    PdProcess pd;
    PdProcess::Options opts;
    opts.patch = e2e::demoDir() + "/kolvar-demo.pd";
    opts.control = false;
    opts.timeoutSeconds = 20;
    opts.extraArgs = {"-send", "kolvar-demo-port " + sim->path(), "-send", "kolvar-demo-print 2"};
    ASSERT_TRUE(pd.start(opts));
    EXPECT_EQ(pd.waitExit(10000), 0) << "the demo quits Pd after its prints\n" << pd.console();
    auto lines = e2e::textsBetween(pd, 0, pd.lineCount());
    if (!lines.empty() && lines.front().find("device") == std::string::npos)
        lines.erase(lines.begin()); // the class's banner
    const std::string values = "kolvar-demo: " + e2e::valuesText(e2e::frequenciesOf(o));
    EXPECT_EQ(lines, (std::vector<std::string>{"kolvar~: device: " + sim->path(), values, values}))
        << pd.console();
}

namespace
{

// The demo's six plot arrays as they are now, each point as [print] shows it; empty if
// Pd did not answer in time. Needs the probes of addPlotProbes.
std::vector<std::vector<std::string>> demoPlots(PdProcess &pd, int timeoutMs)
{
    const size_t from = pd.lineCount();
    if (!pd.send("e2e-plots bang"))
        return {};
    std::vector<std::vector<std::string>> plots;
    for (int k = 0; k < 6; ++k) {
        const std::string prefix = "plot" + std::to_string(k) + ": ";
        const auto line = pd.waitForRegex(std::regex("^" + prefix), timeoutMs, from);
        if (!line)
            return {};
        std::istringstream in(line->text.substr(prefix.size()));
        plots.emplace_back(std::istream_iterator<std::string>(in),
                           std::istream_iterator<std::string>());
    }
    return plots;
}

// [r e2e-plots] banging an [array get] of each plot into a [print plotK], in [pd dyn].
bool addPlotProbes(PdProcess &pd)
{
    bool ok = pd.send("pd-dyn obj 10 10 r e2e-plots") && pd.send("pd-dyn obj 10 40 t b b b b b b");
    for (int k = 0; k < 6; ++k) {
        const std::string x = std::to_string(10 + 150 * k), n = std::to_string(k);
        ok = ok && pd.send("pd-dyn obj " + x + " 70 array get kolvar-demo-plot" + n) &&
             pd.send("pd-dyn obj " + x + " 100 print plot" + n) &&
             pd.send("pd-dyn connect 1 " + std::to_string(5 - k) + " " + std::to_string(2 + 2 * k) +
                     " 0") &&
             pd.send("pd-dyn connect " + std::to_string(2 + 2 * k) + " 0 " +
                     std::to_string(3 + 2 * k) + " 0");
    }
    return ok && pd.send("pd-dyn connect 0 0 1 0");
}

bool allNonZero(const std::vector<std::string> &plot)
{
    return plot.size() == 100 &&
           std::none_of(plot.begin(), plot.end(), [](const std::string &v) { return v == "0"; });
}

// b is a scrolled on by n >= 1 points, and the new points are not all a's last one.
bool scrolledOn(const std::vector<std::string> &a, const std::vector<std::string> &b)
{
    if (a.size() != b.size() || a.empty())
        return false;
    for (size_t n = 1; n < a.size(); ++n)
        if (std::equal(b.begin(), b.end() - static_cast<long>(n), a.begin() + static_cast<long>(n)))
            return std::any_of(b.end() - static_cast<long>(n), b.end(),
                               [&](const std::string &v) { return v != a.back(); });
    return false;
}

} // namespace

TEST(PatchesTest, DemoPlotsFillWithTheFirstReadingAndScrollAsTheSensorMoves)
{
    SimOptions o;
    o.moving = true;
    auto sim = e2e::startDevice(o);
    ASSERT_TRUE(sim);
    PdProcess pd;
    EXPECT_EQ(openAlongsideHost(pd, e2e::demoDir() + "/kolvar-demo.pd"),
              std::vector<std::string>{});
    ASSERT_TRUE(addPlotProbes(pd));
    const size_t from = pd.sync();
    ASSERT_TRUE(pd.send("kolvar-demo-port " + sim->path()));

    // Filled: the first reading fills the whole plot at once, so once a plot shows anything
    // no point of it is left at 0.
    const auto anyNonZero = [](const std::vector<std::string> &plot) {
        return std::any_of(plot.begin(), plot.end(), [](const std::string &v) { return v != "0"; });
    };
    std::vector<std::vector<std::string>> first;
    e2e::waitUntil(
        [&] {
            first = demoPlots(pd, kWaitMs);
            return first.size() != 6 || std::all_of(first.begin(), first.end(), anyNonZero);
        },
        kWaitMs, 20);
    ASSERT_EQ(first.size(), 6u) << pd.console();
    for (int k = 0; k < 6; ++k)
        ASSERT_TRUE(allNonZero(first[static_cast<size_t>(k)])) << "plot " << k;
    std::vector<std::string> said;
    for (const std::string &l : e2e::textsBetween(pd, from, pd.sync()))
        if (l.rfind("plot", 0) != 0)
            said.push_back(l);
    EXPECT_EQ(said, std::vector<std::string>{"kolvar~: device: " + sim->path()});

    // Moving: each plot scrolls on and its new points are new values.
    std::vector<std::vector<std::string>> later;
    const auto allScrolled = [&] {
        for (size_t k = 0; k < 6; ++k)
            if (later.size() != 6 || !scrolledOn(first[k], later[k]))
                return false;
        return true;
    };
    e2e::waitUntil(
        [&] {
            later = demoPlots(pd, kWaitMs);
            return later.size() != 6 || allScrolled();
        },
        kWaitMs, 100); // a couple of points each time
    ASSERT_EQ(later.size(), 6u) << pd.console();
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_TRUE(scrolledOn(first[k], later[k])) << "plot " << k << " did not scroll on";
        // Within the simulator's drift (10% of the base), read back as float.
        for (const std::string &v : later[k]) {
            EXPECT_NEAR(std::stod(v), o.frequencies[k], o.frequencies[k] * 0.101) << "plot " << k;
        }
    }
    EXPECT_EQ(pd.stop(), 0);
}

TEST(PatchesTest, DemoIsSilentAtFirstAndSoundsWhenTheVolumeComesUp)
{
    SimOptions o;
    auto sim = e2e::startDevice(o);
    ASSERT_TRUE(sim);
    PdProcess pd;
    EXPECT_EQ(openAlongsideHost(pd, e2e::demoDir() + "/kolvar-demo.pd"),
              std::vector<std::string>{});
    // The level in whole dB of what goes to [dac~] (0: silence), and the last channel's value.
    ASSERT_TRUE(pd.send("pd-dyn obj 10 10 r kolvar-demo-level") &&
                pd.send("pd-dyn obj 10 40 print level") && pd.send("pd-dyn connect 0 0 1 0") &&
                pd.send("pd-dyn obj 150 10 r kolvar-demo-v5") &&
                pd.send("pd-dyn obj 150 40 change") && pd.send("pd-dyn obj 150 70 print v5") &&
                pd.send("pd-dyn connect 2 0 3 0") && pd.send("pd-dyn connect 3 0 4 0"));
    const size_t from = pd.sync();
    ASSERT_TRUE(pd.send("kolvar-demo-port " + sim->path()));
    ASSERT_TRUE(pd.waitFor("v5: 660", 5000, from)) << pd.console();

    // Six oscillators at their frequencies by now, and for a second (some twenty levels)
    // nothing goes out. The level before the probe was made is not seen: only changes are
    // sent.
    const std::regex sound("^level: [1-9][0-9]*$");
    const size_t playing = pd.lineCount();
    EXPECT_FALSE(pd.waitForRegex(sound, 1000, from)) << "sound before the volume came up";

    ASSERT_TRUE(pd.send("kolvar-demo-volume 0.5"));
    const auto up = pd.waitForRegex(std::regex("^level: [6-9][0-9]$"), 5000, playing);
    EXPECT_TRUE(up) << "the mix stays quiet with the volume up\n" << pd.console();
    ASSERT_TRUE(pd.send("kolvar-demo-volume 0"));
    EXPECT_TRUE(pd.waitFor("level: 0", 5000, up ? up->index : playing))
        << "the volume does not bring it down again\n"
        << pd.console();
    EXPECT_EQ(pd.stop(), 0);
}
