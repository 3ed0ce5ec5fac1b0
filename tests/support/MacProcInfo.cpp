// ProcInfo.h on macOS, which has no /proc: libproc's proc_pidinfo for any process (its
// descriptors and their vnodes' paths, its regions' files, its threads and CPU time, its
// parent and name), Mach's task_threads and dyld's image list for this one.
#include "ProcInfo.h"

#ifndef __APPLE__
#    error                                                                                         \
        "MacProcInfo.cpp reads processes through macOS's libproc: tests/support/CMakeLists.txt picks this system's reader"
#endif

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <libproc.h>
#include <limits>
#include <mach-o/dyld.h>
#include <mach/mach.h>
#include <mach/mach_time.h>
#include <pthread.h>
#include <sys/proc_info.h>
#include <unistd.h>

namespace testsupport
{

namespace
{

pid_t realPid(pid_t pid)
{
    return pid ? pid : ::getpid();
}

// The task's times are in Mach's absolute time units (nanoseconds on Intel, 1/24 µs on Apple
// silicon); a thread's are nanoseconds already.
double machSeconds(std::uint64_t ticks)
{
    static const mach_timebase_info_data_t base = [] {
        mach_timebase_info_data_t b{};
        mach_timebase_info(&b);
        return b;
    }();
    return static_cast<double>(ticks) * base.numer / base.denom * 1e-9;
}

bool taskInfo(pid_t pid, proc_taskinfo &out)
{
    return proc_pidinfo(realPid(pid), PROC_PIDTASKINFO, 0, &out, sizeof out) ==
           static_cast<int>(sizeof out);
}

// The open descriptors: their numbers and kinds.
std::vector<proc_fdinfo> openFds(pid_t pid)
{
    const pid_t p = realPid(pid);
    std::vector<proc_fdinfo> fds;
    // A descriptor opened between the two calls would not fit: room for a few more.
    int bytes = proc_pidinfo(p, PROC_PIDLISTFDS, 0, nullptr, 0);
    if (bytes <= 0)
        return fds;
    fds.resize(static_cast<size_t>(bytes) / sizeof(proc_fdinfo) + 32);
    bytes = proc_pidinfo(p, PROC_PIDLISTFDS, 0, fds.data(),
                         static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
    fds.resize(bytes > 0 ? static_cast<size_t>(bytes) / sizeof(proc_fdinfo) : 0);
    return fds;
}

// What a descriptor points at: a vnode's path, or the kind of what is not a file.
std::string targetOf(pid_t pid, const proc_fdinfo &fd)
{
    switch (fd.proc_fdtype) {
    case PROX_FDTYPE_VNODE: {
        vnode_fdinfowithpath v{};
        if (proc_pidfdinfo(realPid(pid), fd.proc_fd, PROC_PIDFDVNODEPATHINFO, &v, sizeof v) !=
            static_cast<int>(sizeof v))
            return "vnode:"; // closed meanwhile, or a vnode without a path
        return v.pvip.vip_path;
    }
    case PROX_FDTYPE_SOCKET:
        return "socket:";
    case PROX_FDTYPE_PIPE:
        return "pipe:";
    case PROX_FDTYPE_KQUEUE:
        return "kqueue:";
    case PROX_FDTYPE_PSHM:
        return "pshm:";
    case PROX_FDTYPE_PSEM:
        return "psem:";
    default:
        return "other:" + std::to_string(fd.proc_fdtype);
    }
}

} // namespace

ThreadId currentThreadId()
{
    std::uint64_t id = 0;
    pthread_threadid_np(nullptr, &id);
    return id;
}

std::vector<std::string> fdTargets(pid_t pid)
{
    std::vector<std::string> out;
    for (const proc_fdinfo &fd : openFds(pid))
        out.push_back(targetOf(pid, fd));
    return out;
}

// A vnode's path is its real one (/private/tmp/..., where /tmp is a link): `path` is compared
// as given and as resolved.
std::vector<int> fdsTo(const std::string &path, pid_t pid)
{
    char resolved[PATH_MAX];
    const std::string real = ::realpath(path.c_str(), resolved) ? resolved : path;
    std::vector<int> out;
    for (const proc_fdinfo &fd : openFds(pid))
        if (fd.proc_fdtype == PROX_FDTYPE_VNODE) {
            const std::string target = targetOf(pid, fd);
            if (target == path || target == real)
                out.push_back(fd.proc_fd);
        }
    std::sort(out.begin(), out.end());
    return out;
}

int countFdsTo(const std::string &path, pid_t pid)
{
    return static_cast<int>(fdsTo(path, pid).size());
}

std::set<std::string> mappedFiles(pid_t pid)
{
    const pid_t p = realPid(pid);
    std::set<std::string> out;
    // Each call gives the region at or after `address`, with the file it maps, if any.
    std::uint64_t address = 0;
    proc_regionwithpathinfo r{};
    while (proc_pidinfo(p, PROC_PIDREGIONPATHINFO, address, &r, sizeof r) ==
           static_cast<int>(sizeof r)) {
        if (r.prp_vip.vip_path[0] == '/')
            out.insert(r.prp_vip.vip_path);
        const std::uint64_t next = r.prp_prinfo.pri_address + r.prp_prinfo.pri_size;
        if (next <= address)
            break;
        address = next;
    }
    if (p == ::getpid())
        for (uint32_t i = 0, n = _dyld_image_count(); i < n; ++i)
            if (const char *name = _dyld_get_image_name(i); name && name[0] == '/')
                out.insert(name);
    return out;
}

std::vector<ThreadId> threadIds(pid_t pid)
{
    std::vector<ThreadId> ids;
    if (realPid(pid) == ::getpid()) {
        thread_act_array_t threads = nullptr;
        mach_msg_type_number_t n = 0;
        if (task_threads(mach_task_self(), &threads, &n) != KERN_SUCCESS)
            return ids;
        for (mach_msg_type_number_t i = 0; i < n; ++i) {
            thread_identifier_info_data_t info{};
            mach_msg_type_number_t count = THREAD_IDENTIFIER_INFO_COUNT;
            if (thread_info(threads[i], THREAD_IDENTIFIER_INFO,
                            reinterpret_cast<thread_info_t>(&info), &count) == KERN_SUCCESS)
                ids.push_back(info.thread_id);
            mach_port_deallocate(mach_task_self(), threads[i]);
        }
        vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(threads),
                      n * sizeof(thread_act_t));
    } else {
        proc_taskinfo t{};
        if (!taskInfo(pid, t))
            return ids;
        ids.resize(static_cast<size_t>(std::max(t.pti_threadnum, 0)) + 32);
        const int bytes = proc_pidinfo(pid, PROC_PIDLISTTHREADS, 0, ids.data(),
                                       static_cast<int>(ids.size() * sizeof(ThreadId)));
        ids.resize(bytes > 0 ? static_cast<size_t>(bytes) / sizeof(ThreadId) : 0);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

int threadCount(pid_t pid)
{
    proc_taskinfo t{};
    return taskInfo(pid, t) ? t.pti_threadnum : -1;
}

ThreadUsage threadUsage(ThreadId tid)
{
    ThreadUsage u;
    u.switches = u.readCalls = -1; // counted for the whole task only
    proc_threadinfo t{};
    if (proc_pidinfo(::getpid(), PROC_PIDTHREADID64INFO, tid, &t, sizeof t) ==
        static_cast<int>(sizeof t))
        u.cpuSeconds = static_cast<double>(t.pth_user_time + t.pth_system_time) * 1e-9;
    return u;
}

bool readStat(pid_t pid, ProcStat &out)
{
    const pid_t p = realPid(pid);
    proc_bsdinfo b{};
    proc_taskinfo t{};
    if (proc_pidinfo(p, PROC_PIDTBSDINFO, 0, &b, sizeof b) != static_cast<int>(sizeof b) ||
        !taskInfo(p, t))
        return false;
    out.parent = static_cast<pid_t>(b.pbi_ppid);
    // The program's name; pbi_comm is cut to 16 characters.
    out.name = b.pbi_name[0] ? b.pbi_name : b.pbi_comm;
    out.cpuSeconds = machSeconds(t.pti_total_user + t.pti_total_system);
    return true;
}

double liveThreadsCpuSeconds(pid_t pid)
{
    proc_taskinfo t{};
    return taskInfo(pid, t) ? machSeconds(t.pti_threads_user + t.pti_threads_system)
                            : std::numeric_limits<double>::quiet_NaN();
}

uid_t processUser(pid_t pid)
{
    proc_bsdinfo b{};
    return proc_pidinfo(realPid(pid), PROC_PIDTBSDINFO, 0, &b, sizeof b) ==
                   static_cast<int>(sizeof b)
               ? b.pbi_uid
               : static_cast<uid_t>(-1);
}

pid_t childOf(pid_t parent, const std::string &except)
{
    std::vector<pid_t> pids(4096);
    const int bytes = proc_listpids(PROC_PPID_ONLY, static_cast<uint32_t>(parent), pids.data(),
                                    static_cast<int>(pids.size() * sizeof(pid_t)));
    pids.resize(bytes > 0 ? static_cast<size_t>(bytes) / sizeof(pid_t) : 0);
    for (const pid_t p : pids) {
        ProcStat s;
        if (p > 0 && readStat(p, s) && s.parent == parent && s.name != except)
            return p;
    }
    return -1;
}

} // namespace testsupport
