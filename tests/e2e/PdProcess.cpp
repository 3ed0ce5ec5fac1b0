/*
 * Runs a real Pd under the `timeout` command and lets a test drive it and read its console.
 * start() opens a loopback listening socket, spawns the wrapper with stdout and stderr on one
 * pipe, and starts a reader thread that splits the output into `lines`; Pd then connects back, and
 * send() writes to that connection. The waits, sync() and the getters read `lines` under `mutex`,
 * and a line's index serves as a position in the console, since lines are appended and stay.
 * Shutdown reaps the wrapper, joins the reader and closes the sockets.
 */
#include "PdProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace e2e
{

std::string externalDir()
{
    return KOLVAR_E2E_EXTERNAL_DIR;
}
std::string patchDir()
{
    return KOLVAR_E2E_PATCH_DIR;
}
std::string demoDir()
{
    return KOLVAR_E2E_DEMO_DIR;
}

namespace
{

using Clock = std::chrono::steady_clock;

// A deadline already past gives 0, not a negative number. The cast truncates, so 0.9 ms left also
// counts as 0.
int msLeft(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool writeAll(int fd, const std::string &s)
{
    const char *p = s.data();
    size_t n = s.size();
    while (n > 0) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by Pd into an error return; otherwise SIGPIPE could end the test process.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

// Destroying a thread that is still joinable would terminate the program, and stop() joins the
// reader.
PdProcess::~PdProcess()
{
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

// With `control` off there is no socket: send() returns false, and stop() begins with SIGTERM
// instead of a quit message.
bool PdProcess::start(const Options &options)
{
    std::string connectMessage;
    if (options.control) {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0; // any free port; Pd connects to it, so there is no race for it
        socklen_t len = sizeof addr;
        // Listening starts before Pd is spawned, so its connection can queue until acceptControl()
        // takes it. getsockname() tells which port the kernel picked.
        if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            ::listen(listenFd, 1) != 0 ||
            ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return false;
        connectMessage = "e2e-connect " + std::to_string(ntohs(addr.sin_port));
    }

    // The first element is argv[0]. `-k 2` makes the wrapper follow its first signal with SIGKILL
    // if Pd is still there two seconds later.
    std::vector<std::string> args = {"timeout", "-k", "2", std::to_string(options.timeoutSeconds)};
    // The real-time scheduler, not -batch: the reader thread lives in wall-clock time.
    for (const char *a : {KOLVAR_E2E_PD, "-nogui", "-nosound", "-nomidi", "-noprefs", "-stderr"})
        args.push_back(a);
    for (const std::string &dir : {externalDir(), patchDir()}) {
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

    int out[2];
    // The copies made on descriptors 1 and 2 do not inherit close-on-exec, so the child keeps
    // those and loses the pipe's original ends.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char *> argv;
    // These pointers refer into `args`, which must stay unchanged until the spawn returns.
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc =
        posix_spawnp(&wrapperPid, KOLVAR_E2E_TIMEOUT, &actions, nullptr, argv.data(), environ);
    // The parent's write end is closed next: while it stayed open, the reader would never see end
    // of file, and joining it would hang.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        wrapperPid = -1;
        ::close(out[0]);
        return false;
    }
    // The reader now owns the read end and closes it. It starts before the waits below, so that a
    // full pipe cannot block Pd.
    reader = std::thread(&PdProcess::readLoop, this, out[0]);

    pdPid = findChild(wrapperPid, 5000);
    if (pdPid < 0)
        return false;
    return !options.control || acceptControl(10000);
}

// The process's parent and name from /proc/<pid>/stat; false once it has gone.
static bool readStat(pid_t p, pid_t &ppid, std::string &comm)
{
    const int fd = ::open(("/proc/" + std::to_string(p) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    const std::string all(buf, static_cast<size_t>(n));
    const auto open = all.find('(');
    // The name may itself hold spaces and parentheses, so it runs to the last ')'. In "12 (a) b) S
    // 7" the name is "a) b" and the parent is 7.
    const auto close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    comm = all.substr(open + 1, close - open - 1);
    char state = 0;
    long parent = 0;
    if (std::sscanf(all.c_str() + close + 1, " %c %ld", &state, &parent) != 2)
        return false;
    ppid = static_cast<pid_t>(parent);
    return true;
}

// Scans /proc every 5 ms, at least once even with a zero time-out.
pid_t PdProcess::findChild(pid_t parent, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        if (DIR *d = opendir("/proc")) {
            pid_t found = -1;
            while (dirent *e = readdir(d)) {
                // Entries that are not processes, such as "self", become 0 here and are passed
                // over.
                const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
                pid_t ppid = 0;
                std::string comm;
                // Until it has exec'd, the child is still a copy of `timeout`.
                if (p > 0 && readStat(p, ppid, comm) && ppid == parent && comm != "timeout")
                    found = p;
            }
            closedir(d);
            if (found > 0)
                return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (msLeft(deadline) > 0);
    return -1;
}

bool PdProcess::acceptControl(int timeoutMs)
{
    pollfd p{listenFd, POLLIN, 0};
    // The poll bounds the wait; accept4 alone would block for as long as Pd does not connect.
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    controlFd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    return controlFd >= 0;
}

void PdProcess::readLoop(int fd)
{
    // Holds the unfinished last line between reads: "ab\ncd" and then "e\n" give the lines "ab"
    // and "cde".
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
        // Taken only after read() returns, so that a quiet Pd does not keep the tests from the
        // lines.
        std::lock_guard<std::mutex> lock(mutex);
        while ((nl = partial.find('\n')) != std::string::npos) {
            lines.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        changed.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex);
    // Output that ends without a newline still counts as a line.
    if (!partial.empty())
        lines.push_back(partial);
    readerDone = true;
    changed.notify_all();
}

bool PdProcess::running() const
{
    // Signal 0 only probes for the pid. After the wrapper is reaped, that number could belong to
    // another process, so `reaped` overrides the probe.
    return pdPid > 0 && ::kill(pdPid, 0) == 0 && !reaped;
}

bool PdProcess::send(const std::string &message)
{
    return controlFd >= 0 && writeAll(controlFd, message + ";\n");
}

// Messages travel in order on one connection, so the echo marks the point where Pd has received
// the earlier ones. Returns the index after the echo, or the current line count if the send or the
// wait fails.
size_t PdProcess::sync(int timeoutMs)
{
    // The rising number keeps an older echo from matching: "sync 1" does not contain "sync 2".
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

// Hands out copies, so the caller needs no lock while the reader goes on appending. A `from` past
// the end gives an empty result.
std::vector<Line> PdProcess::linesFrom(size_t from) const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Line> out;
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

// Tests lines already there before it waits, then each new one once: with `from` 3 and five lines
// it tries 3 and 4 and sleeps until a sixth arrives. The end of output ends the wait early. `pred`
// runs with `mutex` held, so it must not call methods that lock it.
template <class Pred> std::optional<Line> PdProcess::waitLine(Pred pred, int timeoutMs, size_t from)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mutex);
    size_t next = from;
    for (;;) {
        for (; next < lines.size(); ++next)
            if (pred(lines[next]))
                return Line{next, lines[next]};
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
    // The search matches anywhere in a line, so a caller who wants the whole line must anchor with
    // ^ and $.
    return waitLine([&](const std::string &l) { return std::regex_search(l, re); }, timeoutMs,
                    from);
}

// Returns -1 if nothing was spawned or the wrapper is still running at the deadline. Once reaped,
// the stored status is returned again on later calls.
int PdProcess::waitExit(int timeoutMs)
{
    if (wrapperPid < 0)
        return -1;
    if (!reaped) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(wrapperPid, &status, WNOHANG);
            if (r == wrapperPid) {
                reaped = true;
                // A death by signal is reported as shells do: SIGKILL, 9, gives 137.
                exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (r < 0 || msLeft(deadline) == 0)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The join lets the reader take in the output up to end of file, so the console is complete
    // when this returns.
    if (reader.joinable())
        reader.join();
    return exitStatus;
}

// Tries a quit message, then SIGTERM to Pd, then SIGKILL to the group, waiting up to 3, 3 and 5
// seconds. If the process is already reaped, it goes straight to the cleanup and returns the
// stored status.
int PdProcess::stop()
{
    if (wrapperPid < 0)
        return -1;
    if (!reaped) {
        if (send("pd quit") && waitExit(3000) >= 0) {
            // quit was enough
        } else {
            if (pdPid > 0)
                ::kill(pdPid, SIGTERM);
            if (waitExit(3000) < 0) {
                // `timeout` leads its own process group, with Pd in it.
                ::kill(-wrapperPid, SIGKILL);
                ::kill(wrapperPid, SIGKILL);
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
    // Marks the sockets as closed, so that a second stop(), such as the destructor's, does not
    // close a descriptor number reused since.
    controlFd = listenFd = -1;
    return exitStatus;
}

} // namespace e2e
