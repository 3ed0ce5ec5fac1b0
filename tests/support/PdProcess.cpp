/*
 * Runs Pd under `timeout`, collects its console output and sends it messages over a loopback TCP
 * connection. Starting goes in a fixed order: open the listening socket, spawn the command line
 * that carries its port, find Pd's own PID among the wrapper's children, then accept the
 * connection. A reader thread splits the console pipe into lines, which it shares with the waiting
 * and listing methods under one mutex and announces through a condition variable. Stopping
 * escalates from a quit message to signals, reaps the wrapper, joins the reader and closes the
 * sockets.
 */
#include "PdProcess.h"

#include "ProcInfo.h"
#include "Wait.h"
#include "WriteAll.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testsupport
{

namespace
{

// Descriptors no child process inherits. macOS has no pipe2, accept4 or SOCK_CLOEXEC: there
// the flag is set right after, and a Pd that another thread starts meanwhile may inherit a
// descriptor it never uses.
#ifdef __linux__
int pipeClosedOnExec(int fds[2])
{
    return ::pipe2(fds, O_CLOEXEC);
}
int socketClosedOnExec()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
int acceptClosedOnExec(int fd)
{
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}
#else
int closedOnExec(int fd)
{
    // A failed call's -1 passes through unchanged, so callers check one value whichever step
    // produced it.
    if (fd >= 0)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}
int pipeClosedOnExec(int fds[2])
{
    if (::pipe(fds) != 0)
        return -1;
    closedOnExec(fds[0]);
    closedOnExec(fds[1]);
    return 0;
}
int socketClosedOnExec()
{
    return closedOnExec(::socket(AF_INET, SOCK_STREAM, 0));
}
int acceptClosedOnExec(int fd)
{
    return closedOnExec(::accept(fd, nullptr, nullptr));
}
#endif

} // namespace

std::string externalDir()
{
    return KOLVAR_TEST_EXTERNAL_DIR;
}
std::string patchDir()
{
    return KOLVAR_TEST_PATCH_DIR;
}
std::string demoDir()
{
    return KOLVAR_TEST_DEMO_DIR;
}
std::string pdProgram()
{
    return KOLVAR_TEST_PD;
}

PdProcess::~PdProcess()
{
    // The reader thread uses this object, and destroying a std::thread that is still joinable
    // would terminate the program; stop() joins it first.
    stop();
}

bool PdProcess::startHost(int timeoutSeconds)
{
    Options o;
    o.patch = patchDir() + "/e2e-host.pd";
    o.timeoutSeconds = timeoutSeconds;
    o.extraArgs = {"-lib", "kolvar~"}; // loaded up front: its banner comes before any test
    return start(o);
}

bool PdProcess::start(const Options &options)
{
    std::string connectMessage;
    if (options.control) {
        // The socket must listen before Pd is spawned, because its port goes into the command
        // line. A connection made before acceptControl runs waits in the backlog.
        const int port = listenForControl();
        if (port <= 0)
            return false;
        connectMessage = "e2e-connect " + std::to_string(port);
        // Pd may go before the test's last message: that write fails instead of killing us.
        std::signal(SIGPIPE, SIG_IGN);
    }

    // The first entry is only the name the program sees as argv[0]; spawn runs
    // KOLVAR_TEST_TIMEOUT. With -k 2, a Pd that outlives the first signal at the time limit is
    // killed two seconds later.
    std::vector<std::string> args = {"timeout", "-k", "2", std::to_string(options.timeoutSeconds)};
    // Placed between `timeout` and Pd's own command line. Since such a command execs Pd, the PID
    // stays the same and Pd remains the wrapper's direct child, as childOf needs.
    args.insert(args.end(), options.runAs.begin(), options.runAs.end());
    // The real-time scheduler, not -batch: the reader thread lives in wall-clock time.
    for (const char *a : {KOLVAR_TEST_PD, "-nogui", "-nosound", "-nomidi", "-noprefs", "-stderr"})
        args.push_back(a);
    for (const std::string &dir : options.paths) {
        args.push_back("-path");
        args.push_back(dir);
    }
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    if (options.control) {
        args.push_back("-send");
        args.push_back(connectMessage);
    }
    args.push_back("-open");
    args.push_back(options.patch);
    if (!spawn(args))
        return false;

    // Until it has exec'd, the child is still a copy of `timeout` (gtimeout on macOS).
    std::string wrapper = KOLVAR_TEST_TIMEOUT;
    // Leaves the base name: "/usr/bin/timeout" becomes "timeout". Without a slash, rfind's npos
    // plus 1 wraps to 0 and nothing is erased.
    wrapper.erase(0, wrapper.rfind('/') + 1);
    // Children that still bear the wrapper's name are skipped, so the PID is taken only once the
    // exec has happened. childOf gives -1 until then, which keeps the wait going.
    waitUntil([&] { return (pdPid = childOf(wrapperPid, wrapper)) > 0; }, 5000, 5);
    if (pdPid < 0)
        return false;
    return !options.control || acceptControl(10000);
}

// A loopback socket for Pd's [netsend] to connect to; its port, or -1.
int PdProcess::listenForControl()
{
    listenFd = socketClosedOnExec();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0; // any free port; Pd connects to it, so there is no race for it
    socklen_t len = sizeof addr;
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        ::listen(listenFd, 1) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return -1;
    // getsockname has replaced the requested port 0 with the one the system chose, in network byte
    // order.
    return ntohs(addr.sin_port);
}

// Runs `args` (timeout and Pd's command line) with the console on a pipe that readLoop reads.
bool PdProcess::spawn(std::vector<std::string> args)
{
    int out[2];
    if (pipeClosedOnExec(out) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 do not carry the close-on-exec flag, so 1 and 2 stay open in the
    // child while the pipe's original descriptors close.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // Pd starts with SIGPIPE as it would from a shell, whatever this process ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // The pointers lead into the strings of `args`, which is taken by value: they are writable and
    // live until posix_spawnp has returned.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc =
        posix_spawnp(&wrapperPid, KOLVAR_TEST_TIMEOUT, &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        // stop() and waitExit() read a negative PID as nothing started.
        wrapperPid = -1;
        ::close(out[0]);
        return false;
    }
    // From here the thread owns the pipe's read end and closes it when the output ends.
    reader = std::thread(&PdProcess::readLoop, this, out[0]);
    return true;
}

bool PdProcess::acceptControl(int timeoutMs)
{
    // A timeout and a poll error both count as no connection; without this wait, accept could
    // block for good if Pd never connects.
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    controlFd = acceptClosedOnExec(listenFd);
    return controlFd >= 0;
}

// Runs on the reader thread until the last holder of the pipe's write end has gone. That is why
// spawn closes this process's own copy: with it open, the read would never see the end.
void PdProcess::readLoop(int fd)
{
    std::string partial;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        std::lock_guard<std::mutex> lock(mutex);
        // A read may end in the middle of a line: "ab\ncd" stores "ab" and keeps "cd" until its
        // newline arrives.
        while ((nl = partial.find('\n')) != std::string::npos) {
            lines.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        changed.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex);
    // Output that ends without a newline still counts as a line. It is stored under the same lock
    // that sets readerDone, so a waiter that sees the flag also sees this line.
    if (!partial.empty())
        lines.push_back(partial);
    readerDone = true;
    changed.notify_all();
}

bool PdProcess::running() const
{
    // Signal 0 only asks whether the PID exists. `reaped` is needed besides, as the number can be
    // given to another process later.
    return pdPid > 0 && ::kill(pdPid, 0) == 0 && !reaped;
}

bool PdProcess::send(const std::string &message)
{
    // A semicolon ends a FUDI message: "pd dsp 1" goes out as "pd dsp 1;" and a newline.
    const std::string line = message + ";\n";
    return controlFd >= 0 && devsim::writeAll(controlFd, line.data(), line.size());
}

size_t PdProcess::sync(int timeoutMs)
{
    // The counter makes each token new, so the echo of an earlier sync is not taken for this one.
    // Messages share one connection and are handled in order, so the echo follows the effects of
    // those sent before.
    const std::string token = "sync " + std::to_string(++syncCounter);
    if (!send("e2e-echo " + token))
        return lineCount();
    const auto line = waitFor("e2e: " + token, timeoutMs);
    return line ? line->index + 1 : lineCount();
}

size_t PdProcess::lineCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lines.size();
}

std::vector<Line> PdProcess::linesFrom(size_t from) const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Line> out;
    // A `from` past the end gives an empty list. The lines are copied, so the caller can use them
    // while the reader adds more.
    for (size_t i = from; i < lines.size(); ++i)
        out.push_back({i, lines[i]});
    return out;
}

std::string PdProcess::console() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const auto &l : lines)
        all += "  | " + l + "\n";
    return all;
}

// `pred` runs with the mutex held, so it must not call methods of this object that lock it, such
// as lineCount().
template <class Pred> std::optional<Line> PdProcess::waitLine(Pred pred, int timeoutMs, size_t from)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mutex);
    // Kept across wake-ups, so each line is tested once as the list grows.
    size_t next = from;
    for (;;) {
        for (; next < lines.size(); ++next)
            if (pred(lines[next]))
                return Line{next, lines[next]};
        // readerDone is checked before waiting: once the console has ended no line can come, and
        // the search gives up at once instead of using up its timeout.
        if (readerDone || !changed.wait_until(lock, deadline,
                                              [&] { return lines.size() > next || readerDone; })) {
            for (; next < lines.size(); ++next)
                if (pred(lines[next]))
                    return Line{next, lines[next]};
            return std::nullopt;
        }
    }
}

std::optional<Line> PdProcess::waitFor(const std::string &substring, int timeoutMs, size_t from)
{
    return waitLine([&](const std::string &l) { return l.find(substring) != std::string::npos; },
                    timeoutMs, from);
}

std::optional<Line> PdProcess::waitForRegex(const std::regex &re, int timeoutMs, size_t from)
{
    return waitLine([&](const std::string &l) { return std::regex_search(l, re); }, timeoutMs,
                    from);
}

int PdProcess::waitExit(int timeoutMs)
{
    if (wrapperPid < 0)
        return -1;
    if (!reaped) {
        bool gone = false; // waitpid failed: nothing to wait for
        waitUntil(
            [&] {
                int status = 0;
                // WNOHANG makes this return 0 while the wrapper still runs, so the loop can keep
                // to the time limit.
                const pid_t r = ::waitpid(wrapperPid, &status, WNOHANG);
                if (r == wrapperPid) {
                    reaped = true;
                    // An exit code of 3 stays 3; an end by SIGKILL, signal 9, gives 137.
                    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                gone = r < 0;
                return reaped || gone;
            },
            timeoutMs, 5);
        if (!reaped)
            return -1;
    }
    // Joining after the exit lets the reader drain the pipe, so the last console lines are stored
    // when this returns.
    if (reader.joinable())
        reader.join();
    return exitStatus;
}

int PdProcess::stop()
{
    if (wrapperPid < 0)
        return -1;
    if (!reaped) {
        // Without a control connection the send fails, and the first step is then SIGTERM.
        if (send("pd quit") && waitExit(3000) >= 0) {
            // quit was enough
        } else {
            // The signal goes to Pd and not to the wrapper, which stays to collect Pd's status and
            // report it.
            if (pdPid > 0)
                ::kill(pdPid, SIGTERM);
            if (waitExit(3000) < 0) {
                // `timeout` leads its own process group, with Pd in it.
                ::kill(-wrapperPid, SIGKILL);
                ::kill(wrapperPid, SIGKILL);
                // Reaps the killed wrapper, so that no zombie is left and its status is recorded.
                waitExit(5000);
            }
        }
    }
    if (reader.joinable())
        reader.join();
    if (controlFd >= 0)
        ::close(controlFd);
    if (listenFd >= 0)
        ::close(listenFd);
    // With the descriptors reset, a second stop(), such as the destructor's after an explicit
    // call, closes nothing twice and returns the same status.
    controlFd = listenFd = -1;
    return exitStatus;
}

} // namespace testsupport
