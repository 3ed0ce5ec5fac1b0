// The patches users open: the help patch, the meta patch and the demo, in a real Pd.
#include "Scene.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using devsim::SimOptions;
using e2e::PdProcess;

namespace
{

constexpr int kWaitMs = 5000;
const std::string kHelpPort = "/dev/ttyACM0"; // the help example's placeholder

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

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
            if (--depth == 1)
                ++t.objects;
        } else if (depth == 1 && line.rfind("#X ", 0) == 0 && line.rfind("#X connect", 0) != 0 &&
                   line.rfind("#X coords", 0) != 0 && line.rfind("#X declare", 0) != 0) {
            if (line.rfind("#X floatatom", 0) == 0)
                t.floatatoms.push_back(t.objects);
            ++t.objects;
        }
    }
    return t;
}

} // namespace

TEST(PatchesTest, HelpPatchOpensWithOnlyTheDeviceMessages)
{
    if (exists(kHelpPort))
        GTEST_SKIP() << kHelpPort << " exists here, so the help example may open it";
    PdProcess pd;
    const auto lines = openAlongsideHost(pd, e2e::externalDir() + "/kolvar~-help.pd");
    const std::string text = "kolvar~ 8 1 " + kHelpPort;
    std::vector<std::string> expected = {"kolvar~: device: " + kHelpPort,
                                         "error: kolvar~: Failed to open device"};
    for (const std::string &l : e2e::couldntCreateLines(text))
        expected.push_back(l);
    EXPECT_EQ(lines, expected) << pd.console();
    EXPECT_EQ(pd.stop(), 0);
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

TEST(PatchesTest, HelpExampleShowsTheSixValues)
{
    // The help patch as a user would change it: the example's path set to the port.
    SimOptions o;
    auto sim = e2e::startDevice(o);
    ASSERT_TRUE(sim);
    std::string help = readFile(e2e::externalDir() + "/kolvar~-help.pd");
    const std::string placeholder = " kolvar~ 8 1 " + kHelpPort;
    const size_t at = help.find(placeholder);
    ASSERT_NE(at, std::string::npos);
    help.replace(at, placeholder.size(), " kolvar~ 8 1 " + sim->path());
    char dirTemplate[] = "/tmp/kolvar-e2e-helpXXXXXX";
    ASSERT_TRUE(mkdtemp(dirTemplate));
    const std::string dir = dirTemplate;
    const std::string copy = dir + "/kolvar~-help.pd";
    std::ofstream(copy, std::ios::binary) << help;

    PdProcess pd;
    const auto lines = openAlongsideHost(pd, copy);
    EXPECT_EQ(lines, std::vector<std::string>{"kolvar~: device: " + sim->path()});

    // A [print] on each number box; the example's [metro] runs from the start.
    const TopLevel top = scanTopLevel(help);
    ASSERT_EQ(top.floatatoms.size(), 6u);
    const std::string canvas = "pd-kolvar~-help.pd";
    for (int k = 0; k < 6; ++k) {
        ASSERT_TRUE(pd.send(canvas + " obj 10 1000 print ch" + std::to_string(k)));
        ASSERT_TRUE(pd.send(canvas + " connect " +
                            std::to_string(top.floatatoms[static_cast<size_t>(k)]) + " 0 " +
                            std::to_string(top.objects + k) + " 0"));
    }
    const e2e::Deadline deadline(kWaitMs);
    for (int k = 0; k < 6; ++k) {
        const std::string expected =
            "ch" + std::to_string(k) + ": " + e2e::valuesText({o.frequencies[k]});
        EXPECT_TRUE(pd.waitForRegex(std::regex("^" + expected + "$"), deadline.msLeft()))
            << pd.console();
    }
    EXPECT_EQ(pd.stop(), 0);
    unlink(copy.c_str());
    rmdir(dir.c_str());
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
