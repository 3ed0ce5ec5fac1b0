// The parts of ProcInfo.h and Threads.h that are the same on every POSIX system; the readers
// of each system are in LinuxProcInfo.cpp and MacProcInfo.cpp.
#include "ProcInfo.h"

#include "Threads.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <unistd.h>

namespace testsupport
{

// With read() and not an istreambuf_iterator: a process that ends between the open and the
// read makes read() fail (ESRCH), and basic_filebuf::underflow turns that into an exception
// that nothing in the iterator catches.
std::string readFile(const std::string &path)
{
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::vector<ThreadId> newThreads(const std::vector<ThreadId> &before,
                                 const std::vector<ThreadId> &after)
{
    std::vector<ThreadId> out;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(out));
    return out;
}

int ownThreadCount()
{
    return threadCount(0);
}

double processCpuSeconds(pid_t pid)
{
    ProcStat s;
    return readStat(pid, s) ? s.cpuSeconds : std::numeric_limits<double>::quiet_NaN();
}

} // namespace testsupport
