// Helpers shared by the end-to-end tests: a Pd with the host patch, and the printed values.
#pragma once

#include "DeviceSimulator.h"
#include "PdProcess.h"
#include "SerialPortList.h"
#include "Wait.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace e2e
{

// The shared runner, wait helper and /proc readers, as e2e::PdProcess, e2e::Deadline, ...
using namespace testsupport;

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

// The two lines Pd prints when an object cannot be created from `text`. Pd before 0.54 marks
// them with their verbosity level on stderr.
inline std::vector<std::string> couldntCreateLines(const std::string &text)
{
    if (KOLVAR_E2E_PD_MINOR < 54)
        return {"verbose(0): " + text, "verbose(1): ... couldn't create"};
    return {text, "error: ... couldn't create"};
}

inline std::vector<double> all(double v)
{
    return std::vector<double>(6, v);
}

inline std::vector<double> frequenciesOf(const devsim::SimOptions &o)
{
    return std::vector<double>(o.frequencies, o.frequencies + 6);
}

// A simulated sensor on a fresh pseudo-terminal, running.
inline std::unique_ptr<devsim::DeviceSimulator> startDevice(const devsim::SimOptions &o)
{
    auto sim = std::make_unique<devsim::DeviceSimulator>(o);
    if (!sim->openPty() || !sim->start())
        return nullptr;
    return sim;
}

// The information line that follows a wrong or missing port: the ports of this machine.
inline std::string portsLine()
{
    const std::vector<std::string> ports = listSerialPorts();
    if (ports.empty())
        return "kolvar~: no serial port found";
    std::string line = "kolvar~: serial ports here:";
    for (const std::string &p : ports)
        line += " " + p;
    return line;
}

// Texts of the console lines in [from, to), without the harness's own sync echoes.
inline std::vector<std::string> textsBetween(const PdProcess &pd, size_t from, size_t to)
{
    std::vector<std::string> out;
    for (const Line &l : pd.linesFrom(from))
        if (l.index < to && l.text.rfind("e2e: sync", 0) != 0)
            out.push_back(l.text);
    return out;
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
        const int obj = dynObjects;
        const std::string x = std::to_string(10 + 40 * (obj / 2));
        bool ok = pd.send("pd-dyn obj " + x + " 10 kolvar~ " + args) &&
                  pd.send("pd-dyn obj " + x + " 60 kv-show " + name);
        for (int k = 0; k < 6; ++k)
            ok = ok && pd.send("pd-dyn connect " + std::to_string(obj) + " " + std::to_string(k) +
                               " " + std::to_string(obj + 1) + " " + std::to_string(k));
        dynObjects += 2;
        return ok;
    }
    bool addSensorOn(const std::string &name, const std::string &port)
    {
        return addSensor(name, "8 1 " + port);
    }
    // Deletes everything in [pd dyn].
    bool clearScene()
    {
        dynObjects = 0;
        return pd.send("pd-dyn clear");
    }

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

} // namespace e2e
