// kolvar-reopen~'s logic on a clock of the test's own: when it looks for the port, when it
// tries, how long it waits after a try that fails, what it says, and what its control outlet
// and signal outlets show. The port's presence and each try's reader are stand-ins whose state
// the test sets; the real reader, the real clock and Pd are in tests/e2e/ReopenTest.cpp.
#include "Reopener.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using State = SensorReader2::ReaderState;

// What the test decides about the current try's reader.
struct TryScript {
    State state = State::Opening;
    bool readings = false;
    StartFailure failure = StartFailure::None;
    unsigned long systemError = 0;
    double values[kNumChannels] = {0, 0, 0, 0, 0, 0};
    double initial[kNumChannels] = {0, 0, 0, 0, 0, 0}; // what the try was started with
    bool deleted = false;
    std::string port; // the port it was started on
};

class FakeAttempt final : public ReopenAttempt
{
public:
    explicit FakeAttempt(std::shared_ptr<TryScript> s) : script(std::move(s)) {}
    ~FakeAttempt() override { script->deleted = true; }
    State state() const override { return script->state; }
    bool hasReadings() const override { return script->readings; }
    StartFailure startFailure() const override { return script->failure; }
    unsigned long systemError() const override { return script->systemError; }
    void values(double (&out)[kNumChannels]) override
    {
        for (int k = 0; k < kNumChannels; ++k)
            out[k] = script->values[k];
    }
    void fill(float *const outs[kNumChannels], unsigned n) override { fillAs(outs, n); }
    void fill(double *const outs[kNumChannels], unsigned n) override { fillAs(outs, n); }

private:
    template <class S> void fillAs(S *const outs[kNumChannels], unsigned n)
    {
        for (int k = 0; k < kNumChannels; ++k)
            for (unsigned i = 0; i < n; ++i)
                outs[k][i] = static_cast<S>(script->values[k]);
    }
    std::shared_ptr<TryScript> script;
};

// Records what the reopener does, as short words: "held 0", "waiting PORT", "try",
// "opened PORT", "why <reason>".
class FakeHost final : public ReopenerHost
{
public:
    bool portPresent(const std::string &) override { return present; }
    std::unique_ptr<ReopenAttempt> startAttempt(const std::string &port,
                                                const double (&initial)[kNumChannels]) override
    {
        current = std::make_shared<TryScript>();
        current->port = port;
        for (int k = 0; k < kNumChannels; ++k)
            current->initial[k] = initial[k];
        tries.push_back(current);
        said.push_back("try");
        return std::make_unique<FakeAttempt>(current);
    }
    void sayWaiting(const std::string &port) override { said.push_back("waiting " + port); }
    void sayOpened(const std::string &port) override { said.push_back("opened " + port); }
    void sayWhyNot(const std::string &reason) override { said.push_back("why " + reason); }
    void portHeld(bool held) override { said.push_back(held ? "held 1" : "held 0"); }

    // What was said since the last call, joined with ", ".
    std::string take()
    {
        std::string out;
        for (const std::string &s : said)
            out += (out.empty() ? "" : ", ") + s;
        said.clear();
        return out;
    }

    bool present = false;
    std::shared_ptr<TryScript> current;
    std::vector<std::shared_ptr<TryScript>> tries;
    std::vector<std::string> said;
};

const std::string kPort = "/dev/ttyACM0";

// One step of a case: the world as the test sets it, then a tick at `at` ms, then what the
// reopener said and when it wants the next tick.
struct Step {
    double at;
    bool present;
    State state; // of the current try, if there is one
    bool readings;
    std::string said;
    int next;
    std::string message = ""; // sent before the tick: "close", "open" or "port NAME"
};

struct Case {
    const char *name;
    StartFailure failure; // for steps whose state is Failed
    unsigned long systemError;
    std::vector<Step> steps;
};

const std::string kInUse = "why " + kPort + ": in use by another program or kolvar~ object";

const State O = State::Opening, R = State::Reading, F = State::Failed, G = State::GaveUp;

const Case kCases[] = {
    {"AbsentThenPresent",
     StartFailure::None,
     0,
     {
         {0, false, O, false, "held 0, waiting " + kPort, 250},
         {250, false, O, false, "", 250}, // looked again, quietly
         {500, true, O, false, "try", 100},
         {600, true, O, false, "", 100},
         {700, true, R, false, "opened " + kPort + ", held 1", 100},
     }},
    {"PresentAtOnceOpensWithoutALine",
     StartFailure::None,
     0,
     {
         {0, true, O, false, "held 0, try", 100},
         {100, true, R, true, "opened " + kPort + ", held 1", 100},
     }},
    {"AnOpenThatFailsBacksOffAndSaysItsReasonOnce",
     StartFailure::CannotOpen,
     EBUSY,
     {
         {0, true, O, false, "held 0, try", 100},
         {100, true, F, false, kInUse, 1000},
         {600, true, F, false, "", 500}, // not due yet
         {1100, true, O, false, "try", 100},
         {1200, true, F, false, "", 2000}, // the same reason: not said again
         {3200, true, O, false, "try", 100},
         {3300, true, F, false, "", 4000},
         {7300, true, O, false, "try", 100},
         {7400, true, F, false, "", 8000},
         {15400, true, O, false, "try", 100},
         {15500, true, F, false, "", 10000}, // and no longer than 10 s
         {25500, true, O, false, "try", 100},
         {25600, true, F, false, "", 10000},
     }},
    {"GiveUpWithoutValuesBacksOffLikeAFailedOpen",
     StartFailure::None,
     0,
     {
         {0, true, O, false, "held 0, try", 100},
         {100, true, R, false, "opened " + kPort + ", held 1", 100},
         {200, true, G, false, "held 0", 1000},
         {1200, true, O, false, "try", 100},
         {1300, true, G, false, "opened " + kPort + ", held 1, held 0",
          2000}, // gave up at once again
         {3300, true, O, false, "try", 100},
     }},
    {"ValuesResetTheWait",
     StartFailure::CannotOpen,
     EBUSY,
     {
         {0, true, O, false, "held 0, try", 100},
         {100, true, F, false, kInUse, 1000},
         {1100, true, O, false, "try", 100},
         {1200, true, F, false, "", 2000},
         {3200, true, O, false, "try", 100},
         {3300, true, R, true, "opened " + kPort + ", held 1", 100},
         {3400, true, G, true, "held 0", 1000}, // values came: 1 s again
         {4400, true, O, false, "try", 100},
         {4500, true, F, false, kInUse, 2000}, // said again: a reader held the port since
     }},
    {"APortThatGoesAwayIsWaitedForAndTheWaitStartsAgain",
     StartFailure::CannotOpen,
     EBUSY,
     {
         {0, true, O, false, "held 0, try", 100},
         {100, true, F, false, kInUse, 1000},
         {1100, true, O, false, "try", 100},
         {1200, true, F, false, "", 2000},
         {3200, false, O, false, "waiting " + kPort, 250}, // gone when the try was due
         {3450, true, O, false, "try", 100},
         {3550, true, F, false, "", 1000}, // from 1 s again
     }},
    {"AHangUpWhoseNodeGoesIsWaitedForAtOnce",
     StartFailure::None,
     0,
     {
         {0, true, O, false, "held 0, try", 100},
         {100, true, R, true, "opened " + kPort + ", held 1", 100},
         {200, false, G, true, "held 0, waiting " + kPort, 250},
         {450, true, O, false, "try", 100},
         {550, true, R, true, "opened " + kPort + ", held 1", 100},
     }},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// The messages: "port NAME", "close" and "open", between the ticks.
const std::string kOther = "/dev/ttyUSB1";
const int kNone = Reopener::kNoTick;

const Case kMessageCases[] = {
    {"PortLetsGoOfTheOldPortAndWatchesTheNewOne",
     StartFailure::None,
     0,
     {
         {0, true, O, false, "held 0, try", 100},
         {100, true, R, true, "opened " + kPort + ", held 1", 100},
         {200, true, R, true, "held 0, try", 100, "port " + kOther},
         {300, true, R, true, "opened " + kOther + ", held 1", 100},
     }},
    {"PortToAnAbsentNameWaitsForItWithOneLine",
     StartFailure::None,
     0,
     {
         {0, true, O, false, "held 0, try", 100},
         {100, true, R, true, "opened " + kPort + ", held 1", 100},
         {200, false, R, true, "held 0, waiting " + kOther, 250, "port " + kOther},
         {450, false, O, false, "", 250},
         {700, true, O, false, "try", 100},
     }},
    {"CloseLetsGoAndTriesNothingUntilOpen",
     StartFailure::None,
     0,
     {
         {0, true, O, false, "held 0, try", 100},
         {100, true, R, true, "opened " + kPort + ", held 1", 100},
         {200, true, R, true, "held 0", kNone, "close"},
         {5000, true, O, false, "", kNone}, // a stray tick does nothing
         {6000, true, O, false, "try", 100, "open"},
         {6100, true, R, true, "opened " + kPort + ", held 1", 100},
     }},
    {"CloseWhileWaitingStopsTheWaiting",
     StartFailure::None,
     0,
     {
         {0, false, O, false, "held 0, waiting " + kPort, 250},
         {100, false, O, false, "held 0", kNone, "close"},
         {350, true, O, false, "", kNone}, // the port appears: no try
         {400, true, O, false, "try", 100, "open"},
     }},
    {"CloseDuringAnOpenDeletesTheReader",
     StartFailure::None,
     0,
     {
         {0, true, O, false, "held 0, try", 100},
         {100, true, O, false, "held 0", kNone, "close"},
     }},
    {"OpenTriesAtOnceWithoutTheBackOffWait",
     StartFailure::CannotOpen,
     EBUSY,
     {
         {0, true, O, false, "held 0, try", 100},
         {100, true, F, false, kInUse, 1000},
         {200, true, O, false, "try", 100, "open"},
     }},
    {"OpenWhileAReaderHoldsThePortChangesNothing",
     StartFailure::None,
     0,
     {
         {0, true, O, false, "held 0, try", 100},
         {100, true, O, false, "", 100, "open"},
         {200, true, R, true, "opened " + kPort + ", held 1", 100},
         {300, true, R, true, "", 100, "open"},
     }},
};

class ReopenerTable : public ::testing::TestWithParam<Case>
{
};

} // namespace

TEST_P(ReopenerTable, Steps)
{
    const Case &c = GetParam();
    FakeHost host;
    Reopener reopener(host, kPort);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step &s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.at) + " ms");
        host.present = s.present;
        if (host.current && !host.current->deleted) {
            host.current->state = s.state;
            host.current->readings = s.readings;
            host.current->failure = s.state == F ? c.failure : StartFailure::None;
            host.current->systemError = c.systemError;
        }
        if (s.message == "close")
            reopener.close();
        else if (s.message == "open")
            reopener.open();
        else if (s.message.rfind("port ", 0) == 0)
            reopener.watch(s.message.substr(5));
        EXPECT_EQ(reopener.tick(s.at), s.next);
        EXPECT_EQ(host.take(), s.said);
        if (reopener.holdsReader()) {
            EXPECT_EQ(host.current->port, reopener.watchedPort());
        }
        // Never more than one reader: every try but the last has been deleted.
        for (size_t t = 0; t + 1 < host.tries.size(); ++t)
            EXPECT_TRUE(host.tries[t]->deleted) << "try " << t << " still exists";
    }
}

std::string caseName(const ::testing::TestParamInfo<Case> &param)
{
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Reopener, ReopenerTable, ::testing::ValuesIn(kCases), caseName);
INSTANTIATE_TEST_SUITE_P(Messages, ReopenerTable, ::testing::ValuesIn(kMessageCases), caseName);

// The outlets hold what the reader gave up with while no reader holds the port, the next try
// starts from those values (so each channel keeps them until its own first reading), and 0
// before the first reading.
TEST(ReopenerTest, TheOutletsHoldTheGiveUpValuesAndTheNextTryStartsFromThem)
{
    FakeHost host;
    Reopener reopener(host, kPort);
    float out[kNumChannels][4];
    float *const outs[kNumChannels] = {out[0], out[1], out[2], out[3], out[4], out[5]};
    reopener.fill(outs, 4);
    EXPECT_EQ(out[3][0], 0.0f);

    host.present = true;
    reopener.tick(0);
    ASSERT_TRUE(host.current);
    EXPECT_EQ(host.current->initial[0], 0.0);
    host.current->state = R;
    reopener.tick(100);
    for (double &v : host.current->values)
        v = SensorReader2::kStreamFailedValue;
    host.current->values[1] = SensorReader2::kNoDataValue; // whatever it ended with
    reopener.fill(outs, 4);
    EXPECT_EQ(out[1][3], -1.0f) << "the reader's values while it holds the port";

    host.current->state = G;
    const int wait = reopener.tick(200);
    EXPECT_FALSE(reopener.holdsReader());
    reopener.fill(outs, 4);
    EXPECT_EQ(out[0][0], -2.0f);
    EXPECT_EQ(out[1][3], -1.0f);
    reopener.tick(200 + wait);
    ASSERT_EQ(host.tries.size(), 2u);
    EXPECT_EQ(host.tries[1]->initial[0], -2.0);
    EXPECT_EQ(host.tries[1]->initial[1], -1.0);
}

// Deleting it deletes its reader at once, whether a try is due or an open is under way, and
// nothing is tried after that (there is nothing left to tick).
TEST(ReopenerTest, DeletionDeletesTheReaderWhateverIsUnderWay)
{
    for (State during : {O, R}) {
        SCOPED_TRACE(during == O ? "during an open" : "while it reads");
        FakeHost host;
        auto reopener = std::make_unique<Reopener>(host, kPort);
        host.present = true;
        reopener->tick(0);
        ASSERT_TRUE(host.current);
        host.current->state = during;
        reopener->tick(100);
        reopener.reset();
        EXPECT_TRUE(host.current->deleted);
        EXPECT_EQ(host.tries.size(), 1u);
    }
    // While a try is due: no reader exists, and none is made.
    FakeHost host;
    auto reopener = std::make_unique<Reopener>(host, kPort);
    host.present = true;
    reopener->tick(0);
    host.current->state = F;
    host.current->failure = StartFailure::CannotOpen;
    EXPECT_EQ(reopener->tick(100), 1000);
    EXPECT_FALSE(reopener->holdsReader());
    reopener.reset();
    EXPECT_EQ(host.tries.size(), 1u);
}
