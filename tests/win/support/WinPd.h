// A real Pd for Windows (pd.com -nogui -nosound -stderr) for the Windows tests, under Wine or
// on Windows: its console line by line, and a control connection to send it messages at run
// time, as tests/support/PdProcess.h does for the Linux tests (the same host patch,
// tests/e2e/patches/e2e-host.pd, whose [netsend] connects to the test's loopback port).
//
// Pd for Windows ends each line with CRLF (taken off here), and on a pipe its stderr is
// buffered so that a [print]'s line ending comes only with the next output: a line still
// waiting for its ending counts as a line for the waits, not yet for linesFrom().
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class WinPd
{
public:
    struct Options {
        std::string pdDir;              // the folder of pd.com and pd.dll (Windows form)
        std::vector<std::string> paths; // each given with -path (Windows form, absolute)
        std::string patch;              // opened with -open (Windows form, absolute)
        std::vector<std::string> extraArgs;
        bool control = true;    // patch is e2e-host.pd: connect for messages
        int timeoutMs = 120000; // Pd is ended after this, whatever it does
    };

    WinPd() = default;
    ~WinPd();
    WinPd(const WinPd &) = delete;
    WinPd &operator=(const WinPd &) = delete;

    // Starts Pd and, with `control`, waits until its control connection is up.
    bool start(const Options &options);
    // One message, FUDI without the ';': "receiver selector args...".
    bool send(const std::string &message);
    // Returns once Pd has handled everything sent before: the index of the next line.
    size_t sync(int timeoutMs = 10000);
    // Waits for a line (or the line still waiting for its ending) that contains `text`.
    bool waitFor(const std::string &text, int timeoutMs, size_t from = 0);
    // The same for a line that `match` accepts.
    bool waitForLine(const std::function<bool(const std::string &)> &match, int timeoutMs,
                     size_t from = 0);
    // Waits for Pd to end by itself; its exit code, or -1 if it did not end in time.
    int waitExit(int timeoutMs);
    // "pd quit", then, if Pd has not ended within `graceMs`, TerminateProcess. Its exit
    // code; -1 if it had to be ended.
    int stop(int graceMs = 10000);
    // TerminateProcess at once: for a Pd that Wine would keep waiting for a read.
    void kill();
    bool killed() const { return wasKilled; }

    std::vector<std::string> linesFrom(size_t from) const; // complete lines only
    size_t lineCount() const;
    std::string console() const; // everything so far, for failure messages

private:
    // The steps of start().
    bool listenForControl(std::vector<std::string> &args);
    bool launch(const std::string &pdDir, const std::vector<std::string> &args);
    void endAtTimeLimit(int timeoutMs);
    bool acceptControl();
    void readLoop();
    void closeAll();

    void *process = nullptr;                              // HANDLE
    void *output = nullptr;                               // the pipe's read end
    unsigned long long listener = ~0ull, control = ~0ull; // SOCKETs
    int exitCode = -1;
    bool ended = false;
    bool wasKilled = false;
    unsigned syncCounter = 0;

    std::thread reader;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::string partial;
    bool readerDone = false;
};
