// The Windows port listing under Wine, on registry keys the test writes: the COM names that
// the port drivers leave in HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, here in a scratch key.
#include "RegistryValues.h"
#include "SerialPortList.h"

#include <gtest/gtest.h>

namespace
{
using Names = std::vector<std::string>;
const char *const kScratchKey = "Software\\kolvar-tests\\SERIALCOMM";

SerialPortRoots rootsAt(const std::string &key)
{
    SerialPortRoots r;
    r.registryKey = key;
    return r;
}
} // namespace

TEST(Win32SerialPortListTest, ListsTheStringValuesSortedWithoutDuplicates)
{
    RegistryValues key(kScratchKey);
    ASSERT_TRUE(key.good());
    ASSERT_TRUE(key.setString("\\Device\\Serial2", "COM10"));
    ASSERT_TRUE(key.setString("\\Device\\Serial0", "COM3"));
    ASSERT_TRUE(key.setString("\\Device\\VCP0", "COM3")); // the same port twice
    ASSERT_TRUE(key.setString("\\Device\\Serial1", "COM4"));
    ASSERT_TRUE(key.setString("\\Device\\Empty", ""));
    const DWORD number = 5;
    ASSERT_TRUE(key.set("\\Device\\Number", REG_DWORD, &number, sizeof number));
    const std::string tooLong(400, 'C'); // longer than any port name: left out
    ASSERT_TRUE(key.setString("\\Device\\Long", tooLong));
    // A value without its terminator still reads as its name.
    ASSERT_TRUE(key.set("\\Device\\Unterminated", REG_SZ, "COM7", 4));

    EXPECT_EQ(listSerialPorts(rootsAt(kScratchKey)), (Names{"COM3", "COM4", "COM7", "COM10"}));
}

TEST(Win32SerialPortListTest, AMissingOrEmptyKeyListsNothing)
{
    EXPECT_EQ(listSerialPorts(rootsAt("Software\\kolvar-tests\\no-such-key")), Names{});
    RegistryValues key(kScratchKey);
    ASSERT_TRUE(key.good());
    EXPECT_EQ(listSerialPorts(rootsAt(kScratchKey)), Names{});
}
