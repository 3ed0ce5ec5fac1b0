// kolvar-sim: pretends to be the six-channel sensor on a new pseudo-terminal (or a real
// serial port), so kolvar~ can be tried and tested without the device.
#include "DeviceSimulator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>

namespace
{

// A printf format: the last channel number, and one past it.
const char kUsage[] =
    "usage: kolvar-sim [options]\n"
    "Pretends to be the kolvar~ sensor: makes a pseudo-terminal, prints its path as\n"
    "\"port: PATH\" and, once a client has sent the settings message, sends readings.\n"
    "\n"
    "  --text               text lines \"channel count ticks\" instead of 8-byte packets\n"
    "  --freq F0,F1,...     frequency in Hz of channels 0..%d (fewer: the rest keep their\n"
    "                       defaults 110,220,330,440,550,660)\n"
    "  --move               each channel drifts smoothly around its frequency, by up to\n"
    "                       10%%, at its own pace, as a sensor does when touched\n"
    "  --seed N             the drift's seed (default 1): the same seed, the same drift\n"
    "  --rate N             readings per second over all channels (default 720;\n"
    "                       0 = as fast as the port takes them)\n"
    "  --no-wait            send from the start, without waiting for the settings\n"
    "  --silent-after N     after N readings send nothing more, keep the line open\n"
    "  --hang-up-after N    after N readings close the device end (the port hangs up)\n"
    "  --garbage-after N    after N readings send only undecodable bytes\n"
    "  --bad-channel C      send every reading with channel number C (e.g. %d)\n"
    "  --limit N            send N readings in all, then keep the line open\n"
    "  --link PATH          also make a symbolic link PATH to the port\n"
    "  --port PATH          use this real serial port instead of a pseudo-terminal\n"
    "  --duration SECONDS   exit after this long (default: until Ctrl-C or SIGTERM)\n"
    "  --quiet              print only the port line\n"
    "  --help               this text\n";

// Written by the signal handler and read by the loop in waitForTheEnd. This type is one a handler
// may set at any moment, and volatile makes the loop read it afresh each time.
volatile std::sig_atomic_t gotSignal = 0;

extern "C" void onSignal(int)
{
    gotSignal = 1;
}

// Accepts a string only if strtod uses all of it: "12x" stops at the x and is refused. strtod also
// reads "inf" and "nan", hence the isfinite test. On failure `out` keeps its value.
bool parseDouble(const std::string &s, double &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an older ERANGE
    // would otherwise refuse a good number.
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

// As parseDouble, for whole numbers in base 10, so "010" is ten and not octal. The sign is left to
// the caller to judge.
bool parseLong(const std::string &s, long &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE)
        return false;
    out = v;
    return true;
}

struct Cli {
    devsim::SimOptions sim;
    std::string link;
    std::string port;
    // Negative means no limit: waitForTheEnd counts time only for a positive duration, and
    // --duration itself accepts neither zero nor less.
    double duration = -1;
    bool quiet = false;
    bool help = false;
};

// One option of the command line: its name and, as `--opt=value` or the next argument, its
// value. Each method returns an empty string on success, else what was wrong.
class OptionReader
{
public:
    // Splits `--rate=50` into the name `--rate` and the value `50`. The cut is at the first '=',
    // so a path given as a value may contain more of them. Arguments without the leading "--" stay
    // whole.
    OptionReader(int count, char **args, int &index)
        : arg(args[index]), argc(count), argv(args), i(index)
    {
        name = arg;
        const size_t eq = name.find('=');
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
    }
    std::string flag() const { return hasValue ? "option " + name + " takes no value" : ""; }
    // Makes `value` valid, either from the `=` form or from the next argument. In the second case
    // it moves the index of the loop in parse(), so that argument is not read again as an option.
    // Call it once per option.
    bool takeValue()
    {
        if (hasValue)
            return true;
        if (i + 1 >= argc)
            return false;
        value = argv[++i];
        return true;
    }
    // On failure `out` may already hold the refused negative number, so callers must pass the
    // error on and not use it.
    std::string count(long &out)
    {
        if (!takeValue())
            return "option " + name + " needs a number";
        if (!parseLong(value, out) || out < 0)
            return "option " + name + ": not a count (0 or more): '" + value + "'";
        return "";
    }
    // `needs`: what the option takes; `what`: what a bad value is not. Negative values never
    // do, zero only if `zeroAllowed`.
    std::string number(double &out, const char *needs, const char *what, bool zeroAllowed)
    {
        if (!takeValue())
            return "option " + name + " needs " + needs;
        if (!parseDouble(value, out) || out < 0 || (!zeroAllowed && out == 0))
            return "option " + name + ": not a " + what + ": '" + value + "'";
        return "";
    }

    const std::string arg; // as given
    std::string name;
    std::string value;

private:
    int argc;
    char **argv;
    int &i;
    bool hasValue = false;
};

std::string parseFrequencies(OptionReader &o, Cli &cli)
{
    if (!o.takeValue())
        return "option --freq needs a list of frequencies";
    size_t start = 0;
    for (int k = 0;; ++k) {
        const size_t comma = o.value.find(',', start);
        const std::string item = o.value.substr(start, comma - start);
        double hz;
        if (k == kNumChannels)
            return "option --freq: at most " + std::to_string(kNumChannels) + " frequencies";
        if (!parseDouble(item, hz) || hz < 0)
            return "option --freq: not a frequency (0 or more Hz): '" + item + "'";
        cli.sim.frequencies[k] = hz;
        if (comma == std::string::npos)
            return "";
        start = comma + 1;
    }
}

std::string parseOption(OptionReader &o, Cli &cli)
{
    const std::string &opt = o.name;
    if (opt == "--help" || opt == "-h") {
        cli.help = true;
    } else if (opt == "--text") {
        cli.sim.format = devsim::Format::Text;
        return o.flag();
    } else if (opt == "--no-wait") {
        cli.sim.waitForSettings = false;
        return o.flag();
    } else if (opt == "--move") {
        cli.sim.moving = true;
        return o.flag();
    } else if (opt == "--seed") {
        long seed = 0;
        std::string err = o.count(seed);
        // The limit is the largest 32-bit value; without it the cast below would turn 4294967296
        // into seed 0.
        if (err.empty() && seed > 4294967295L)
            err = "option --seed: 0 to 4294967295: '" + o.value + "'";
        cli.sim.motion.seed = static_cast<std::uint32_t>(seed);
        return err;
    } else if (opt == "--quiet") {
        cli.quiet = true;
        return o.flag();
    } else if (opt == "--freq") {
        return parseFrequencies(o, cli);
    } else if (opt == "--rate") {
        return o.number(cli.sim.rate, "a number", "rate (0 or more per second)", true);
    } else if (opt == "--silent-after") {
        return o.count(cli.sim.silentAfter);
    } else if (opt == "--hang-up-after") {
        return o.count(cli.sim.hangUpAfter);
    } else if (opt == "--garbage-after") {
        return o.count(cli.sim.garbageAfter);
    } else if (opt == "--limit") {
        return o.count(cli.sim.limit);
    } else if (opt == "--bad-channel") {
        // Numbers above 5 are let through because sending a channel the sensor does not have is
        // the point of this option.
        long c = 0;
        std::string err = o.count(c);
        if (err.empty() && c > 255)
            err = "option --bad-channel: 0 to 255: '" + o.value + "'";
        cli.sim.badChannel = static_cast<int>(c);
        return err;
    } else if (opt == "--link" || opt == "--port") {
        // An empty path, as from `--port=`, is refused because an empty string in Cli means the
        // option was not given.
        if (!o.takeValue() || o.value.empty())
            return "option " + opt + " needs a path";
        (opt == "--link" ? cli.link : cli.port) = o.value;
    } else if (opt == "--duration") {
        return o.number(cli.duration, "a number of seconds", "time (seconds, more than 0)", false);
    } else {
        return "unknown option '" + o.arg + "'";
    }
    return "";
}

// Returns an empty string on success, else what was wrong.
std::string parse(int argc, char **argv, Cli &cli)
{
    // Each round reads one option, and takeValue may advance i past its value. The first error
    // ends the parsing; a repeated option overwrites the earlier one.
    for (int i = 1; i < argc; ++i) {
        OptionReader o(argc, argv, i);
        const std::string err = parseOption(o, cli);
        if (!err.empty())
            return err;
    }
    // Checked after the loop, so the order of the two options does not matter.
    if (!cli.link.empty() && !cli.port.empty())
        return "--link makes a link to a new pseudo-terminal; it does not go with --port";
    return "";
}

// SIGINT, SIGTERM and SIGHUP set gotSignal; returns the set of them.
sigset_t catchStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stopSignals, s);
        sigaction(s, &sa, nullptr);
    }
    return stopSignals;
}

// Until a signal, the simulator's end (a hang-up) or `duration` seconds (if positive).
void waitForTheEnd(const devsim::DeviceSimulator &sim, double duration)
{
    const auto begin = std::chrono::steady_clock::now();
    while (!gotSignal && sim.running()) {
        // The sleep is cut into slices of at most 50 ms because the simulator ending does not wake
        // it. The last slice shrinks to the time left: a duration of 0.12 s sleeps about 0.05,
        // 0.05 and 0.02.
        double slice = 0.05;
        if (duration > 0) {
            const double left =
                duration -
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            if (left <= 0)
                break;
            slice = std::min(slice, left);
        }
        timespec ts;
        // A slice is never above 0.05 s, so it fits in tv_nsec, which must stay below one second.
        ts.tv_sec = 0;
        ts.tv_nsec = static_cast<long>(slice * 1e9);
        nanosleep(&ts, nullptr); // a signal cuts it short
    }
}

} // namespace

int main(int argc, char **argv)
{
    Cli cli;
    const std::string err = parse(argc, argv, cli);
    if (!err.empty()) {
        std::fprintf(stderr, "kolvar-sim: %s\n(kolvar-sim --help lists the options)\n",
                     err.c_str());
        return 2;
    }
    if (cli.help) {
        std::printf(kUsage, kNumChannels - 1, kNumChannels);
        return 0;
    }

    // The simulator's thread never sees the signals; they end this thread's sleep instead.
    const sigset_t stopSignals = catchStopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    devsim::DeviceSimulator sim(cli.sim);
    const bool opened = cli.port.empty() ? sim.openPty(cli.link) : sim.openPort(cli.port);
    if (!opened) {
        std::fprintf(stderr, "kolvar-sim: %s\n", sim.error().c_str());
        return 1;
    }
    std::printf("port: %s\n", sim.path().c_str());
    std::fflush(stdout);
    if (!cli.quiet) {
        sim.setLog([](const std::string &line) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        });
    }
    if (!sim.start()) {
        std::fprintf(stderr, "kolvar-sim: could not start\n");
        return 1;
    }
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

    waitForTheEnd(sim, cli.duration);
    sim.stop();
    if (!cli.quiet) {
        std::printf("sent %ld readings, dropped %ld\n", sim.readingsSent(), sim.readingsDropped());
        std::fflush(stdout);
    }
    return 0;
}
