// The serial ports present on this machine, for the console line after a failed open.
// Found without opening any port (an open raises DTR, which resets many boards): only
// directory reads and, on Windows, one registry key. Bounded, never waits; any failure just
// leaves a port out.
#pragma once

#include <string>
#include <vector>

// Where the listings look; tests point them at a temporary tree. The names listed are always
// the ones a user types ("/dev/ttyACM0"), whatever the root.
struct SerialPortRoots {
    std::string sysClassTty = "/sys/class/tty";   // Linux: one entry per tty
    std::string serialById = "/dev/serial/by-id"; // Linux: udev's links to USB serial ports
    std::string dev = "/dev";                     // macOS: the /dev/cu.* call-out devices
    std::string registryKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM"; // Windows, under HKLM
};

// At most this many names are returned.
constexpr size_t kMaxListedPorts = 64;

// The ports of this system, sorted ("/dev/ttyACM2" before "/dev/ttyACM10"), no duplicates.
std::vector<std::string> listSerialPorts(const SerialPortRoots &roots = SerialPortRoots());

// Whether `port` is here now, found without opening it. POSIX: the path exists, links
// followed (a link whose device node has gone counts as absent). Windows: a COMn name is in
// the SERIALCOMM listing, where a USB adapter's name stands only while it is plugged in; any
// other name is a path whose attributes can be read.
bool serialPortPresent(const std::string &port, const SerialPortRoots &roots = SerialPortRoots());

// The per-system listings behind it; the POSIX ones build on every POSIX system, so both
// are tested on Linux.
std::vector<std::string> listLinuxSerialPorts(const SerialPortRoots &roots);
std::vector<std::string> listMacSerialPorts(const SerialPortRoots &roots);
#ifdef _WIN32
std::vector<std::string> listWindowsSerialPorts(const SerialPortRoots &roots);
#endif

// Sorts port names with their trailing numbers compared as numbers; drops duplicates and
// keeps the first kMaxListedPorts.
void tidyPortNames(std::vector<std::string> &names);
