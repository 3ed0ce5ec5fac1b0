// kolvar~ in real Pd against the peer a Pd user would otherwise pick: [comport] (Debian's
// pd-comport) feeding a vanilla patch that decodes the same packets into six [sig~]. At each
// rate (0, 720, 100000 and as many readings per second as the pty takes) three Pds run at
// the same time, each with a pty of its own: an idle one (the CPU baseline: the same
// reporting, a [sig~ 0] as its signal), kolvar~'s, and the peer's, both fed alike by this
// program.
//
// How it is observed from outside Pd: each patch reports over loopback UDP (FUDI through
// [netsend -u]) to a socket of this program.
//  - DSP blocks: [bang~] counts blocks; every 10th count is sent ("b <count>"). Blocks per
//    second come from the latest count received before the window's start and before its end.
//  - Latency: channel 0 carries a code that changes once a millisecond (the writer's clock,
//    so codes are unique for 16 s). Each block [snapshot~] reads channel 0's signal and
//    [change] sends a code the first time a block shows it ("v <code> <count>"). The latency
//    of a code is from the call of the write() that first put it into the pty (non-blocking,
//    so the call does not wait for room) to the receipt of its report here; so it includes
//    the wait for the next block and the trip back, tens of microseconds on loopback.
//  - CPU: utime + stime of the Pd process (all its threads) over the window.
//  - Readings decoded: readings the writer got into the pty over the window. A pty holds
//    some 70 KB at most (under 9000 packets), so the writer cannot get far ahead of what Pd
//    reads; and both decode what they read at once (the peer within the same clock tick).
//
// Last, 16 [kolvar-reopen~] waiting for absent ports beside an idle Pd: their CPU, which should
// be within the idle Pd's own noise.
//
// Usage: bench_pd [--quick] [--external-dir <folder of kolvar~.pd_linux>]
#include "BenchSupport.h"
#include "PdProcess.h"
#include "PtyPair.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

namespace
{

using namespace bench;
using testsupport::PdProcess;

constexpr int kCodes = 16383; // count's range: channel 0 reads exactly `code` Hz
constexpr int kChannels = 6;

// ---- Patches ------------------------------------------------------------------------------

// A patch file built object by object; connections by index, as Pd numbers them.
class Patch
{
public:
    int obj(const std::string &text) { return add("#X obj 10 " + y() + " " + text); }
    int msg(const std::string &text) { return add("#X msg 10 " + y() + " " + text); }
    void connect(int from, int outlet, int to, int inlet)
    {
        wires += "#X connect " + std::to_string(from) + " " + std::to_string(outlet) + " " +
                 std::to_string(to) + " " + std::to_string(inlet) + ";\n";
    }
    std::string text() const { return "#N canvas 0 0 600 800 10;\n" + objects + wires; }

private:
    int add(const std::string &line)
    {
        objects += line + ";\n";
        return count++;
    }
    std::string y() const { return std::to_string(10 + 20 * count); }

    std::string objects, wires;
    int count = 0;
};

// The reporting half, shared by every patch: block counts and channel 0's changes, out to
// 127.0.0.1:port; and DSP switched on at load.
void addReport(Patch &p, int source, int outlet, int port)
{
    const int tick = p.obj("bang~");
    const int order = p.obj("t b b");
    p.connect(tick, 0, order, 0);
    const int counter = p.obj("f");
    const int next = p.obj("+ 1");
    p.connect(order, 1, counter, 0);
    p.connect(counter, 0, next, 0);
    p.connect(next, 0, counter, 1);
    const int split = p.obj("t f f");
    p.connect(counter, 0, split, 0);
    const int pair = p.obj("pack f f");
    const int held = p.obj("f");
    p.connect(split, 1, pair, 1);
    p.connect(split, 1, held, 1);
    const int every = p.obj("mod 10");
    const int zero = p.obj("sel 0");
    p.connect(split, 0, every, 0);
    p.connect(every, 0, zero, 0);
    p.connect(zero, 0, held, 0);
    const int blocks = p.msg("send b \\$1");
    p.connect(held, 0, blocks, 0);

    const int snap = p.obj("snapshot~");
    p.connect(source, outlet, snap, 0);
    p.connect(order, 0, snap, 0);
    const int changed = p.obj("change");
    p.connect(snap, 0, changed, 0);
    p.connect(changed, 0, pair, 0);
    const int value = p.msg("send v \\$1 \\$2");
    p.connect(pair, 0, value, 0);

    const int net = p.obj("netsend -u");
    p.connect(blocks, 0, net, 0);
    p.connect(value, 0, net, 0);
    const int load = p.obj("loadbang");
    const int start = p.obj("t b b");
    const int connectTo = p.msg("connect 127.0.0.1 " + std::to_string(port));
    const int dsp = p.msg("\\; pd dsp 1");
    p.connect(load, 0, start, 0);
    p.connect(start, 1, connectTo, 0);
    p.connect(connectTo, 0, net, 0);
    p.connect(start, 0, dsp, 0);
}

std::string idlePatch(int port)
{
    Patch p;
    addReport(p, p.obj("sig~ 0"), 0, port);
    return p.text();
}

// Sixteen [kolvar-reopen~] waiting for ports that never appear, beside the idle reporting.
std::string waitingPatch(const std::string &, int port)
{
    Patch p;
    for (int k = 0; k < 16; ++k)
        p.obj("kolvar-reopen~ 8 1 /nonexistent/kolvar-bench-port-" + std::to_string(k));
    addReport(p, p.obj("sig~ 0"), 0, port);
    return p.text();
}

std::string kolvarPatch(const std::string &device, int port)
{
    Patch p;
    addReport(p, p.obj("kolvar~ 8 1 " + device), 0, port);
    return p.text();
}

// What a Pd user would build with [comport]: collect bytes up to the 0x80 terminator, take
// packets of seven, join the 7-bit groups with [expr] and route the frequency to its
// channel's [sig~].
std::string comportPatchPolling(const std::string &device, int port, int pollMs)
{
    Patch p;
    const int port_ = p.obj("comport " + device + " 57600");
    if (pollMs > 0) {
        // [comport] looks at the port once per interval (default 10 ms).
        const int load = p.obj("loadbang");
        const int interval = p.msg("pollintervall " + std::to_string(pollMs));
        p.connect(load, 0, interval, 0);
        p.connect(interval, 0, port_, 0);
    }
    const int end = p.obj("route 128");
    p.connect(port_, 0, end, 0);
    const int onEnd = p.obj("t b b");
    p.connect(end, 0, onEnd, 0);
    const int bytes = p.obj("list store");
    const int append = p.msg("append \\$1");
    const int clear = p.msg("delete 0 -1");
    p.connect(end, 1, append, 0);
    p.connect(append, 0, bytes, 0);
    p.connect(onEnd, 1, bytes, 0);
    p.connect(onEnd, 0, clear, 0);
    p.connect(clear, 0, bytes, 0);
    const int seven = p.obj("list split 7");
    p.connect(bytes, 0, seven, 0);
    const int decode = p.obj("expr \\$f1 \\; 1.6e+07 * (\\$f2 + \\$f3 * 128) / (\\$f4 + \\$f5 * "
                             "128 + \\$f6 * 16384 + \\$f7 * 16384 * 128)");
    p.connect(seven, 0, decode, 0);
    const int pair = p.obj("pack f f");
    p.connect(decode, 1, pair, 1);
    p.connect(decode, 0, pair, 0);
    const int channel = p.obj("route 0 1 2 3 4 5");
    p.connect(pair, 0, channel, 0);
    int first = -1;
    for (int k = 0; k < kChannels; ++k) {
        const int sig = p.obj("sig~");
        p.connect(channel, k, sig, 0);
        if (k == 0)
            first = sig;
    }
    addReport(p, first, 0, port);
    return p.text();
}

std::string comportPatch(const std::string &device, int port)
{
    return comportPatchPolling(device, port, 0);
}

// The peer tuned to the same latency goal: polling every millisecond.
std::string comportPatch1ms(const std::string &device, int port)
{
    return comportPatchPolling(device, port, 1);
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// ---- Reports from Pd ------------------------------------------------------------------------

struct Report {
    Clock::time_point at;
    char kind; // 'b' block count, 'v' channel 0 changed
    double value;
    double blocks;
};

// A datagram socket no child process inherits (macOS has no SOCK_CLOEXEC).
int datagramSocket()
{
#ifdef SOCK_CLOEXEC
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#else
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd >= 0)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#endif
}

// The loopback socket the patches send to; collects every report with its time of receipt.
class Receiver
{
public:
    Receiver()
    {
        fd = datagramSocket();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            std::perror("bench_pd: loopback socket");
            std::exit(1);
        }
        portNumber = ntohs(a.sin_port);
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread = std::thread([this] { run(); });
    }
    ~Receiver()
    {
        stopFlag.store(true);
        thread.join();
        ::close(fd);
    }
    int port() const { return portNumber; }
    std::vector<Report> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Report> out;
        out.swap(reports);
        return out;
    }
    bool any()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return !reports.empty();
    }

private:
    void run()
    {
        char buf[256];
        while (!stopFlag.load()) {
            const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
            if (n <= 0)
                continue;
            const auto at = Clock::now();
            buf[n] = '\0';
            Report r{at, 0, 0, 0};
            if (std::sscanf(buf, "v %lf %lf", &r.value, &r.blocks) == 2)
                r.kind = 'v';
            else if (std::sscanf(buf, "b %lf", &r.blocks) == 1)
                r.kind = 'b';
            else
                continue;
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(r);
        }
    }

    int fd = -1;
    int portNumber = 0;
    std::atomic<bool> stopFlag{false};
    std::mutex mutex;
    std::vector<Report> reports;
    std::thread thread;
};

// ---- Pd -------------------------------------------------------------------------------------

// Pd under `timeout` with `patch`, the external's folder on its path, no control connection.
std::unique_ptr<PdProcess> startPd(const std::string &externalDir, const std::string &patch,
                                   int limitSeconds, std::vector<std::string> extra = {})
{
    PdProcess::Options o;
    o.patch = patch;
    o.paths = {externalDir};
    o.extraArgs = std::move(extra);
    o.timeoutSeconds = limitSeconds;
    o.control = false;
    auto pd = std::make_unique<PdProcess>();
    pd->start(o);
    return pd;
}

// ---- One measurement ------------------------------------------------------------------------

struct Figures {
    double cpu = 0;     // s/s
    double decoded = 0; // readings/s
    double blocks = 0;  // blocks/s
    std::vector<double> latencyMs;
    int unmatched = 0; // reports of codes never written: a decoding fault
};

// The stream the device sends: channels in turn, channel 0 carrying the millisecond code,
// the others constant frequencies. Remembers when each code was first in the pty.
class CodedStream
{
public:
    void encode(std::uint64_t first, size_t n, std::string &out)
    {
        if (first == 0)
            start = Clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        batchCode = static_cast<int>(ms.count() % kCodes) + 1;
        codeEnd = 0;
        for (std::uint64_t s = first; s < first + n; ++s) {
            const int channel = static_cast<int>(s % kChannels);
            const int hz = channel == 0 ? batchCode : 1000 + 100 * channel;
            out += devsim::packetBytes({channel, hz, static_cast<int>(wire::kClockHz)});
            if (channel == 0 && codeEnd == 0)
                codeEnd = out.size();
        }
    }
    // A write may take only part of a batch when the pty is full: the code is in once its
    // first packet is.
    void written(size_t batchBytesIn, Clock::time_point at)
    {
        if (codeEnd != 0 && batchBytesIn >= codeEnd && batchCode != lastCode) {
            firstWritten[static_cast<size_t>(batchCode)] = at;
            lastCode = batchCode;
        }
    }
    // Only once the writer has stopped.
    const Clock::time_point *when(int code) const
    {
        if (code < 1 || code > kCodes ||
            firstWritten[static_cast<size_t>(code)] == Clock::time_point{})
            return nullptr;
        return &firstWritten[static_cast<size_t>(code)];
    }

private:
    Clock::time_point start;
    std::vector<Clock::time_point> firstWritten = std::vector<Clock::time_point>(kCodes + 1);
    int batchCode = 0, lastCode = 0;
    size_t codeEnd = 0; // bytes of the batch up to the end of its first channel 0 packet; 0: none
};

using PatchMaker = std::string (*)(const std::string &device, int port);

struct Setup {
    std::string externalDir;
    std::string dir; // scratch: patches and logs
    double warmup, window;
    int parts = 1; // the window cut into parts, for a CPU ratio per part beside the whole
    std::vector<std::string> pdArgs; // for every Pd of a measurement (e.g. -sleepgrain 1)
    PatchMaker peerPatch = nullptr;  // the peer's patch; null: comportPatch
};

// The latest block count reported up to `t`, or -1.
double blocksBefore(const std::vector<Report> &reports, Clock::time_point t)
{
    double blocks = -1;
    for (const Report &r : reports)
        if (r.at <= t)
            blocks = r.blocks;
    return blocks;
}

// One Pd with one patch on a pty of its own, the writer that feeds the pty, and the
// socket its reports come to.
class Session
{
public:
    Session(const Setup &s, std::string sessionName, PatchMaker makePatch)
        : name(std::move(sessionName))
    {
        const std::string patch = s.dir + "/" + name + ".pd";
        writeFile(patch, makePatch(pty.path(), rx.port()));
        pd = startPd(s.externalDir, patch, static_cast<int>(s.warmup + s.window) + 30, s.pdArgs);
    }

    // Once the first block count has come: the patch is loaded and DSP runs. If Pd does not
    // get there, or says it could not make an object, its console goes to stderr.
    bool ready()
    {
        for (int i = 0; i < 1000 && !rx.any(); ++i)
            sleepFor(0.01);
        const std::string console = pd->console();
        if (pty.ok() && pd->pid() > 0 && rx.any() &&
            console.find("couldn't create") == std::string::npos &&
            console.find("rror") == std::string::npos)
            return true;
        std::fprintf(stderr, "bench_pd: %s did not start; Pd said:\n%s\n", name.c_str(),
                     console.c_str());
        return false;
    }

    void startWriting(double rate)
    {
        PacedWriter::Config c;
        c.rate = rate;
        writer.reset(new PacedWriter(
            pty.masterFd(), c,
            [this](std::uint64_t first, size_t n, std::string &out) {
                stream.encode(first, n, out);
            },
            [this](size_t bytesIn, Clock::time_point at) { stream.written(bytesIn, at); }));
    }
    void openWindow()
    {
        t0 = Clock::now();
        cpu0 = liveThreadsCpuSeconds(pd->pid());
        written0 = writer ? writer->written() : 0;
        marks.assign(1, {t0, cpu0});
    }
    // The end of one part of the window: the CPU rate since the last mark is that part's.
    void markPart()
    {
        const Clock::time_point now = Clock::now();
        const double cpu = liveThreadsCpuSeconds(pd->pid());
        partCpu.push_back((cpu - marks.back().second) / secondsBetween(marks.back().first, now));
        marks.emplace_back(now, cpu);
    }
    std::vector<double> partCpu; // CPU s/s in each part of the window, in order
    void closeWindow()
    {
        t1 = Clock::now();
        cpu1 = liveThreadsCpuSeconds(pd->pid());
        written1 = writer ? writer->written() : 0;
    }

    // After the window's last reports have had time to arrive.
    Figures finish()
    {
        writer.reset();
        const std::vector<Report> reports = rx.take();
        Figures f;
        const double seconds = secondsBetween(t0, t1);
        f.cpu = (cpu1 - cpu0) / seconds;
        f.decoded = static_cast<double>(written1 - written0) / seconds;
        const double b0 = blocksBefore(reports, t0), b1 = blocksBefore(reports, t1);
        f.blocks = b0 >= 0 && b1 >= 0 ? (b1 - b0) / seconds : 0;
        for (const Report &r : reports) {
            if (r.kind != 'v' || r.at < t0 || r.at > t1)
                continue;
            const double code = std::round(r.value);
            const Clock::time_point *w =
                std::fabs(r.value - code) < 0.01 ? stream.when(static_cast<int>(code)) : nullptr;
            if (!w || *w > r.at)
                ++f.unmatched;
            else
                f.latencyMs.push_back(secondsBetween(*w, r.at) * 1e3);
        }
        return f;
    }

    const std::string name;

private:
    // Destroyed bottom up: the writer stops before Pd, and both before the pty closes.
    PtyPair pty;
    Receiver rx;
    CodedStream stream;
    std::unique_ptr<PdProcess> pd;
    std::unique_ptr<PacedWriter> writer;
    Clock::time_point t0, t1;
    double cpu0 = 0, cpu1 = 0;
    std::uint64_t written0 = 0, written1 = 0;
    std::vector<std::pair<Clock::time_point, double>> marks;
};

// `fed`: the session's pty had a writer; `rate`: its readings per second.
void print(const std::string &prefix, const Figures &f, bool fed, double rate)
{
    figure(prefix + "_cpu", f.cpu, "s/s");
    if (fed)
        figure(prefix + "_decoded", f.decoded, "readings/s");
    figure(prefix + "_blocks", f.blocks, "blocks/s");
    if (fed && rate > 0) {
        figure(prefix + "_latency_median", median(f.latencyMs), "ms");
        figure(prefix + "_latency_p99", percentile(f.latencyMs, 99), "ms");
        figure(prefix + "_latency_samples", static_cast<double>(f.latencyMs.size()), "changes");
    }
    if (f.unmatched)
        std::fprintf(stderr, "bench_pd: %s: %d reports of values never sent\n", prefix.c_str(),
                     f.unmatched);
}

// Whether Pd can make a [comport] (Debian's pd-comport, which scripts/deps.sh installs).
bool comportLoads(const Setup &s)
{
    PtyPair pty;
    const std::string patch = s.dir + "/probe.pd";
    Patch p;
    p.obj("comport " + pty.path() + " 57600");
    writeFile(patch, p.text());
    auto pd = startPd(s.externalDir, patch, 10, {"-send", "pd quit"});
    if (pd->waitExit(10000) == 0 && pd->console().find("couldn't create") == std::string::npos)
        return true;
    std::fprintf(stderr, "bench_pd: [comport] is not available (Debian package pd-comport, "
                         "scripts/deps.sh test): the peer is skipped\n");
    return false;
}

// The figures that compare kolvar~ with the peer at one rate, from the three sessions' own.
void printComparison(const char *rateName, double rate, const std::vector<Figures> &f,
                     const std::vector<std::unique_ptr<Session>> &sessions)
{
    const Figures &idle = f[0], &ours = f[1], &peer = f[2];
    const std::string name = rateName;
    // The goals: kolvar~'s CPU above the idle Pd at most 0.5 of the peer's at 720/s and
    // 0.2 at 100000/s; at full speed all blocks and at least the peer's readings; signal
    // latency below the peer's.
    if (rate > 0 && std::isfinite(rate))
        figure("cpu_above_idle_ratio_" + name, (ours.cpu - idle.cpu) / (peer.cpu - idle.cpu),
               "ratio");
    // A Pd's own CPU wanders by a few tenths of a percent of a core from one second to the
    // next, as much as the figures above idle at the line rate: the spread over the parts
    // shows how far one window's ratio can be trusted.
    const std::vector<double> &idleParts = sessions[0]->partCpu, &ourParts = sessions[1]->partCpu,
                              &peerParts = sessions[2]->partCpu;
    if (idleParts.size() > 1) {
        std::vector<double> ratios;
        for (size_t i = 0; i < idleParts.size(); ++i)
            ratios.push_back((ourParts[i] - idleParts[i]) / (peerParts[i] - idleParts[i]));
        figure("cpu_above_idle_ratio_" + name + "_parts_median", median(ratios), "ratio");
        figure("cpu_above_idle_ratio_" + name + "_parts_min", percentile(ratios, 0), "ratio");
        figure("cpu_above_idle_ratio_" + name + "_parts_max", percentile(ratios, 100), "ratio");
        figure("cpu_above_idle_parts", static_cast<double>(ratios.size()), "parts");
    }
    if (!std::isfinite(rate))
        figure("decoded_ratio_" + name, ours.decoded / peer.decoded, "ratio");
    // Only where both saw enough changes for a 99th percentile to mean something.
    if (ours.latencyMs.size() >= 100 && peer.latencyMs.size() >= 100) {
        figure("latency_median_ratio_" + name, median(ours.latencyMs) / median(peer.latencyMs),
               "ratio");
        figure("latency_p99_ratio_" + name,
               percentile(ours.latencyMs, 99) / percentile(peer.latencyMs, 99), "ratio");
    }
}

// The warm-up, then the window (in its parts) over every session at once.
void runWindow(const Setup &s, std::vector<std::unique_ptr<Session>> &sessions)
{
    sleepFor(s.warmup);
    for (auto &session : sessions)
        session->openWindow();
    for (int part = 0; part < s.parts; ++part) {
        sleepFor(s.window / s.parts);
        for (auto &session : sessions)
            session->markPart();
    }
    for (auto &session : sessions)
        session->closeWindow();
    sleepFor(0.1); // the reports of the window's last blocks are on their way
}

// One rate: the idle Pd, kolvar~ and the peer run at the same time, so that whatever else
// the machine does falls on all three alike. The idle Pd's pty stays silent. False if a Pd
// did not start.
bool measure(const Setup &s, const char *rateName, double rate, bool withPeer)
{
    std::vector<std::unique_ptr<Session>> sessions;
    sessions.emplace_back(
        new Session(s, std::string("idle_") + rateName,
                    [](const std::string &, int port) { return idlePatch(port); }));
    sessions.emplace_back(new Session(s, std::string("kolvar_") + rateName, kolvarPatch));
    if (withPeer)
        sessions.emplace_back(new Session(s, std::string("comport_") + rateName,
                                          s.peerPatch ? s.peerPatch : comportPatch));
    bool ready = true;
    for (auto &session : sessions)
        ready = session->ready() && ready;
    if (!ready)
        return false;
    for (size_t i = 1; i < sessions.size(); ++i)
        sessions[i]->startWriting(rate);
    runWindow(s, sessions);
    std::vector<Figures> f;
    for (auto &session : sessions) {
        f.push_back(session->finish());
        print(session->name, f.back(), f.size() > 1, rate);
    }
    if (withPeer)
        printComparison(rateName, rate, f, sessions);
    return true;
}

// What 16 [kolvar-reopen~] cost while their ports are absent: each looks at its path four
// times a second on Pd's clock. The idle Pd beside it runs the same reporting.
bool measureWaiting(const Setup &s)
{
    std::vector<std::unique_ptr<Session>> sessions;
    sessions.emplace_back(new Session(
        s, "idle_waiting", [](const std::string &, int port) { return idlePatch(port); }));
    sessions.emplace_back(new Session(s, "reopen16_waiting", waitingPatch));
    bool ready = true;
    for (auto &session : sessions)
        ready = session->ready() && ready;
    if (!ready)
        return false;
    runWindow(s, sessions);
    const Figures idle = sessions[0]->finish(), waiting = sessions[1]->finish();
    print(sessions[0]->name, idle, false, 0);
    print(sessions[1]->name, waiting, false, 0);
    figure("reopen16_waiting_cpu_above_idle", waiting.cpu - idle.cpu, "s/s");
    // How much an idle Pd's own CPU wanders between the parts: the noise to judge it by.
    const std::vector<double> &idleParts = sessions[0]->partCpu;
    if (idleParts.size() > 1)
        figure("idle_waiting_cpu_parts_spread",
               percentile(idleParts, 100) - percentile(idleParts, 0), "s/s");
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const bool quick = quickMode(argc, argv);
    Setup s;
    s.externalDir = option(argc, argv, "--external-dir", testsupport::externalDir());
    if (s.externalDir.empty()) {
        std::fprintf(stderr, "usage: bench_pd [--quick] --external-dir <folder of "
                             "kolvar~.pd_linux>\n");
        return 2;
    }
    s.warmup = quick ? 0.3 : 1.0;
    s.window = quick ? 1.5 : 10.0;
    char dirTemplate[] = "/tmp/bench_pd.XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::perror("bench_pd: mkdtemp");
        return 1;
    }
    s.dir = dirTemplate;
    const bool withPeer = comportLoads(s);

    const struct {
        const char *name;
        double rate;
    } rates[] = {{"0", 0},
                 {"720", 720},
                 {"100000", 100000},
                 {"max", std::numeric_limits<double>::infinity()}};
    bool ok = true;
    for (const auto &r : rates)
        ok = measure(s, r.name, r.rate, withPeer) && ok;
    // At the line rate once more, everything tuned for latency: Pd's scheduler sleeping at
    // most 1 ms (-sleepgrain 1) and the peer polling its port every millisecond.
    // Its window is longer and cut into parts, because this comparison is the closest one;
    // warm-up and window stay within the 16.4 s before the latency codes repeat.
    Setup tuned = s;
    tuned.pdArgs = {"-sleepgrain", "1"};
    tuned.peerPatch = comportPatch1ms;
    tuned.window = quick ? s.window : 14.0;
    tuned.parts = quick ? 1 : 7;
    ok = measure(tuned, "720_sleepgrain1", 720, withPeer) && ok;
    Setup waiting = s;
    waiting.parts = quick ? 1 : 5;
    ok = measureWaiting(waiting) && ok;
    std::filesystem::remove_all(s.dir);
    return ok ? 0 : 1;
}
