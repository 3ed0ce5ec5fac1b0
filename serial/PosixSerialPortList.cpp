// The Linux and macOS listings: directory reads and symbolic links, never a port opened.
#include "SerialPortList.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A tty directory has a few dozen entries and /dev a few hundred; this is far above both
// and keeps a strange tree from holding Pd's thread up.
constexpr size_t kMaxEntries = 4096;

std::vector<std::string> entriesOf(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return names;
    while (names.size() < kMaxEntries) {
        const dirent *e = ::readdir(d);
        if (!e)
            break;
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    return names;
}

bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// An unused slot of the legacy 8250 driver (ttyS1..ttyS31 on most PCs) has a driver but no
// hardware: its "type" attribute reads 0. Ports of other drivers have no such attribute.
bool isEmptyUartSlot(const std::string &ttyDir)
{
    const int fd = ::open((ttyDir + "/type").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    char buf[16] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    return n > 0 && std::strtol(buf, nullptr, 10) == 0;
}

// udev's /dev/serial/by-id/usb-Maker_Board_1234-if00 -> ../../ttyACM0: link name -> the
// node's name ("ttyACM0"). The link is the name to give an installation: it stays the same
// when the adapter comes back under another node.
std::map<std::string, std::string> byIdLinks(const std::string &dir)
{
    std::map<std::string, std::string> links;
    for (const std::string &name : entriesOf(dir)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string t(target, static_cast<size_t>(n));
        const std::string base = t.substr(t.find_last_of('/') + 1);
        if (!base.empty())
            links[name] = base;
    }
    return links;
}

} // namespace

std::vector<std::string> listLinuxSerialPorts(const SerialPortRoots &roots)
{
    std::vector<std::string> ports;
    // Every by-id link by its own name, and the nodes that no link names by theirs.
    std::set<std::string> linked;
    for (const auto &link : byIdLinks(roots.serialById)) {
        ports.push_back("/dev/serial/by-id/" + link.first);
        linked.insert(link.second);
    }
    // Virtual consoles and ptys have no device behind them; serial ports have one with a
    // driver bound.
    for (const std::string &name : entriesOf(roots.sysClassTty)) {
        const std::string dir = roots.sysClassTty + "/" + name;
        if (!linked.count(name) && exists(dir + "/device/driver") && !isEmptyUartSlot(dir))
            ports.push_back("/dev/" + name);
    }
    tidyPortNames(ports);
    return ports;
}

std::vector<std::string> listMacSerialPorts(const SerialPortRoots &roots)
{
    // The call-out devices: /dev/tty.* would wait for a carrier on open.
    std::vector<std::string> ports;
    for (const std::string &name : entriesOf(roots.dev))
        if (name.rfind("cu.", 0) == 0)
            ports.push_back("/dev/" + name);
    tidyPortNames(ports);
    return ports;
}

bool serialPortPresent(const std::string &port, const SerialPortRoots &)
{
    struct stat st;
    return !port.empty() && ::stat(port.c_str(), &st) == 0;
}
