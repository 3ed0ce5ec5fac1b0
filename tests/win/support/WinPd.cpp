/*
 * Runs Pd as a child process, collects its console output and steers it through a loopback
 * connection. start opens the listening socket first, because its port goes on Pd's command line,
 * then launches Pd, starts the reader thread and accepts the connection. The reader thread fills
 * lines and partial under mutex and signals changed, on which the waiting calls sleep. stop and
 * kill end the process, join the reader and close the handles; the destructor calls stop.
 */
#include "WinPd.h"

#include "Wait.h"
#include "WinsockStart.h"

// (winsock2.h brings in windows.h, which must not come before it)
#include <winsock2.h>
#include <ws2tcpip.h>

namespace
{

// A command line argument as Windows' C runtime splits them again.
std::string quoted(const std::string &arg)
{
    // An empty argument needs quotes too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string q = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote, where they must be doubled, with one
        // more to escape the quote itself: one backslash and a quote become three backslashes and
        // a quote. Before other characters they stay as they are.
        q.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    // Trailing backslashes come to stand before the closing quote, so they are doubled; a folder
    // path ending in one would otherwise escape that quote and swallow the next argument.
    q.append(2 * backslashes, '\\');
    return q + "\"";
}

} // namespace

WinPd::~WinPd()
{
    stop(3000);
}

bool WinPd::start(const Options &o)
{
    std::vector<std::string> args = {o.pdDir + "\\pd.com", "-nogui", "-nosound", "-nomidi",
                                     "-noprefs",           "-stderr"};
    for (const std::string &p : o.paths) {
        args.push_back("-path");
        args.push_back(p);
    }
    args.insert(args.end(), o.extraArgs.begin(), o.extraArgs.end());
    if (o.control && !listenForControl(args))
        return false;
    args.push_back("-open");
    args.push_back(o.patch);
    if (!launch(o.pdDir, args))
        return false;
    // Must run before the wait for the connection: a pipe that nobody reads fills up, and Pd would
    // stall in a write before it connects.
    reader = std::thread(&WinPd::readLoop, this);
    endAtTimeLimit(o.timeoutMs);
    return !o.control || acceptControl();
}

// A loopback port for the patch's [netsend], named to Pd in a -send message.
bool WinPd::listenForControl(std::vector<std::string> &args)
{
    if (!startWinsock())
        return false;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    // sin_port is still 0, so bind picks a free port and getsockname tells which. Listening starts
    // before Pd does, so an early connection waits in the queue until acceptControl takes it.
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        listen(s, 1) != 0 || getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (s != INVALID_SOCKET)
            closesocket(s);
        return false;
    }
    listener = s;
    args.push_back("-send");
    args.push_back("e2e-connect " + std::to_string(ntohs(addr.sin_port)));
    return true;
}

// Pd in its own folder, stdin from NUL, stdout and stderr into one pipe that `output` reads.
bool WinPd::launch(const std::string &pdDir, const std::vector<std::string> &args)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return false;
    // Keeps the read end out of Pd; only the write end and NUL are meant to be inherited.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    std::string line;
    for (const std::string &a : args)
        line += (line.empty() ? "" : " ") + quoted(a);
    PROCESS_INFORMATION pi{};
    // The command line is passed as &line[0] because the parameter is a pointer to non-const
    // characters.
    const BOOL made = CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                     pdDir.c_str(), &si, &pi);
    // Pd has its own copy by now. While this one stayed open, the pipe would not end with Pd, and
    // readLoop would wait for ever.
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (!made) {
        CloseHandle(readEnd);
        return false;
    }
    CloseHandle(pi.hThread);
    process = pi.hProcess;
    output = readEnd;
    return true;
}

// Pd is ended at the time limit, whatever it is doing.
void WinPd::endAtTimeLimit(int timeoutMs)
{
    std::thread([p = static_cast<HANDLE>(process), ms = timeoutMs] {
        // The thread is detached and waits on a handle of its own, since closeAll closes process.
        // If Pd ends first, the wait returns early and nothing is terminated.
        HANDLE dup = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), p, GetCurrentProcess(), &dup, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return;
        if (WaitForSingleObject(dup, static_cast<DWORD>(ms)) == WAIT_TIMEOUT)
            TerminateProcess(dup, 124);
        CloseHandle(dup);
    }).detach();
}

bool WinPd::acceptControl()
{
    WSAPOLLFD p{static_cast<SOCKET>(listener), POLLRDNORM, 0};
    if (WSAPoll(&p, 1, 20000) <= 0)
        return false;
    const SOCKET c = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (c == INVALID_SOCKET)
        return false;
    control = c;
    return true;
}

void WinPd::readLoop()
{
    char buf[4096];
    DWORD n = 0;
    // ReadFile waits without the lock, so other threads can look at the lines meanwhile. It fails
    // once the last write end is closed, which ends the loop.
    while (ReadFile(static_cast<HANDLE>(output), buf, sizeof buf, &n, nullptr) && n > 0) {
        std::lock_guard<std::mutex> lock(mutex);
        partial.append(buf, n);
        size_t nl;
        // One read may hold several lines or a piece of one: "ab\r\ncd" stores "ab" and leaves
        // "cd" in partial for the next read.
        while ((nl = partial.find('\n')) != std::string::npos) {
            std::string l = partial.substr(0, nl);
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            lines.push_back(l);
            partial.erase(0, nl + 1);
        }
        changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!partial.empty())
        lines.push_back(partial);
    partial.clear();
    // Lets waiters give up at once, as no more output can come.
    readerDone = true;
    changed.notify_all();
}

bool WinPd::send(const std::string &message)
{
    if (control == ~0ull)
        return false;
    // Pd ends a message at the semicolon, so callers pass the text without it.
    const std::string line = message + ";\n";
    return ::send(static_cast<SOCKET>(control), line.data(), static_cast<int>(line.size()), 0) ==
           static_cast<int>(line.size());
}

size_t WinPd::sync(int timeoutMs)
{
    // The counter makes each token new, so the echo of an earlier sync is not taken for this one.
    const std::string token = "sync " + std::to_string(++syncCounter);
    const size_t before = lineCount();
    if (!send("e2e-echo " + token) || !waitFor("e2e: " + token, timeoutMs, before))
        return lineCount();
    // The index after the sync line, which may still wait for its ending.
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = before; i < lines.size(); ++i)
        if (lines[i].find("e2e: " + token) != std::string::npos)
            return i + 1;
    // The echo was seen in partial only. With 7 finished lines it will become lines[7], so what
    // follows it starts at 8.
    return lines.size() + 1;
}

bool WinPd::waitFor(const std::string &text, int timeoutMs, size_t from)
{
    return waitForLine([&](const std::string &l) { return l.find(text) != std::string::npos; },
                       timeoutMs, from);
}

bool WinPd::waitForLine(const std::function<bool(const std::string &)> &match, int timeoutMs,
                        size_t from)
{
    // match runs with the mutex held, so it must not call members that lock it, such as lineCount
    // or console.
    std::unique_lock<std::mutex> lock(mutex);
    const auto found = [&] {
        for (size_t i = from; i < lines.size(); ++i)
            if (match(lines[i]))
                return true;
        // The unfinished line is tried whatever from is, so a prompt without a line end is found
        // too.
        return !partial.empty() && match(partial);
    };
    // The wait also ends when the reader is done, which says nothing about a match, hence the
    // second found().
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return found() || readerDone;
    }) && found();
}

int WinPd::waitExit(int timeoutMs)
{
    if (!process)
        return -1;
    if (!ended) {
        if (WaitForSingleObject(static_cast<HANDLE>(process), static_cast<DWORD>(timeoutMs)) !=
            WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(static_cast<HANDLE>(process), &code);
        exitCode = static_cast<int>(code);
        ended = true;
    }
    // Joined after the exit so that the last output is in lines before the caller looks at it.
    if (reader.joinable())
        reader.join();
    return exitCode;
}

int WinPd::stop(int graceMs)
{
    if (!process)
        return exitCode;
    // Without a control connection send fails and Pd is terminated at once. The result is then -1,
    // as it is for an exit code that is negative as an int: 0xC0000005 becomes -1073741819. A Pd
    // that waitExit already saw end keeps its code.
    if (!ended && !(send("pd quit") && waitExit(graceMs) >= 0)) {
        TerminateProcess(static_cast<HANDLE>(process), 137);
        waitExit(10000);
        exitCode = -1;
    }
    closeAll();
    return exitCode;
}

void WinPd::kill()
{
    if (!process)
        return;
    if (!ended)
        TerminateProcess(static_cast<HANDLE>(process), 137);
    // Unlike stop, this leaves the code that waitExit reads in exitCode.
    wasKilled = true;
    waitExit(10000);
    closeAll();
}

void WinPd::closeAll()
{
    // The reader still uses output, so it must be finished before that handle is closed.
    if (reader.joinable())
        reader.join();
    if (control != ~0ull)
        closesocket(static_cast<SOCKET>(control));
    if (listener != ~0ull)
        closesocket(static_cast<SOCKET>(listener));
    // Back to the "none" values, so a further call closes nothing twice and send returns false.
    control = listener = ~0ull;
    if (output)
        CloseHandle(static_cast<HANDLE>(output));
    if (process)
        CloseHandle(static_cast<HANDLE>(process));
    output = process = nullptr;
}

std::vector<std::string> WinPd::linesFrom(size_t from) const
{
    std::lock_guard<std::mutex> lock(mutex);
    // The check is needed because sync may return an index one past the end, from which no
    // iterator may be formed.
    return from < lines.size() ? std::vector<std::string>(lines.begin() + long(from), lines.end())
                               : std::vector<std::string>();
}

size_t WinPd::lineCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lines.size();
}

std::string WinPd::console() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const std::string &l : lines)
        all += "  | " + l + "\n";
    if (!partial.empty())
        all += "  | " + partial + " (no line end yet)\n";
    return all;
}
