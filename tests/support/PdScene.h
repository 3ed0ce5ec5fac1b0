// A real Pd with the host patch, for tests that build scenes of kolvar~ objects in it at run
// time and read what they print.
#pragma once

#include "DynScene.h"
#include "PdProcess.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace testsupport
{

// Six values as [print] shows a list of floats.
inline std::string valuesText(const std::vector<double> &values)
{
    std::string s;
    for (double v : values) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", static_cast<double>(static_cast<float>(v)));
        s += (s.empty() ? "" : " ") + std::string(buf);
    }
    return s;
}

// The line [kv-show <name>] prints when its six inlets carry `values`.
inline std::string probeLine(const std::string &name, const std::vector<double> &values)
{
    return name + ": " + valuesText(values);
}

inline std::vector<double> all(double v)
{
    return std::vector<double>(6, v);
}

// Each test gets its own Pd with the host patch loaded and DSP running.
class PdScene : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(pd.startHost()) << pd.console(); }
    void TearDown() override { EXPECT_EQ(pd.stop(), 0) << pd.console(); }

    // [kolvar~ <args>] in [pd dyn], its six outlets into [kv-show <name>]. Made by messages,
    // as a patch would make it at run time; the connections also rebuild the DSP graph.
    bool addSensor(const std::string &name, const std::string &args)
    {
        return addDynSensor(pd, dynObjects, name, args);
    }
    bool addSensorOn(const std::string &name, const std::string &port)
    {
        return addSensor(name, "8 1 " + port);
    }
    // Deletes everything in [pd dyn].
    bool clearScene() { return clearDyn(pd, dynObjects); }

    bool waitLine(const std::string &exact, int timeoutMs, size_t from = 0)
    {
        return pd.waitForRegex(std::regex("^" + escape(exact) + "$"), timeoutMs, from).has_value();
    }

    static std::string escape(const std::string &s)
    {
        static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
        return std::regex_replace(s, special, R"(\$&)");
    }

    PdProcess pd;
    int dynObjects = 0; // objects in [pd dyn], for the indices of connect messages
};

} // namespace testsupport
