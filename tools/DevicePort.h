// The simulator's device end: a new pseudo-terminal, with the simulator's own open port side,
// or a real serial port, each set raw at the line's speed (Wire.h). This makes the system
// calls of opening, querying and closing; DeviceSimulator decides when, and guards the
// descriptor.
#pragma once

#include <string>

namespace devsim
{

// Adds the status flags (O_NONBLOCK, ...) to fd and marks it close-on-exec.
bool setFlags(int fd, int statusFlags);
// Closes fd if it is open, and marks it closed.
void closeFd(int &fd);
// "what: the system's text for err".
std::string errnoText(const std::string &what, int err);

class DevicePort
{
public:
    DevicePort() = default;
    // Closes what is still open and removes the link, if it still points to our pty.
    ~DevicePort();
    DevicePort(const DevicePort &) = delete;
    DevicePort &operator=(const DevicePort &) = delete;

    // As DeviceSimulator::openPty and openPort; false with error() set on failure.
    bool openPty(const std::string &linkPath);
    bool openPort(const std::string &path);
    // The device end, -1 if not open or closed.
    int fd() const { return device; }
    bool isPty() const { return pty; }
    // Closes the device end; a pty's own port side stays open.
    void closeDevice() { closeFd(device); }
    // Bytes the port side has not read yet: the pty's input queue, or a real port's output
    // queue. -1 if unknown. A pty's comes from our port side, which stays open while the
    // device end closes; a real port's needs the device end open.
    long unreadBytes() const;
    // Pty: drops what the port side has not read yet. A real port drops it by itself.
    void discardUnread();

    // The path users give to kolvar~ (the link if one was made).
    const std::string &path() const { return linkPath.empty() ? portPath : linkPath; }
    // The pty's own name (/dev/pts/N), or the real port's path.
    const std::string &devicePath() const { return portPath; }
    // The message of the last failed open.
    const std::string &error() const { return errorText; }

private:
    std::string portPath;
    std::string linkPath;
    std::string errorText;
    bool pty = false;
    int keeper = -1; // pty: our own open port side, see openPty
    int device = -1;
};

} // namespace devsim
