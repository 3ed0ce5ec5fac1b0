// The patches users open: the help patch, the meta patch and the demo, in a real Pd.
#include "Scene.h"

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
