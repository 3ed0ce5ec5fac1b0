// The kolvar-sim program as a user or a script runs it.
#include "DevicePacket.h"
#include "Motion.h"
#include "SensorReader2.h"
#include "SerialStream.h"
#include "Wire.h"
#include "Wait.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that the child
// gets the test's own environment.
extern char **environ;

namespace
{

// Runs kolvar-sim as a child process with its standard output and error on two pipes. Text read
// from a pipe is kept until line() or rest() hands it out, and the destructor kills a child that
// is still running, so a failed assertion leaves no process behind.
class Program
{
public:
    explicit Program(const std::vector<std::string> &args)
    {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, err[0]);
        std::vector<std::string> all = {KOLVAR_SIM_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        // The pointers lead into the strings of `all`, which must therefore stay unchanged until
        // the spawn. The argument list has to end with a null pointer.
        for (auto &a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (posix_spawn(&pid, KOLVAR_SIM_PROGRAM, &fa, nullptr, argv.data(), environ) != 0)
            pid = -1;
        // The write ends are closed here in the parent as well. While it held them open, reading
        // would never come to the end of the output, even after the child had exited.
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        outFd = out[0];
        errFd = err[0];
    }
    ~Program()
    {
        // exitStatus(0) also collects a child that has already ended, so the kill cannot hit a
        // process id that has been given to another process. The waitpid after the kill keeps a
        // zombie from staying behind.
        if (pid > 0 && exitStatus(0) == kRunning) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ::close(outFd);
        ::close(errFd);
    }

    bool ok() const { return pid > 0; }
    // Only for a started program: with pid at -1, kill would address every process the user may
    // signal.
    void signal(int s) const { kill(pid, s); }

    // One line of standard output, without its newline; empty on time-out or end.
    std::string line(int timeoutMs)
    {
        // One limit for the whole line, however many reads it takes to arrive.
        const testsupport::Deadline deadline(timeoutMs);
        for (;;) {
            const size_t nl = outText.find('\n');
            if (nl != std::string::npos) {
                std::string l = outText.substr(0, nl);
                // What follows the newline stays for the next call: one read may bring the port
                // line and the settings line together.
                outText.erase(0, nl + 1);
                return l;
            }
            if (!readSome(outFd, outText, deadline))
                return "";
        }
    }
    // The rest of an output, up to its end.
    std::string rest(bool err, int timeoutMs)
    {
        const testsupport::Deadline deadline(timeoutMs);
        std::string &text = err ? errText : outText;
        // Stops at the end of the output, on an error or at the time limit. What has come by then
        // is returned in each case.
        while (readSome(err ? errFd : outFd, text, deadline)) {
        }
        std::string all;
        // The swap also empties the store, so a second call does not return the same text again.
        all.swap(text);
        return all;
    }

    // Outside all real results: exit codes run from 0 to 255, and signals give small negative
    // numbers such as -9 for SIGKILL.
    static constexpr int kRunning = -1000;
    // The exit code, -signal if killed, kRunning if still running after timeoutMs.
    int exitStatus(int timeoutMs)
    {
        // A child can be waited for only once, so the first result is kept and returned from then
        // on.
        if (exited)
            return status;
        testsupport::waitUntil(
            [&] {
                int st = 0;
                // With WNOHANG, waitpid returns 0 at once while the child runs, which makes it fit
                // for polling.
                if (waitpid(pid, &st, WNOHANG) != pid)
                    return false;
                exited = true;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
                return true;
            },
            timeoutMs, 5);
        return exited ? status : kRunning;
    }

private:
    static bool readSome(int fd, std::string &into, const testsupport::Deadline &deadline)
    {
        const int left = deadline.msLeft();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        char buf[4096];
        // poll also reports a pipe whose writer has gone. The text still in it is read first, and
        // only then does read return 0 for the end.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        into.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid = -1;
    int outFd = -1, errFd = -1;
    std::string outText, errText;
    bool exited = false;
    int status = 0;
};

std::string portOf(const std::string &line)
{
    // rfind from position 0 only tests the beginning. "port: /dev/pts/3" gives "/dev/pts/3";
    // another line gives an empty string, which the tests take as a failure.
    return line.rfind("port: ", 0) == 0 ? line.substr(6) : "";
}

bool sendDefaultSettings(SerialStream &s)
{
    s.write("\xff\x08\x01", 3);
    s.flush();
    return s.good();
}

} // namespace

TEST(KolvarSimTest, PrintsThePortServesReadingsAndCleansUpOnSigterm)
{
    char dir[] = "/tmp/kolvar-sim-cli-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/sensor";
    Program sim({"--link", link, "--freq", "1000,2000", "--duration", "20"});
    ASSERT_TRUE(sim.ok());
    // With --link, the program must announce the link and not the terminal behind it.
    ASSERT_EQ(portOf(sim.line(5000)), link);
    {
        SerialStream s(link.c_str(), wire::kBaudRate);
        s.buffer().setReadTimeoutMs(2000);
        ASSERT_TRUE(s.good() && sendDefaultSettings(s));
        for (int k = 0; k < 3; ++k) {
            int channel = -1, count = 0, ticks = 0;
            ASSERT_TRUE(SensorReader2::readBinary(s, channel, count, ticks));
            EXPECT_EQ(channel, k);
            // Only two frequencies were given, so channel 2 must keep its default of 330.
            const double want[] = {1000, 2000, 330};
            EXPECT_NEAR(wire::kClockHz * count / ticks, want[k], 1e-9);
        }
    }
    EXPECT_EQ(sim.line(2000), "settings: ff 08 01");
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.exitStatus(5000), 0);
    // The program has exited, but the pipe still holds what it wrote last, so the closing summary
    // can be read now.
    EXPECT_NE(sim.rest(false, 1000).find("sent "), std::string::npos);
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
    rmdir(dir);
}

TEST(KolvarSimTest, MoveSendsTheDriftOfTheGivenSeed)
{
    Program sim({"--move", "--seed", "4", "--freq", "1000,2000", "--quiet", "--duration", "20"});
    ASSERT_TRUE(sim.ok());
    const std::string port = portOf(sim.line(5000));
    ASSERT_FALSE(port.empty());
    SerialStream s(port.c_str(), wire::kBaudRate);
    s.buffer().setReadTimeoutMs(2000);
    ASSERT_TRUE(s.good() && sendDefaultSettings(s));
    // The first readings go out at once, so they are slots 0 to 5 at the default 720 per
    // second; seed 4's drift, not the default seed's, and not the fixed frequencies.
    const double base[] = {1000, 2000, 330, 440, 550, 660};
    for (int k = 0; k < 6; ++k) {
        int channel = -1, count = 0, ticks = 0;
        ASSERT_TRUE(SensorReader2::readBinary(s, channel, count, ticks));
        ASSERT_EQ(channel, k);
        // Reading k belongs to slot k, at k / 720 s: channel 3 is compared with the drift at about
        // 4.2 ms.
        const devsim::Reading want = devsim::readingFor(
            k, devsim::movingFrequency(devsim::Motion{4, 0.1}, k, base[k], k / 720.0));
        EXPECT_EQ(count, want.count) << "channel " << k;
        EXPECT_EQ(ticks, want.ticks) << "channel " << k;
    }
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.exitStatus(5000), 0);
}

TEST(KolvarSimTest, AHangUpEndsTheProgramAfterThePortHasReadTheReadings)
{
    Program sim({"--text", "--rate", "0", "--hang-up-after", "3", "--quiet", "--duration", "20"});
    ASSERT_TRUE(sim.ok());
    const std::string port = portOf(sim.line(5000));
    ASSERT_FALSE(port.empty());
    SerialStream s(port.c_str(), wire::kBaudRate);
    s.buffer().setReadTimeoutMs(10000);
    ASSERT_TRUE(s.good() && sendDefaultSettings(s));
    int channel = -1, count = 0, ticks = 0;
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(SensorReader2::readText(s, channel, count, ticks));
        EXPECT_EQ(channel, k);
    }
    EXPECT_FALSE(SensorReader2::readText(s, channel, count, ticks));
    EXPECT_TRUE(s.eof());
    // The read must have ended because the device went away, not because the 10 s ran out.
    EXPECT_NE(s.buffer().systemError(), static_cast<unsigned long>(ETIMEDOUT));
    // No signal was sent: the hang-up alone must end the program, and as a success.
    EXPECT_EQ(sim.exitStatus(5000), 0);
    EXPECT_EQ(sim.rest(false, 1000), ""); // --quiet
}

TEST(KolvarSimTest, BadOptionsExitWithStatusTwoAndAMessage)
{
    // Several values lie just past a limit: seven frequencies for six channels, 256 for a one-byte
    // channel, and 4294967296, which is 2^32, for the seed. The last case combines two options
    // that exclude each other.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--rate", "fast"},
        {"--rate", "-1"},
        {"--freq", "1,2,x"},
        {"--freq", "1,2,3,4,5,6,7"},
        {"--limit"},
        {"--hang-up-after", "2.5"},
        {"--silent-after", "-3"},
        {"--text=yes"},
        {"--bad-channel", "256"},
        {"--move=yes"},
        {"--seed", "-1"},
        {"--seed", "4294967296"},
        {"--duration", "0"},
        {"--port", "/dev/null", "--link", "/tmp/kolvar-sim-unused"},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        Program sim(args);
        ASSERT_TRUE(sim.ok());
        EXPECT_EQ(sim.exitStatus(5000), 2);
        EXPECT_NE(sim.rest(true, 1000).find("kolvar-sim: "), std::string::npos);
        // Nothing may go to standard output, above all no port line: a script that waits for one
        // must not take a refused start for a running device.
        EXPECT_EQ(sim.rest(false, 1000), "");
    }
}
