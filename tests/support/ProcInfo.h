// What a process holds and uses right now: for "nothing left behind" checks in tests and for
// the benchmarks' CPU figures. A pid of 0 means this process. Read from /proc on Linux
// (LinuxProcInfo.cpp) and from libproc and Mach on macOS (MacProcInfo.cpp); CMake picks the
// file (tests/support/CMakeLists.txt), so a test counts threads and descriptors only here.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport
{

// A file, whole, or as much of it as could be read: a process may end while its /proc file
// is read (read() fails with ESRCH), which is not an error here. "" if it cannot be opened.
std::string readFile(const std::string &path);

// Where each open descriptor points: the file's path (readlink of /proc/<pid>/fd/* on
// Linux, the vnode's path on macOS), or a word for what is not a file (socket, pipe, ...).
std::vector<std::string> fdTargets(pid_t pid = 0);
int countFdsTo(const std::string &path, pid_t pid = 0);
// The descriptor numbers that point at `path`, in ascending order.
std::vector<int> fdsTo(const std::string &path, pid_t pid = 0);

// The files mapped into a process (its program, libraries, data files), each once. On macOS
// the system's libraries live in dyld's shared cache, which is what their regions name; for
// this process the images dyld has loaded are added by name.
std::set<std::string> mappedFiles(pid_t pid = 0);

// A thread's id as the system gives it: the kernel's task id on Linux (gettid), the 64-bit
// thread id on macOS (pthread_threadid_np).
#ifdef __APPLE__
using ThreadId = std::uint64_t;
#else
using ThreadId = int;
#endif
// The calling thread's.
ThreadId currentThreadId();

// Thread ids, sorted; empty once the process has gone. (On macOS another process's threads
// are named by the kernel's handles, which are unique while the threads live.)
std::vector<ThreadId> threadIds(pid_t pid = 0);
// -1 once the process has gone.
int threadCount(pid_t pid = 0);
// The ids in `after` that are not in `before` (both sorted).
std::vector<ThreadId> newThreads(const std::vector<ThreadId> &before,
                                 const std::vector<ThreadId> &after);

struct ThreadUsage {
    double cpuSeconds = 0; // time on a CPU, from the scheduler's nanosecond account
    // Context switches, voluntary and not: one per wake-up, at least. -1 where the system
    // keeps no such count per thread (macOS).
    long switches = 0;
    // read() and the like, from the task's I/O account; -1 where the system keeps no such
    // count per thread (macOS).
    long readCalls = 0;
};
#ifdef __linux__
// The system call a thread of this process is in now (its number, e.g. SYS_read), -1 if it
// is running or has gone. Linux only (/proc/self/task/<tid>/syscall): macOS shows no other
// thread's system call.
long syscallOf(int tid);
#endif
// One thread of this process: on Linux from /proc/self/task/<tid>/schedstat, .../status and
// .../io; on macOS its CPU time from proc_pidinfo(PROC_PIDTHREADID64INFO).
ThreadUsage threadUsage(ThreadId tid);

struct ProcStat {
    pid_t parent = 0;
    std::string name;      // what the kernel calls it (the program, until it exec's another)
    double cpuSeconds = 0; // utime + stime, all threads, ended ones included; clock ticks
};
// /proc/<pid>/stat (macOS: PROC_PIDTBSDINFO and PROC_PIDTASKINFO); false once the process
// has gone.
bool readStat(pid_t pid, ProcStat &out);
// utime + stime in seconds (clock-tick resolution: measure over seconds); NaN if gone.
double processCpuSeconds(pid_t pid);
// The CPU time of the process's threads alive now, from the scheduler's nanosecond account
// (threads that have ended are not in it): for figures of a few milliseconds a second, where
// a clock tick is a tenth of the figure. NaN if gone.
double liveThreadsCpuSeconds(pid_t pid);
// The user a process runs as (the owner of /proc/<pid> on Linux, the BSD info's effective
// uid on macOS); (uid_t)-1 once it has gone.
uid_t processUser(pid_t pid);
// A child of `parent` not named `except` (e.g. the program `timeout` runs, once it has
// exec'd), or -1.
pid_t childOf(pid_t parent, const std::string &except = "");

} // namespace testsupport
