// kolvar~ in a Pd of either float size: the outlets carry the reader's values in Pd's own
// sample type, so a double-precision Pd sees the doubles as computed, not float roundings.
#include "FloatReadings.h"
#include "ProcInfo.h"
#include "Scene.h"
#include "Streamer.h"
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using e2e::PdScene;

namespace
{

constexpr int kWaitMs = 5000;
constexpr bool kDoublePd = KOLVAR_E2E_FLOATSIZE == 64;

using testsupport::exactText;
using testsupport::gText;
using testsupport::kReadings;

} // namespace

using FloatSizeTest = PdScene;

TEST_F(FloatSizeTest, OutletsCarryTheReadersValuesInPdsSampleType)
{
    std::string exactRefs, roundedRefs, roundedDiffs;
    for (const devsim::Reading &r : kReadings) {
        const double hz = frequencyOf(r);
        const double rounded = static_cast<float>(hz);
        ASSERT_NE(rounded, hz) << "a float holds channel " << r.channel << "'s value";
        // A single-precision Pd reads the reference as the float nearest to the double.
        ASSERT_EQ(std::strtof(exactText(hz).c_str(), nullptr), static_cast<float>(hz));
        exactRefs += " " + exactText(hz);
        roundedRefs += " " + exactText(rounded);
        // Two doubles this close subtract exactly, in Pd as here.
        roundedDiffs += (roundedDiffs.empty() ? "" : " ") + gText(hz - rounded);
    }

    devsim::SimOptions o;
    o.limit = 0;
    auto sim = e2e::startDevice(o);
    ASSERT_TRUE(sim);
    // [kolvar~] into two [kv-diff]s: against the doubles, and against their float roundings.
    ASSERT_TRUE(pd.send("pd-dyn obj 10 10 kolvar~ 8 1 " + sim->path()));
    ASSERT_TRUE(pd.send("pd-dyn obj 10 60 kv-diff exact" + exactRefs));
    ASSERT_TRUE(pd.send("pd-dyn obj 10 110 kv-diff rounded" + roundedRefs));
    for (int probe = 1; probe <= 2; ++probe)
        for (int k = 0; k < kNumChannels; ++k)
            ASSERT_TRUE(pd.send("pd-dyn connect 0 " + std::to_string(k) + " " +
                                std::to_string(probe) + " " + std::to_string(k)));
    ASSERT_TRUE(sim->waitForSettings(kWaitMs));
    for (const devsim::Reading &r : kReadings)
        ASSERT_TRUE(sim->sendReading(r));

    // Double Pd: the outlets equal the doubles, and differ from the float roundings by
    // exactly the rounding. Single-precision Pd: its references are floats too, so both
    // probes show 0.
    const size_t from = pd.sync();
    EXPECT_TRUE(waitLine("exact: 0 0 0 0 0 0", kWaitMs, from)) << pd.console();
    EXPECT_TRUE(
        waitLine(kDoublePd ? "rounded: " + roundedDiffs : "rounded: 0 0 0 0 0 0", kWaitMs, from))
        << pd.console();
}

#ifdef KOLVAR_E2E_PD_ROOT
// The Pd under test runs on its own release's libraries: every file it maps comes from its
// root, except kolvar~ and the Boost.Thread beside it in their folder.
TEST_F(FloatSizeTest, PdMapsOnlyItsOwnRootAndTheExternalsFolder)
{
    const std::string root = KOLVAR_E2E_PD_ROOT, ours = e2e::externalDir();
    auto sim = e2e::startDevice(devsim::SimOptions{});
    ASSERT_TRUE(sim);
    ASSERT_TRUE(addSensorOn("p", sim->path()));
    ASSERT_TRUE(sim->waitForSettings(kWaitMs));

    bool sawLibc = false, sawBoost = false, sawExternal = false;
    for (const std::string &file : testsupport::mappedFiles(pd.pid())) {
        const bool inRoot = file.rfind(root + "/", 0) == 0;
        const bool inOurs = file.rfind(ours + "/", 0) == 0;
        EXPECT_TRUE(inRoot || inOurs) << file << " is the host's";
        sawLibc = sawLibc || (inRoot && file.find("/libc.so.6") != std::string::npos);
        sawBoost = sawBoost || (inOurs && file.find("/libboost_thread") != std::string::npos);
        sawExternal = sawExternal || (inOurs && file.find("/kolvar~.") != std::string::npos);
    }
    EXPECT_TRUE(sawLibc && sawBoost && sawExternal)
        << "libc " << sawLibc << ", Boost.Thread " << sawBoost << ", kolvar~ " << sawExternal;
}
#endif

#ifdef KOLVAR_E2E_OTHER_PD
// This library, renamed to the generic name that every Pd tries, in a Pd of the other float
// size: Pd refuses the class, and kolvar~ says which file that Pd needs instead of printing
// its banner as if it had loaded.
TEST(FloatSizeRefusal, ALibraryOfTheOtherFloatSizeNamesTheFileThisPdNeedsAndPrintsNoBanner)
{
    namespace fs = std::filesystem;
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const fs::path built = fs::path(e2e::externalDir()) / KOLVAR_E2E_LIBRARY_FILE;
    fs::copy_file(built, dir.path("kolvar~.pd_linux"));
    // Boost.Thread, which the library finds beside itself.
    for (const fs::directory_entry &e : fs::directory_iterator(e2e::externalDir()))
        if (e.path().filename().string().rfind("libboost_thread", 0) == 0)
            fs::copy_file(e.path(), dir.path(e.path().filename().string()));
    // Pd quits by itself, a little later (the runner finds its PID meanwhile).
    std::ofstream(dir.path("refused.pd")) << "#N canvas 0 0 400 300 12;\n"
                                             "#X obj 10 10 kolvar~;\n"
                                             "#X obj 10 40 loadbang;\n"
                                             "#X obj 10 65 delay 300;\n"
                                             "#X msg 10 90 \\; pd quit;\n"
                                             "#X connect 1 0 2 0;\n"
                                             "#X connect 2 0 3 0;\n";

    e2e::PdProcess pd;
    e2e::PdProcess::Options o;
    o.program = KOLVAR_E2E_OTHER_PD;
    o.patch = dir.path("refused.pd");
    o.paths = {dir.root()};
    o.control = false;
    ASSERT_TRUE(pd.start(o));
    ASSERT_EQ(pd.waitExit(20000), 0) << pd.console();

    const int mine = kDoublePd ? 64 : 32, theirs = kDoublePd ? 32 : 64;
    const std::string refusal = "refusing to load " + std::to_string(mine) +
                                "bit-float object 'kolvar~' into " + std::to_string(theirs) +
                                "bit-float Pd";
    const std::string ours = "error: kolvar~: not loaded: this " + std::to_string(theirs) +
                             "-bit-float Pd needs " KOLVAR_E2E_OTHER_FLOATSIZE_FILE
                             ", the library for its float size";
    int refusals = 0, errors = 0, banners = 0;
    for (const e2e::Line &l : pd.linesFrom(0)) {
        refusals += l.text.find(refusal) != std::string::npos;
        errors += l.text == ours;
        banners += l.text.rfind("kolvar~: six-channel", 0) == 0;
    }
    EXPECT_EQ(refusals, 1) << pd.console();
    EXPECT_EQ(errors, 1) << pd.console();
    EXPECT_EQ(banners, 0) << pd.console();
}
#endif
