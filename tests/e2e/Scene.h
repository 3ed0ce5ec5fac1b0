// Helpers shared by the end-to-end tests: console lines that differ between Pd releases, the
// ports line, simulated devices on ptys. The Pd scene itself is tests/support/PdScene.h.
#pragma once

#include "DeviceSimulator.h"
#include "PdScene.h"
#include "SerialPortList.h"
#include "Wait.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace e2e
{

// The shared runner, scene, wait helper and process readers, as e2e::PdScene, e2e::Deadline, ...
using namespace testsupport;

// The two lines Pd prints when an object cannot be created from `text`. Pd before 0.54 marks
// them with their verbosity level on stderr.
inline std::vector<std::string> couldntCreateLines(const std::string &text)
{
    if (KOLVAR_E2E_PD_MINOR < 54)
        return {"verbose(0): " + text, "verbose(1): ... couldn't create"};
    return {text, "error: ... couldn't create"};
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

} // namespace e2e
