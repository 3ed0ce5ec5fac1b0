// What kolvar~ prints when it cannot be created, in a real Pd.
#include "ProcInfo.h"
#include "PtyPair.h"
#include "Scene.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

using e2e::PdProcess;
using testsupport::readFile;

TEST(ConsoleTest, FailedCreationPrintsTheDeviceLineThenTheReasonThenThePorts)
{
    PtyPair port; // a real port, but alone it is read as setting1
    ASSERT_TRUE(port.ok());
    char fileTemplate[] = "/tmp/kolvar-e2e-plainXXXXXX";
    const int fd = mkstemp(fileTemplate);
    ASSERT_GE(fd, 0);
    const std::string plainFile = fileTemplate;
    const std::string plainContent("not a terminal\n\x01\x02\xff\x80", 19);
    ASSERT_EQ(write(fd, plainContent.data(), plainContent.size()),
              static_cast<ssize_t>(plainContent.size()));
    close(fd);

    PtyPair stuck; // a device that takes nothing: the port opens, the settings cannot go
    ASSERT_TRUE(stuck.jamTowardsDevice());

    struct Case {
        std::string args;
        std::string deviceLine;
        std::string error;
        bool ports; // the port may be wrong: the ports line follows
    };
    const Case cases[] = {
        {"", "kolvar~: device: ", "error: kolvar~: Device not specified", true},
        // A lone port name is read as setting1 (a symbol gives 0), so no path is set.
        {port.path(), "kolvar~: device: ", "error: kolvar~: Device not specified", true},
        {"8 1 /nonexistent/kolvar-e2e-port", "kolvar~: device: /nonexistent/kolvar-e2e-port",
         "error: kolvar~: Failed to open device", true},
        {"8 1 " + plainFile, "kolvar~: device: " + plainFile,
         "error: kolvar~: Failed to open device", true},
        {"8 1 " + stuck.path(), "kolvar~: device: " + stuck.path(),
         "error: kolvar~: Failed to send device parameters", false},
    };

    PdProcess pd;
    ASSERT_TRUE(pd.startHost()) << pd.console();
    size_t mark = pd.sync();

    for (const Case &c : cases) {
        SCOPED_TRACE("kolvar~ " + c.args);
        const std::string text = c.args.empty() ? "kolvar~" : "kolvar~ " + c.args;
        ASSERT_TRUE(pd.send("pd-dyn obj 10 10 " + text));
        const size_t end = pd.sync(5000); // the stuck device takes the 2 s write time-out
        // The ports line is posted (no "error: "), after the design's two lines.
        std::vector<std::string> expected = {c.deviceLine, c.error};
        if (c.ports)
            expected.push_back(e2e::portsLine());
        for (const std::string &l : e2e::couldntCreateLines(text))
            expected.push_back(l);
        EXPECT_EQ(e2e::textsBetween(pd, mark, end), expected) << pd.console();
        mark = end;
    }

    EXPECT_EQ(readFile(plainFile), plainContent) << "a file that is not a port is left alone";
    EXPECT_EQ(port.receive(100), "") << "a port given as setting1 is never opened";
    unlink(plainFile.c_str());
    EXPECT_EQ(pd.stop(), 0);
}
