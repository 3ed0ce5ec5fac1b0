// The simulator on real pseudo-terminals, read back through the port layer and the same
// decoders the external uses.
#include "DeviceSimulator.h"

#include "SensorReader2.h"
#include "SerialStream.h"
#include "Wire.h"
#include "Wait.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using devsim::DeviceSimulator;
using devsim::Format;
using devsim::Reading;
using devsim::SimOptions;

namespace
{

using Clock = std::chrono::steady_clock;

// Collects the simulator's log lines; waits for one to appear.
class LogSink
{
public:
    // The returned function holds a plain pointer to this sink, so the sink has to be declared
    // before the simulator that gets it: locals are destroyed in reverse order.
    std::function<void(const std::string &)> callback()
    {
        return [this](const std::string &line) {
            std::lock_guard<std::mutex> lock(m);
            lines.push_back(line);
            cv.notify_all();
        };
    }
    // Matches a whole line exactly, among all lines logged so far, so one that came before the
    // call counts too. A limit of 0 makes this a plain check without waiting.
    bool waitFor(const std::string &line, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(m);
        return lines;
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
};

// The port side as kolvar~ opens it.
class Client
{
public:
    // A failed open is not reported here; a test asserts ok() before it relies on the stream. The
    // read timeout decides how long a silent port holds up read() before it fails.
    explicit Client(const std::string &path, int readTimeoutMs = 2000)
    {
        stream.open(path.c_str(), wire::kBaudRate);
        stream.buffer().setReadTimeoutMs(readTimeoutMs);
    }
    bool ok() const { return stream.good() && stream.is_open(); }
    // The length comes from the string, not from a terminator. A literal passed here is still
    // converted up to its first zero byte, so a message with a zero setting would need an explicit
    // length. The state is checked after the flush, so that an error in passing on buffered bytes
    // shows as well.
    bool send(const std::string &bytes)
    {
        stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        stream.flush();
        return stream.good();
    }
    // The start byte 0xff, then the two settings, 8 and 1; the simulator logs them as "ff 08 01".
    bool sendSettings() { return send("\xff\x08\x01"); }
    // The format must be the one the simulator was given, since each decoder reads only its own.
    // On false, the fields of r are not to be used.
    bool read(Format f, Reading &r)
    {
        return f == Format::Binary ? SensorReader2::readBinary(stream, r.channel, r.count, r.ticks)
                                   : SensorReader2::readText(stream, r.channel, r.count, r.ticks);
    }
    // Public, so that tests can tell a timeout from a hang-up by its state and systemError(), and
    // can clear it to go on.
    SerialStream stream;
};

// The counters move right after a write returns, so a fast port may be a moment ahead.
using testsupport::waitUntil;

// The reading says that count periods took that many ticks of the device clock, so the frequency
// is clock * count / ticks. A reading with 0 ticks must not come here.
double hzOf(const Reading &r)
{
    return wire::kClockHz * r.count / r.ticks;
}

// Fills the channels from 0 up and leaves the rest at their defaults. The list must not be longer
// than the frequencies array, as nothing checks it here.
SimOptions withFrequencies(SimOptions o, std::initializer_list<double> hz)
{
    int k = 0;
    for (double f : hz)
        o.frequencies[k++] = f;
    return o;
}

} // namespace

TEST(DeviceSimulatorTest, SettingsAreLoggedAsTheyArriveAlsoSplitAndFromEachNewClient)
{
    LogSink log; // outlives the simulator, whose thread writes to it
    DeviceSimulator sim;
    sim.setLog(log.callback());
    ASSERT_TRUE(sim.openPty()) << sim.error();
    ASSERT_TRUE(sim.start());
    {
        // One byte per write, and 255 as a setting looks like the message start.
        Client c(sim.path());
        ASSERT_TRUE(c.ok());
        for (const char *b : {"\xff", "\x2c", "\xff"}) {
            ASSERT_TRUE(c.send(b));
            // Without the pause the three bytes could reach the simulator in one read, and a
            // message split over several reads would go untested.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(log.waitFor("settings: ff 2c ff", 2000));
    }
    {
        Client c(sim.path());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.sendSettings());
        // The 2 counts messages since the simulator started, not since this client opened: the
        // first client's message is one of them.
        EXPECT_TRUE(sim.waitForSettings(2000, 2));
    }
    const std::vector<std::array<unsigned char, 3>> expected = {{0xff, 0x2c, 0xff},
                                                                {0xff, 0x08, 0x01}};
    // The list keeps arrival order across clients. Three messages here would mean that the second
    // 0xff of the first one was taken as a new start.
    EXPECT_EQ(sim.settings(), expected);
    EXPECT_TRUE(log.waitFor("settings: ff 08 01", 2000));
}

TEST(DeviceSimulatorTest, TheExternalsModelGetsTheSettingsAndAllSixFrequencies)
{
    // Six different values, so that a reading put on the wrong channel cannot pass for the right
    // one.
    const SimOptions opts = withFrequencies({}, {1000, 60, 12345.5, 1.5, 440, 7000});
    DeviceSimulator sim(opts);
    ASSERT_TRUE(sim.openPty());
    ASSERT_TRUE(sim.start());

    SensorReader2 model;
    model.setDevice(sim.path());
    // Settings go out as single bytes: 300 is 0x12c, of which 0x2c is sent, and -1 becomes 0xff.
    // The check below expects just these.
    model.setSetting1(300);
    model.setSetting2(-1);
    ASSERT_TRUE(model.start()) << model.lastError();
    ASSERT_TRUE(sim.waitForSettings(2000));
    EXPECT_EQ(sim.settings()[0], (std::array<unsigned char, 3>{0xff, 0x2c, 0xff}));

    // The result is dropped on purpose: the loop after it checks each channel again and names the
    // one that is off.
    waitUntil(
        [&] {
            for (int k = 0; k < 6; ++k)
                if (std::abs(model.value(k) / opts.frequencies[k] - 1) >= 1e-6)
                    return false;
            return true;
        },
        3000);
    for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(model.value(k) / opts.frequencies[k], 1.0, 1e-6) << "channel " << k;
}

TEST(DeviceSimulatorTest, ReadingsDecodeToTheAskedFrequenciesInChannelOrderInBothFormats)
{
    for (Format f : {Format::Binary, Format::Text}) {
        SCOPED_TRACE(f == Format::Binary ? "binary" : "text");
        SimOptions opts = withFrequencies({}, {1000, 60, 12345.5, 1.5, 440, 16000000});
        opts.format = f;
        // mkdtemp writes the real name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/kolvar-sim-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string link = std::string(dir) + "/port";
        {
            // The inner block destroys the client and then the simulator before the link is looked
            // for; the check after it depends on that.
            DeviceSimulator sim(opts);
            ASSERT_TRUE(sim.openPty(link));
            EXPECT_EQ(sim.path(), link);
            ASSERT_TRUE(sim.start());
            Client c(sim.path());
            ASSERT_TRUE(c.ok() && c.sendSettings());
            // Two full rounds of the six channels, so the step from channel 5 back to 0 is
            // covered: reading 7 must be channel 1.
            for (int i = 0; i < 12; ++i) {
                Reading r{};
                ASSERT_TRUE(c.read(f, r)) << "reading " << i;
                const int k = i % 6;
                EXPECT_EQ(r.channel, k);
                // The raw count and ticks must match what readingFor gives, which is stricter than
                // the frequency check below: 2/200 and 1/100 are the same frequency but different
                // readings.
                const Reading want = devsim::readingFor(k, opts.frequencies[k]);
                EXPECT_EQ(r.count, want.count);
                EXPECT_EQ(r.ticks, want.ticks);
                EXPECT_NEAR(hzOf(r) / opts.frequencies[k], 1.0, 1e-6);
            }
        }
        // lstat looks at the link itself. stat would follow it, and would fail for a link left
        // behind whose terminal is gone, so the check would pass wrongly.
        struct stat st;
        EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the simulator";
        rmdir(dir);
    }
    // The one figure users check by eye.
    const Reading r = devsim::readingFor(0, 1000);
    // Exact, not near: the default figure must come out as a round 1000.
    EXPECT_EQ(hzOf(r), 1000.0);
}

TEST(DeviceSimulatorTest, PacedSendingKeepsRoughlyToTheRate)
{
    SimOptions opts;
    opts.rate = 500;
    DeviceSimulator sim(opts);
    ASSERT_TRUE(sim.openPty());
    ASSERT_TRUE(sim.start());
    Client c(sim.path());
    ASSERT_TRUE(c.ok() && c.sendSettings());

    // The time starts only after the settings are sent, because the simulator waits for them by
    // default before it sends readings.
    const auto begin = Clock::now();
    long n = 0;
    Reading r{};
    while (Clock::now() - begin < std::chrono::milliseconds(600)) {
        ASSERT_TRUE(c.read(Format::Binary, r));
        ++n;
    }
    // Measured again rather than taken as 0.6 s, since the last read may end later. At 0.6 s the
    // bounds are about 90 and 620 readings, around the 300 expected.
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // Loose on purpose: this tells "paced" from "stuck" and from "as fast as it goes".
    EXPECT_GE(n, static_cast<long>(0.3 * opts.rate * seconds));
    EXPECT_LE(n, static_cast<long>(2 * opts.rate * seconds) + 20);
    EXPECT_EQ(sim.readingsDropped(), 0);
}

TEST(DeviceSimulatorTest, RateZeroLosesNothingWhenThePortReadsSlowerThanItWrites)
{
    SimOptions opts;
    // Rate 0 means no pacing: the simulator writes as fast as the port takes the bytes, and waits
    // on a full pty instead of dropping.
    opts.rate = 0;
    opts.limit = 5000; // 40 kB: about three times what the pty holds
    DeviceSimulator sim(opts);
    ASSERT_TRUE(sim.openPty());
    ASSERT_TRUE(sim.start());
    Client c(sim.path());
    ASSERT_TRUE(c.ok() && c.sendSettings());
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the pty fill up
    for (long i = 0; i < opts.limit; ++i) {
        Reading r{};
        ASSERT_TRUE(c.read(Format::Binary, r)) << "reading " << i;
        // A lost reading would shift the channel order, so this finds a gap at the reading where
        // it happens and not just in the final count.
        ASSERT_EQ(r.channel, i % 6) << "reading " << i;
    }
    EXPECT_TRUE(waitUntil([&] { return sim.readingsSent() == opts.limit; }, 2000))
        << sim.readingsSent();
    EXPECT_EQ(sim.readingsDropped(), 0);
}

TEST(DeviceSimulatorTest, PacedReadingsThatFindThePtyFullAreDroppedAndCounted)
{
    SimOptions opts;
    opts.rate = 20000;
    // Sending starts with no client there, so nobody empties the pty and it fills up, which is
    // what makes the drops happen.
    opts.waitForSettings = false;
    DeviceSimulator sim(opts);
    ASSERT_TRUE(sim.openPty());
    ASSERT_TRUE(sim.start());
    EXPECT_TRUE(waitUntil([&] { return sim.readingsDropped() > 0; }, 3000));
    // Taken while the pty is full; the count must grow past this later, which shows that sending
    // resumed once somebody read.
    const long sent = sim.readingsSent();

    // A client that comes late gets decodable readings again, and new ones: the simulator
    // went on sending while nobody read.
    Client c(sim.path());
    ASSERT_TRUE(c.ok() && c.sendSettings());
    ASSERT_TRUE(sim.waitForSettings(2000));
    int good = 0, bad = 0;
    // Twenty good readings alone could all be old ones still held in the pty, so the loop also
    // goes on until the sent count has moved. The cap of 5000 ends it if that never happens.
    while ((good < 20 || sim.readingsSent() == sent) && good + bad < 5000) {
        Reading r{};
        // The channel range is tested before the channel is used as an index: a packet cut in two
        // can decode to a number outside the array.
        if (c.read(Format::Binary, r) && r.channel >= 0 && r.channel < 6 &&
            std::abs(hzOf(r) / SimOptions().frequencies[r.channel] - 1) < 1e-6)
            ++good;
        else
            ++bad;
        // A packet that does not decode must leave the stream usable. A timeout does not, and
        // stops the test here instead of being counted as a bad reading.
        ASSERT_TRUE(c.stream.good());
    }
    EXPECT_GE(good, 20);
    EXPECT_LE(bad, 1); // at most the packet that was cut when the client arrived
    EXPECT_GT(sim.readingsSent(), sent);
}

namespace
{

// What the port must see once the N readings have come: nothing more on an open line, a closed
// line, or bytes that never decode.
enum class After { Silence, HangUp, Garbage };

// The field is a pointer to the SimOptions member that gets N, so one test body serves all the
// options.
struct AfterCase {
    const char *name;
    Format format;
    long SimOptions::*field;
    After expect;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AfterCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const AfterCase &c, std::ostream *os)
{
    *os << c.name;
}

// "silent" and "limit" are different options that must look the same to the port.
const AfterCase kAfterCases[] = {
    {"silent", Format::Binary, &SimOptions::silentAfter, After::Silence},
    {"limit", Format::Text, &SimOptions::limit, After::Silence},
    {"hang-up", Format::Binary, &SimOptions::hangUpAfter, After::HangUp},
    {"hang-up-text", Format::Text, &SimOptions::hangUpAfter, After::HangUp},
    {"garbage", Format::Binary, &SimOptions::garbageAfter, After::Garbage},
    {"garbage-text", Format::Text, &SimOptions::garbageAfter, After::Garbage},
};

} // namespace

class AfterNReadingsTest : public ::testing::TestWithParam<AfterCase>
{
};

TEST_P(AfterNReadingsTest, ExactlyNReadingsArriveThenWhatTheOptionSays)
{
    const AfterCase &tc = GetParam();
    // Not a multiple of six, so the option takes effect in the middle of a round: the ninth
    // reading is channel 2.
    constexpr long kN = 9;
    SimOptions opts;
    opts.format = tc.format;
    opts.rate = 2000;
    opts.*tc.field = kN;
    DeviceSimulator sim(opts);
    ASSERT_TRUE(sim.openPty());
    ASSERT_TRUE(sim.start());
    // A hang-up must end the read long before this; silence ends it here.
    Client c(sim.path(), tc.expect == After::HangUp ? 10000 : 300);
    ASSERT_TRUE(c.ok() && c.sendSettings());

    Reading r{};
    for (long i = 0; i < kN; ++i)
        ASSERT_TRUE(c.read(tc.format, r)) << "reading " << i;
    switch (tc.expect) {
    case After::Silence:
        EXPECT_FALSE(c.read(tc.format, r));
        EXPECT_TRUE(c.stream.eof());
        // Both silence and a hang-up leave the stream at eof; only the system error tells them
        // apart, here ETIMEDOUT after 300 ms.
        EXPECT_EQ(c.stream.buffer().systemError(), static_cast<unsigned long>(ETIMEDOUT));
        // The line is still open: the simulator still hears the port.
        c.stream.clear();
        // The timeout left the stream at eof, and a stream in that state refuses to write, so it
        // is cleared first. This is the second settings message, hence the 2 below.
        ASSERT_TRUE(c.sendSettings());
        EXPECT_TRUE(sim.waitForSettings(2000, 2));
        EXPECT_FALSE(sim.hungUp());
        break;
    case After::HangUp:
        EXPECT_FALSE(c.read(tc.format, r));
        EXPECT_TRUE(c.stream.eof());
        // The long timeout given for this case matters here: an end for any other reason than time
        // running out shows that the hang-up itself ended the read.
        EXPECT_NE(c.stream.buffer().systemError(), static_cast<unsigned long>(ETIMEDOUT));
        EXPECT_TRUE(sim.hungUp());
        break;
    case After::Garbage:
        // Each attempt must fail to decode without breaking the stream, because a reader has to be
        // able to try again after noise.
        for (int i = 0; i < 20; ++i) {
            EXPECT_FALSE(c.read(tc.format, r)) << "attempt " << i;
            ASSERT_TRUE(c.stream.good()) << "attempt " << i;
        }
        break;
    }
    EXPECT_TRUE(waitUntil([&] { return sim.readingsSent() == kN; }, 2000)) << sim.readingsSent();
}

INSTANTIATE_TEST_SUITE_P(Cases, AfterNReadingsTest, ::testing::ValuesIn(kAfterCases),
                         [](const auto &param) {
                             // GoogleTest does not accept '-' in a parameter name, so
                             // "hang-up-text" becomes "hang_up_text".
                             std::string n = param.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST(DeviceSimulatorTest, MovingReadingsAreTheDriftAtTheirSlotTimesInBothFormats)
{
    // Each reading is exactly the drift of its channel at its slot's time: so a run repeats
    // for a seed whatever the machine's timing. A reading the port missed (a full pty) only
    // moves the slot on, never the channel order.
    for (Format f : {Format::Binary, Format::Text}) {
        SCOPED_TRACE(f == Format::Binary ? "binary" : "text");
        SimOptions opts = withFrequencies({}, {1000, 60, 12345.5, 1.5, 440, 7000});
        opts.format = f;
        opts.rate = 6000;
        opts.moving = true;
        opts.motion = devsim::Motion{3, 0.2};
        // The slot number fixes both channel and time: slot 1200 is channel 0 at 1200 / 6000 = 0.2
        // s.
        const auto expected = [&](long long slot) {
            const int k = static_cast<int>(slot % 6);
            return devsim::readingFor(
                k, devsim::movingFrequency(opts.motion, k, opts.frequencies[k],
                                           static_cast<double>(slot) / opts.rate));
        };
        DeviceSimulator sim(opts);
        ASSERT_TRUE(sim.openPty());
        ASSERT_TRUE(sim.start());
        Client c(sim.path());
        ASSERT_TRUE(c.ok() && c.sendSettings());
        long long slot = 0, skipped = 0;
        int first[6] = {0, 0, 0, 0, 0, 0}, changed[6] = {0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 1200; ++i) {
            Reading r{};
            ASSERT_TRUE(c.read(f, r)) << "reading " << i;
            ASSERT_EQ(r.channel, i % 6);
            const long long from = slot;
            // Looks for the slot this reading was made for. Steps of six stay on the same channel,
            // and the search gives up after 1000 rounds, one second of drift. With nothing
            // dropped, the first slot tried already matches.
            while (slot < from + 6 * 1000 &&
                   (expected(slot).count != r.count || expected(slot).ticks != r.ticks))
                slot += 6;
            ASSERT_LT(slot, from + 6 * 1000)
                << "reading " << i << " (" << r.count << ", " << r.ticks
                << ") is no slot's drift after slot " << from;
            // Counts the rounds passed over, so 12 slots further on are 2 skipped readings. The
            // increment after it moves on to the next channel's slot.
            skipped += (slot - from) / 6;
            ++slot;
            // The first round gives each channel its starting ticks; a later reading with other
            // ticks proves movement.
            if (i < 6)
                first[r.channel] = r.ticks;
            else if (r.ticks != first[r.channel])
                ++changed[r.channel];
        }
        // Each gap must be explained by a drop the simulator has counted. Fewer gaps than drops is
        // fine, as drops may come after the last reading taken here.
        EXPECT_LE(skipped, sim.readingsDropped()) << "readings skipped but never dropped";
        for (int k = 0; k < 6; ++k)
            EXPECT_GT(changed[k], 0) << "channel " << k << " did not move in 0.2 s";
    }
}

TEST(DeviceSimulatorTest, BadChannelGoesOutOnEveryReadingAndTheModelIgnoresThem)
{
    SimOptions opts;
    // The first number past the real channels, 0 to 5.
    opts.badChannel = 6;
    DeviceSimulator sim(opts);
    ASSERT_TRUE(sim.openPty());
    ASSERT_TRUE(sim.start());
    {
        Client c(sim.path());
        ASSERT_TRUE(c.ok() && c.sendSettings());
        for (int i = 0; i < 12; ++i) {
            Reading r{};
            ASSERT_TRUE(c.read(Format::Binary, r));
            EXPECT_EQ(r.channel, 6);
            // Only the channel number is replaced: the frequencies still follow the usual round,
            // so reading 7 carries that of channel 1.
            EXPECT_NEAR(hzOf(r), opts.frequencies[i % 6], 1e-3);
        }
    }
    // 64 readings of channel 6 are 64 failures for kolvar~'s reader, then text mode finds
    // nothing either: the outlets say "no data".
    SensorReader2 model;
    // The client above is closed by now. Two readers on one terminal would each get only part of
    // the bytes.
    model.setDevice(sim.path());
    ASSERT_TRUE(model.start());
    // Waits on channel 0 only; the loop after it checks all six and names any that differs.
    waitUntil([&] { return model.value(0) == SensorReader2::kNoDataValue; }, 3000);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(model.value(k), SensorReader2::kNoDataValue) << "channel " << k;
}

TEST(DeviceSimulatorTest, ByHandWritesAndHangUpFromAnotherThreadWhileRunning)
{
    SimOptions opts;
    opts.limit = 0; // the thread only listens
    LogSink log;
    DeviceSimulator sim(opts);
    sim.setLog(log.callback());
    ASSERT_TRUE(sim.openPty());
    ASSERT_TRUE(sim.start());
    // Long enough that the read blocked below cannot time out before the hang-up reaches it.
    Client c(sim.path(), 10000);
    ASSERT_TRUE(c.ok() && c.sendSettings());
    ASSERT_TRUE(sim.waitForSettings(2000));

    ASSERT_TRUE(sim.sendReading({2, 5, 4032}));
    Reading r{};
    ASSERT_TRUE(c.read(Format::Binary, r));
    EXPECT_EQ(r.channel, 2);
    EXPECT_EQ(r.count, 5);
    EXPECT_EQ(r.ticks, 4032);

    // The port is blocked in a read when the device goes away.
    bool readOk = true;
    // This thread writes readOk and r, so the test must not look at either until it has joined.
    std::thread reader([&] { readOk = c.read(Format::Binary, r); });
    // Gives the reader time to block in its read; a hang-up before that would test something else.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread([&] { sim.hangUp(); }).join();
    reader.join();
    EXPECT_FALSE(readOk);
    EXPECT_TRUE(c.stream.eof());
    EXPECT_NE(c.stream.buffer().systemError(), static_cast<unsigned long>(ETIMEDOUT));
    EXPECT_TRUE(sim.hungUp());
    // No wait is needed: the thread that called hangUp() has been joined, so the line must already
    // be there.
    EXPECT_TRUE(log.waitFor("hang-up", 0));
    EXPECT_FALSE(sim.sendReading({2, 5, 4032}));
    // readingsSent() leaves out the reading sent by hand above, and with a limit of 0 the thread
    // has sent none.
    EXPECT_EQ(sim.readingsSent(), 0);
}
