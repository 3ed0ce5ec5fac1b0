// The port name a test gives to an object that watches its port (kolvar-reopen~): a link to
// the device through a node of the test's own, a second link with a fresh name each plug.
// unplug() removes that node before the test lets the device go, so the name never leads to
// a /dev/pts/N that the system may have given to another program since. POSIX.
#pragma once

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport
{

class PortLink
{
public:
    // The nodes go beside the link, or into `nodeDir` (where a listing of the link's folder
    // must not see them).
    explicit PortLink(std::string linkPath, std::string nodeDir = "")
        : link(std::move(linkPath)),
          nodes((nodeDir.empty() ? link : nodeDir + "/" + link.substr(link.rfind('/') + 1)) +
                ".node")
    {
    }
    ~PortLink()
    {
        unplug();
        ::unlink(link.c_str());
    }
    PortLink(const PortLink &) = delete;
    PortLink &operator=(const PortLink &) = delete;

    const std::string &path() const { return link; }

    // The name leads to `device` (a /dev/pts/N) from now on.
    bool plug(const std::string &device)
    {
        unplug();
        node = nodes + std::to_string(++plugs);
        ::unlink(link.c_str());
        return ::symlink(device.c_str(), node.c_str()) == 0 &&
               ::symlink(node.c_str(), link.c_str()) == 0;
    }
    // The name leads nowhere, and never again to the device it led to.
    void unplug()
    {
        if (!node.empty())
            ::unlink(node.c_str());
        node.clear();
    }

private:
    const std::string link;
    const std::string nodes; // the nodes' names without their number
    std::string node;
    int plugs = 0;
};

} // namespace testsupport
