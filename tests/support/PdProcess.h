// A real Pd (`pd -nogui -nosound ...`, always under `timeout`) for end-to-end tests and
// benchmarks: its console line by line, its PID for the process readers (ProcInfo.h), and a
// control connection to send it messages at run time.
//
// Control: the test listens on a loopback port and Pd's [netsend] in e2e-host.pd connects
// to it; every line the test sends, "receiver message args", is delivered to that receiver
// (e.g. "pd-dyn obj 10 10 kolvar~ 8 1 /dev/pts/3" or "pd dsp 1").
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testsupport
{

// Where the build put things; set by CMake.
std::string externalDir(); // kolvar~.pd_linux and its help and meta patches
std::string patchDir();    // the end-to-end tests' patches (e2e-host.pd, kv-show.pd)
std::string demoDir();     // demo/kolvar-demo.pd
std::string pdProgram();   // the Pd the tests run (a wrapper script for another release's)

struct Line {
    size_t index; // position in the console output, for waiting "after" a point
    std::string text;
};

class PdProcess
{
public:
    struct Options {
        std::string patch;                                            // opened with -open
        std::vector<std::string> paths = {externalDir(), patchDir()}; // each given with -path
        std::vector<std::string> extraArgs;
        // A command that runs Pd's command line in its own process (it must exec Pd), e.g.
        // setpriv and its options to run Pd as another user.
        std::vector<std::string> runAs;
        int timeoutSeconds = 30; // the `timeout` guard around Pd
        bool control = true;     // patch is (or opens) e2e-host.pd: connect for messages
    };

    PdProcess() = default;
    ~PdProcess();
    PdProcess(const PdProcess &) = delete;
    PdProcess &operator=(const PdProcess &) = delete;

    // Starts Pd and, with `control`, waits until its control connection is up.
    bool start(const Options &options);
    // The host patch with an empty [pd dyn] to build scenes in, kolvar~ loaded.
    bool startHost(int timeoutSeconds = 30);

    pid_t pid() const { return pdPid; }
    bool running() const;

    // One message, FUDI without the ';': "receiver selector args...".
    bool send(const std::string &message);
    // Returns once Pd has handled everything sent before; the console index after it.
    size_t sync(int timeoutMs = 5000);

    size_t lineCount() const;
    std::vector<Line> linesFrom(size_t from) const;
    std::string console() const; // everything so far, for failure messages

    std::optional<Line> waitFor(const std::string &substring, int timeoutMs, size_t from = 0);
    std::optional<Line> waitForRegex(const std::regex &re, int timeoutMs, size_t from = 0);
    // Waits for Pd to end by itself; its exit status (-1 if it did not end in time).
    int waitExit(int timeoutMs);

    // Ends Pd: "pd quit" over the control connection, then SIGTERM to its own PID, then
    // SIGKILL. Returns the exit status of the `timeout` wrapper (128 + signal if one ended it).
    // Also done on destruction.
    int stop();

private:
    template <class Pred> std::optional<Line> waitLine(Pred pred, int timeoutMs, size_t from);
    void readLoop(int fd);
    int listenForControl();
    bool spawn(std::vector<std::string> args);
    bool acceptControl(int timeoutMs);

    pid_t wrapperPid = -1; // the `timeout` process
    pid_t pdPid = -1;
    int listenFd = -1;
    int controlFd = -1;
    int exitStatus = -1;
    bool reaped = false;
    unsigned syncCounter = 0;

    std::thread reader;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool readerDone = false;
};

} // namespace testsupport
