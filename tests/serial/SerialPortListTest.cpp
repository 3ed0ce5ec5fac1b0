// The port listing behind the console line after a failed open, on temporary trees shaped
// like Linux's /sys/class/tty and /dev/serial/by-id, and macOS's /dev.
#include "SerialPortList.h"

#include "TempDir.h"

#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

using Names = std::vector<std::string>;

// A tree under a temporary root: directories, small files, symbolic links, FIFOs.
class Tree
{
public:
    std::string root() const { return tmp.root(); }
    std::string at(const std::string &rel) const { return tmp.path(rel); }

    void dir(const std::string &rel)
    {
        for (size_t slash = 0; slash != std::string::npos;) {
            slash = rel.find('/', slash + 1);
            ::mkdir(at(rel.substr(0, slash)).c_str(), 0700);
        }
    }
    void file(const std::string &rel, const std::string &text)
    {
        dir(rel.substr(0, rel.find_last_of('/')));
        std::ofstream(at(rel)) << text;
    }
    void link(const std::string &rel, const std::string &target)
    {
        dir(rel.substr(0, rel.find_last_of('/')));
        ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0) << rel;
    }
    void fifo(const std::string &rel)
    {
        dir(rel.substr(0, rel.find_last_of('/')));
        ASSERT_EQ(::mkfifo(at(rel).c_str(), 0600), 0) << rel;
    }
    // A tty as sysfs shows it: with a device, and that device's driver, when given.
    void tty(const std::string &name, bool device, bool driver)
    {
        dir("sys/class/tty/" + name);
        if (device)
            dir("sys/class/tty/" + name + "/device");
        if (driver) {
            dir("sys/bus/drivers/some_driver");
            link("sys/class/tty/" + name + "/device/driver", at("sys/bus/drivers/some_driver"));
        }
    }

    SerialPortRoots roots() const
    {
        SerialPortRoots r;
        r.sysClassTty = at("sys/class/tty");
        r.serialById = at("dev/serial/by-id");
        r.dev = at("dev");
        return r;
    }

private:
    TempDir tmp;
};

} // namespace

// A port that udev gives a by-id link is listed by that link, the name that stays when the
// adapter comes back; the others by their node.
TEST(SerialPortListTest, LinuxListsTheByIdLinksAndTheOtherTtysWithADriver)
{
    Tree t;
    t.tty("tty0", false, false); // a virtual console
    t.tty("ptmx", false, false);
    t.tty("ttyUSB1", true, false); // a device whose driver has gone
    t.tty("ttyACM10", true, true);
    t.tty("ttyACM2", true, true);
    t.tty("ttyAMA0", true, true);
    t.tty("ttyS0", true, true);
    t.file("sys/class/tty/ttyS0/type", "4\n"); // a 16550A
    t.tty("ttyS1", true, true);
    t.file("sys/class/tty/ttyS1/type", "0\n"); // an 8250 slot without hardware
    t.tty("ttyS2", true, true);
    t.file("sys/class/tty/ttyS2/type", "");
    t.link("dev/serial/by-id/usb-Maker_Board_0001-if00", "../../ttyACM2"); // also in sysfs
    t.link("dev/serial/by-id/usb-FTDI_Cable_0002-if00-port0", "../../ttyUSB0");
    t.file("dev/serial/by-id/not-a-link", "");

    EXPECT_EQ(listLinuxSerialPorts(t.roots()),
              (Names{"/dev/serial/by-id/usb-FTDI_Cable_0002-if00-port0",
                     "/dev/serial/by-id/usb-Maker_Board_0001-if00", "/dev/ttyACM10", "/dev/ttyAMA0",
                     "/dev/ttyS0", "/dev/ttyS2"}));
}

TEST(SerialPortListTest, MissingOrEmptyRootsListNothing)
{
    Tree t;
    SerialPortRoots missing;
    missing.sysClassTty = t.at("no/sys/class/tty");
    missing.serialById = t.at("no/dev/serial/by-id");
    missing.dev = t.at("no/dev");
    EXPECT_EQ(listLinuxSerialPorts(missing), Names{});
    EXPECT_EQ(listMacSerialPorts(missing), Names{});
    t.dir("sys/class/tty");
    t.dir("dev/serial/by-id");
    EXPECT_EQ(listLinuxSerialPorts(t.roots()), Names{});
    // A root that is a file, not a directory.
    t.file("plain", "x");
    missing.sysClassTty = missing.serialById = missing.dev = t.at("plain");
    EXPECT_EQ(listLinuxSerialPorts(missing), Names{});
    EXPECT_EQ(listMacSerialPorts(missing), Names{});
}

TEST(SerialPortListTest, ListingNeverWaitsOnWhatItReads)
{
    // A FIFO without a writer where an attribute or a link should be: a blocking open of it
    // would wait for ever (the test's time limit ends it with a name).
    Tree t;
    t.tty("ttyS3", true, true);
    t.fifo("sys/class/tty/ttyS3/type");
    t.fifo("dev/serial/by-id/usb-fifo");
    // On a thread of its own, so that a listing that waits fails here, in seconds.
    auto result = std::make_shared<std::promise<Names>>();
    std::future<Names> names = result->get_future();
    std::thread([result, roots = t.roots()] {
        result->set_value(listLinuxSerialPorts(roots));
    }).detach();
    ASSERT_EQ(names.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(names.get(), Names{"/dev/ttyS3"});
}

TEST(SerialPortListTest, MacListsTheCallOutDevices)
{
    Tree t;
    for (const char *name : {"cu.usbmodem1101", "tty.usbmodem1101", "cu.usbserial-A10", "ttys000",
                             "cu.Bluetooth-Incoming-Port", "null"})
        t.file(std::string("dev/") + name, "");
    EXPECT_EQ(listMacSerialPorts(t.roots()),
              (Names{"/dev/cu.Bluetooth-Incoming-Port", "/dev/cu.usbmodem1101",
                     "/dev/cu.usbserial-A10"}));
}

TEST(SerialPortListTest, NamesSortWithTheirNumbersAsNumbersWithoutDuplicates)
{
    struct Case {
        Names in, out;
    };
    const Case cases[] = {
        {{"COM10", "COM2", "COM1", "COM2"}, {"COM1", "COM2", "COM10"}},
        {{"/dev/ttyUSB0", "/dev/ttyACM11", "/dev/ttyACM9", "/dev/ttyACM0"},
         {"/dev/ttyACM0", "/dev/ttyACM9", "/dev/ttyACM11", "/dev/ttyUSB0"}},
        {{"/dev/cu.usbmodem14201", "/dev/cu.usbmodem1101"},
         {"/dev/cu.usbmodem1101", "/dev/cu.usbmodem14201"}},
        {{"ttyS01", "ttyS1", "ttyS01"}, {"ttyS01", "ttyS1"}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        Names names = c.in;
        tidyPortNames(names);
        EXPECT_EQ(names, c.out);
    }
}

TEST(SerialPortListTest, AtMostTheListLimitIsKept)
{
    Tree t;
    for (size_t k = 0; k < kMaxListedPorts + 10; ++k)
        t.tty("ttyUSB" + std::to_string(k), true, true);
    const Names names = listLinuxSerialPorts(t.roots());
    ASSERT_EQ(names.size(), kMaxListedPorts);
    EXPECT_EQ(names.front(), "/dev/ttyUSB0");
    EXPECT_EQ(names.back(), "/dev/ttyUSB" + std::to_string(kMaxListedPorts - 1));
}
