// What a process holds and uses right now, read from /proc (Linux): for "nothing left
// behind" checks in tests and for the benchmarks' CPU figures. A pid of 0 means this process.
#pragma once

#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport
{

// A file, whole, or as much of it as could be read: a process may end while its /proc file
// is read (read() fails with ESRCH), which is not an error here. "" if it cannot be opened.
std::string readFile(const std::string &path);

// Where each open descriptor points (readlink of /proc/<pid>/fd/*).
std::vector<std::string> fdTargets(pid_t pid = 0);
int countFdsTo(const std::string &path, pid_t pid = 0);
// The descriptor numbers that point at `path`, in ascending order.
std::vector<int> fdsTo(const std::string &path, pid_t pid = 0);

// The files mapped into a process (its program, libraries, data files), each once.
std::set<std::string> mappedFiles(pid_t pid = 0);

// Thread ids, sorted; empty once the process has gone.
std::vector<int> threadIds(pid_t pid = 0);
// -1 once the process has gone.
int threadCount(pid_t pid = 0);
// The ids in `after` that are not in `before` (both sorted).
std::vector<int> newThreads(const std::vector<int> &before, const std::vector<int> &after);

struct ThreadUsage {
    double cpuSeconds = 0; // time on a CPU, from the scheduler's nanosecond account
    long switches = 0;     // context switches, voluntary and not: one per wake-up, at least
    long readCalls = 0;    // read() and the like, from the task's I/O account
};
// The system call a thread of this process is in now (its number, e.g. SYS_read), -1 if it
// is running or has gone.
long syscallOf(int tid);
// One thread of this process, from /proc/self/task/<tid>/schedstat, .../status and .../io.
ThreadUsage threadUsage(int tid);

struct ProcStat {
    pid_t parent = 0;
    std::string name;      // what the kernel calls it (the program, until it exec's another)
    double cpuSeconds = 0; // utime + stime, all threads, ended ones included; clock ticks
};
// /proc/<pid>/stat; false once the process has gone.
bool readStat(pid_t pid, ProcStat &out);
// utime + stime in seconds (clock-tick resolution: measure over seconds); NaN if gone.
double processCpuSeconds(pid_t pid);
// The CPU time of the process's threads alive now, from the scheduler's nanosecond account
// (threads that have ended are not in it): for figures of a few milliseconds a second, where
// a clock tick is a tenth of the figure. NaN if gone.
double liveThreadsCpuSeconds(pid_t pid);
// A child of `parent` not named `except` (e.g. the program `timeout` runs, once it has
// exec'd), or -1.
pid_t childOf(pid_t parent, const std::string &except = "");

} // namespace testsupport
