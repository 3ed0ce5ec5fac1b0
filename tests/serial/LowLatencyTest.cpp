#include "LowLatency.h"

#include "PtyPair.h"
#include "SerialStream.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#ifdef __linux__
#    include <linux/serial.h>
#endif

// Most ports refuse the low-latency flag (a pty, drivers without it): the open goes on as
// if nothing had been asked, and the port reads and writes as before. The driver that takes
// it (ftdi_sio) is checked in the test machine (tests/vm).
TEST(LowLatencyTest, APtyRefusesTheFlagAndStillOpensReadsAndWritesSilently)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
#ifdef __linux__
    serial_struct ss{};
    ASSERT_EQ(ioctl(pty.slaveFd(), TIOCGSERIAL, &ss), -1) << "the pty took TIOCGSERIAL";
    EXPECT_EQ(errno, ENOTTY);
#endif
    serial::LatencyChange change = serial::lowerLatency(pty.slaveFd());
    EXPECT_FALSE(change.flagSet);

    SerialStream s(pty.path().c_str(), 57600);
    ASSERT_TRUE(s.is_open());
    EXPECT_TRUE(s.good());
    EXPECT_EQ(s.buffer().systemError(), 0u) << "the refusal was kept as an error";
    ASSERT_TRUE(pty.send("ab"));
    EXPECT_EQ(s.get(), 'a');
    EXPECT_EQ(s.get(), 'b');
    s.write("xy", 2).flush();
    EXPECT_EQ(pty.receive(1000, 2), "xy");
    s.close();
    EXPECT_FALSE(s.fail());
}
