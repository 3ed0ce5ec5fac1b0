// ProcInfo.h on Linux: everything from /proc.
#include "ProcInfo.h"

#ifndef __linux__
#    error                                                                                         \
        "LinuxProcInfo.cpp reads /proc as Linux lays it out: tests/support/CMakeLists.txt picks this system's reader"
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport
{

namespace
{

// A pid of 0 stands for the calling process, here and in the functions that build their path from
// this one.
std::string procDir(pid_t pid)
{
    return pid ? "/proc/" + std::to_string(pid) : "/proc/self";
}

// The names in a folder, without . and ..; false if it cannot be read.
bool listDir(const std::string &dir, std::vector<std::string> &names)
{
    // Opening also serves as the check that the process still exists: its folders go when it does,
    // and the caller gets false with `names` untouched.
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    closedir(d);
    return true;
}

} // namespace

std::vector<std::string> fdTargets(pid_t pid)
{
    const std::string dir = procDir(pid) + "/fd";
    // The result of listDir is ignored, so a folder that cannot be read gives an empty list, the
    // same as a process with no descriptors.
    std::vector<std::string> names, out;
    listDir(dir, names);
    for (const std::string &name : names) {
        char target[512];
        const ssize_t n = readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
        // readlink does not terminate the text, hence the explicit length. When a process lists
        // itself, the names include the descriptor opendir held; it is closed by now, so its link
        // normally fails here and drops out.
        if (n > 0)
            out.emplace_back(target, static_cast<size_t>(n));
    }
    return out;
}

int countFdsTo(const std::string &path, pid_t pid)
{
    // The match is exact, against the path as the kernel resolved it: a path given through a
    // symbolic link counts 0.
    const auto targets = fdTargets(pid);
    return static_cast<int>(std::count(targets.begin(), targets.end(), path));
}

std::vector<int> fdsTo(const std::string &path, pid_t pid)
{
    const std::string dir = procDir(pid) + "/fd";
    std::vector<std::string> names;
    listDir(dir, names);
    std::vector<int> out;
    for (const std::string &name : names) {
        char target[512];
        const ssize_t n = readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
            out.push_back(std::atoi(name.c_str()));
    }
    // The folder's order is not promised to be numeric, so the numbers are sorted after
    // conversion.
    std::sort(out.begin(), out.end());
    return out;
}

long syscallOf(int tid)
{
    // The first field is the number of the call the thread is blocked in; a thread blocked outside
    // a system call shows -1 there, which gives the same result as text that does not parse.
    std::istringstream in(readFile("/proc/self/task/" + std::to_string(tid) + "/syscall"));
    long number = -1;
    return in >> number ? number : -1; // "running" does not parse
}

std::set<std::string> mappedFiles(pid_t pid)
{
    std::istringstream maps(readFile(procDir(pid) + "/maps"));
    // A library is usually mapped in several regions, one line each; the set keeps its path once.
    std::set<std::string> out;
    std::string line;
    while (std::getline(maps, line)) {
        // address perms offset device inode [path]; the path may hold spaces.
        std::istringstream fields(line);
        std::string skip;
        for (int i = 0; i < 5; ++i)
            fields >> skip;
        std::string path;
        // std::ws eats the padding before the path, then getline takes the rest with its spaces.
        // An anonymous region has nothing left, so `path` stays empty; names such as [heap] fail
        // the test for a leading slash.
        std::getline(fields >> std::ws, path);
        if (!path.empty() && path[0] == '/')
            out.insert(path);
    }
    return out;
}

ThreadId currentThreadId()
{
    // This is the kernel's thread number, the one that names the folders under /proc/self/task,
    // and not the pthread_t.
    return static_cast<ThreadId>(::gettid());
}

std::vector<ThreadId> threadIds(pid_t pid)
{
    std::vector<std::string> names;
    listDir(procDir(pid) + "/task", names);
    std::vector<ThreadId> ids;
    for (const std::string &name : names)
        ids.push_back(std::atoi(name.c_str()));
    std::sort(ids.begin(), ids.end());
    return ids;
}

int threadCount(pid_t pid)
{
    std::vector<std::string> names;
    // Unlike threadIds, which returns an empty list, this tells an unreadable process apart with
    // -1.
    return listDir(procDir(pid) + "/task", names) ? static_cast<int>(names.size()) : -1;
}

ThreadUsage threadUsage(ThreadId tid)
{
    // Values that cannot be read keep what ThreadUsage starts with. The path goes through
    // /proc/self, so `tid` must be a thread of this process.
    ThreadUsage u;
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    std::istringstream sched(readFile(dir + "/schedstat"));
    unsigned long long ns = 0;
    // The first number is the time spent on a CPU in nanoseconds: 2500000000 gives 2.5 s.
    if (sched >> ns)
        u.cpuSeconds = static_cast<double>(ns) * 1e-9;
    std::istringstream status(readFile(dir + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        long n = 0;
        // sscanf matches from the start of the line, so the first format does not also take the
        // nonvoluntary line. Counts of 3 and 2 add up to 5.
        if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %ld", &n) == 1 ||
            std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %ld", &n) == 1)
            u.switches += n;
    }
    std::istringstream io(readFile(dir + "/io"));
    while (std::getline(io, line))
        if (std::sscanf(line.c_str(), "syscr: %ld", &u.readCalls) == 1)
            break;
    return u;
}

bool readStat(pid_t pid, ProcStat &out)
{
    const std::string all = readFile(procDir(pid) + "/stat");
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const size_t open = all.find('('), close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    // Searching for the last closing parenthesis keeps names that contain one: "42 (a) b) S 1"
    // gives "a) b".
    out.name = all.substr(open + 1, close - open - 1);
    // After the name: state is field 3, ppid field 4, utime field 14, stime field 15.
    std::istringstream fields(all.substr(close + 1));
    std::string state, skip;
    long parent = 0;
    if (!(fields >> state >> parent))
        return false;
    // Skips the nine fields 5 to 13, which leaves the stream at utime.
    for (int field = 5; field < 14; ++field)
        fields >> skip;
    unsigned long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime))
        return false;
    out.parent = static_cast<pid_t>(parent);
    // Both times are in clock ticks: at 100 ticks per second, 200 + 50 gives 2.5 s.
    out.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return true;
}

double liveThreadsCpuSeconds(pid_t pid)
{
    const std::string dir = procDir(pid) + "/task/";
    std::vector<std::string> tids;
    if (!listDir(dir, tids))
        return std::numeric_limits<double>::quiet_NaN();
    // Sums only the threads listed now, so the total can fall when a thread ends, whereas the
    // process times in readStat keep the time of ended threads.
    unsigned long long total = 0;
    for (const std::string &tid : tids) {
        std::istringstream sched(readFile(dir + tid + "/schedstat"));
        unsigned long long ns = 0;
        if (sched >> ns)
            total += ns;
    }
    return static_cast<double>(total) * 1e-9;
}

uid_t processUser(pid_t pid)
{
    struct stat st;
    return ::stat(procDir(pid).c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

pid_t childOf(pid_t parent, const std::string &except)
{
    std::vector<std::string> names;
    listDir("/proc", names);
    for (const std::string &name : names) {
        // atoi gives 0 for entries that are not processes, such as "meminfo", and the test for p >
        // 0 drops them.
        const pid_t p = static_cast<pid_t>(std::atoi(name.c_str()));
        ProcStat s;
        // A process that ends during the scan fails readStat and is passed over. Among several
        // matching children, the first in folder order wins.
        if (p > 0 && readStat(p, s) && s.parent == parent && s.name != except)
            return p;
    }
    return -1;
}

} // namespace testsupport
