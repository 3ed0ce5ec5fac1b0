// kolvar~.dll in the stand-in host, for what real Pd for Windows (RealPdTest.cpp) cannot show:
// the class as registered (flags, argument types, the dsp method's A_CANT, the object size),
// every sample of a block and the perform routine's return, that no Pd function is called from
// another thread, that a failed creation frees what it made, and that the library unloads.
#include "StandInHost.h"

#include "DeviceLink.h"
#include "Streamer.h"
#include "WinePorts.h"
#include "WineSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Arg = StandInHost::Arg;

const double kHz[6] = {110, 220, 330, 440, 550, 660};

// A reading's frequency as the outlets carry it, in the host's sample type: float, or the
// double as computed in a double-precision host.
t_sample sampleOf(const devsim::Reading &r)
{
    return static_cast<t_sample>(frequencyOf(r));
}

std::string dllPath()
{
    const char *over = std::getenv("KOLVAR_DLL");
    return windowsPath(over && *over ? over : KOLVAR_DLL_PATH);
}

std::vector<std::string> console()
{
    std::vector<std::string> lines;
    for (int i = 0; i < standin_console_size(); ++i)
        lines.push_back(standin_console_line(i));
    return lines;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const auto &l : lines)
        s += "\n  " + l;
    return s;
}

class HostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        standin_console_clear();
        ASSERT_TRUE(host.load(dllPath())) << host.error();
        standin_console_clear();
        liveBefore = standin_live_objects();
    }
    void TearDown() override
    {
        EXPECT_EQ(standin_live_objects(), liveBefore) << "objects left behind";
        EXPECT_EQ(standin_foreign_thread_calls(), 0) << "Pd called from another thread";
        EXPECT_TRUE(host.unload()) << "kolvar~.dll still loaded after FreeLibrary";
    }

    StandInHost host;
    int liveBefore = 0;
};

} // namespace

TEST(StandInHost, TheLibraryLoadsRegistersItsClassAndUnloads)
{
    standin_console_clear();
    const int classesBefore = standin_call_count("class_new");
    StandInHost host;
    ASSERT_TRUE(host.load(dllPath())) << host.error();
    EXPECT_EQ(standin_call_count("class_new"), classesBefore + 1);

    t_class *c = host.pdClass();
    EXPECT_EQ(standin_class_flags(c), CLASS_DEFAULT);
    EXPECT_EQ(standin_class_arg(c, 0), A_GIMME);
    EXPECT_EQ(standin_class_arg(c, 1), A_NULL);
    EXPECT_GE(standin_class_size(c), sizeof(t_object) + 7 * sizeof(void *));
    EXPECT_NE(standin_class_new(c), nullptr);
    EXPECT_NE(standin_class_free(c), nullptr);
    EXPECT_NE(standin_class_bang(c), nullptr);
    int dspArg = -1;
    EXPECT_NE(standin_class_method(c, "dsp", &dspArg), nullptr);
    EXPECT_EQ(dspArg, A_CANT);

    const auto lines = console();
    ASSERT_EQ(lines.size(), 1u) << joined(lines);
    EXPECT_EQ(lines[0].rfind("post: kolvar~: ", 0), 0u) << lines[0];
    EXPECT_EQ(standin_foreign_thread_calls(), 0);
    EXPECT_TRUE(host.unload());
}

// The settings on the wire, the console and the values in Pd's float type: RealPdTest.cpp.
TEST_F(HostTest, AnObjectFillsEverySampleOfItsSixSignalOutletsBlockByBlock)
{
    DeviceLink dev(ports::kDevice);
    ASSERT_TRUE(dev.ok()) << dev.error();
    Streamer streamer(dev); // before the object: it is deleted while the device streams

    t_object *x =
        host.create({StandInHost::num(8), StandInHost::num(1), StandInHost::sym(ports::kDevice)});
    ASSERT_NE(x, nullptr) << joined(console());
    EXPECT_EQ(dev.receive(2000, 3).size(), 3u) << "no settings";
    ASSERT_EQ(standin_outlet_count(x), 6);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(standin_outlet_type(x, k), &s_signal) << "outlet " << k;

    constexpr int kBlock = 64;
    ASSERT_TRUE(host.startDsp(x, kBlock));
    ASSERT_TRUE(host.runBlock());
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(host.outlet(k)[0], 0.0) << "before its first reading a channel outputs 0";

    const auto round = roundOf(kHz);
    streamer.start(round);
    bool all = false;
    int blocks = 0;
    for (Stopwatch t; !all && t.ms() < 10000; ++blocks) {
        ASSERT_TRUE(host.runBlock()) << "perform did not return w + 9";
        all = true;
        for (int k = 0; k < 6; ++k)
            all = all && host.outlet(k)[0] == sampleOf(round[size_t(k)]);
        if (!all)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(all) << "outlets never carried the streamed frequencies";
    for (int k = 0; k < 6; ++k)
        for (int i = 0; i < kBlock; ++i)
            ASSERT_EQ(host.outlet(k)[size_t(i)], host.outlet(k)[0]) << "outlet " << k;

    // bang: no effect, no output.
    host.bang(x);
    ASSERT_TRUE(host.runBlock());
    EXPECT_EQ(console().size(), 1u) << joined(console());
    EXPECT_EQ(host.outlet(0)[0], sampleOf(round[0]));

    Stopwatch t;
    host.destroy(x);
    const double ms = t.ms();
    std::printf("standin_delete_streaming: %.1f ms\nstandin_blocks_until_values: %d blocks\n", ms,
                blocks);
    EXPECT_LT(ms, 5000.0);
}

// The lines a failed creation prints: RealPdTest.cpp, in real Pd.
TEST_F(HostTest, FailedCreationsFreeWhatTheyMadeAndAddNothingToTheDspChain)
{
    const std::vector<std::vector<Arg>> cases = {
        {},
        {StandInHost::sym(ports::kDevice)},
        {StandInHost::num(8), StandInHost::num(1), StandInHost::sym(ports::kMissing)},
        {StandInHost::num(8), StandInHost::num(1), StandInHost::sym(ports::kNotAPort)},
        {StandInHost::num(8), StandInHost::num(1), StandInHost::num(5)},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        standin_console_clear();
        standin_dsp_clear();
        EXPECT_EQ(host.create(cases[i]), nullptr);
        const auto lines = console();
        EXPECT_GE(lines.size(), 2u) << joined(lines);
        EXPECT_EQ(standin_live_objects(), liveBefore) << "the failed object was not released";
        EXPECT_EQ(standin_dsp_size(), 0);
    }
}
