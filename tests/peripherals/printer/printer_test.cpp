// The printer on the whole machine: unit 4's operations in the serial device
// table, the user-port printer behind CIA2, the output devices shared by
// both, and the DOS printer names of the stand-in layer.
#include "peripherals/printer/printer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c64/cia2.h"
#include "c64/machine.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "frontend/dos/dosprn_internal.h"
#include "peripherals/printer/printer_internal.h"
#include "peripherals/serial/serial.h"
#include "support/machinesetup.h"
#include "support/testenv.h"

namespace {

// n counts devices from 0, while the settings count from 1: out_path(0) belongs to PrinterDevice1.
std::string out_path(int n) { return testenv_dir() + "/out" + std::to_string(n) + ".prn"; }
std::string lpt_path(int n) { return testenv_dir() + "/lpt" + std::to_string(n) + ".dev"; }
std::string content(const std::string &path) { return testenv_read_file(path); }

// One machine serves the whole suite, so settings and open devices would carry over between tests.
// SetUp brings them back to a known state, and tests that loop over cases call it again for each
// case. The helpers reach unit 4 through the serial device table, as the bus does, and the user
// port through CIA2 register writes.
class PrinterTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The log goes to the file before the machine starts, so messages from the start are
        // caught as well.
        log_path = testenv_log_to_file("printer.log");
        ASSERT_NO_FATAL_FAILURE(machinesetup_register_headless());
        ASSERT_EQ(machine_init(), 0);
    }
    static void TearDownTestSuite()
    {
        machine_shutdown();
        log_reset_for_tests();
    }

    // Must be repeatable within a test. Both printers go off first, which lets go of their
    // devices; then the user count has to be 0 before the output files are emptied and assigned
    // again.
    void SetUp() override
    {
        ASSERT_EQ(resources_set_value("PrUser", 0), 0);
        ASSERT_EQ(resources_set_value("Printer4", 0), 0);
        ASSERT_EQ(resources_set_value("Printer4Device", 0), 0);
        ASSERT_EQ(resources_set_value("PrUserDev", 0), 0);
        for (int i = 0; i < PRINTER_NUM_DEVICES; i++) {
            ASSERT_EQ(printer_device_users(i), 0);
            testenv_write_file(out_path(i), "");
            const std::string setting = "PrinterDevice" + std::to_string(i + 1);
            ASSERT_EQ(resources_set_value(setting.c_str(), out_path(i).c_str()), 0);
        }
        for (int port = 1; port <= 2; port++) {
            testenv_write_file(lpt_path(port), "");
            dosprn_set_port_path_for_tests(port, lpt_path(port).c_str());
        }
        cia2_reset();
        // Reading the interrupt register clears its flags, so none is left over for the test.
        cia2_read(0xdd0d);
        // Taken last, so new_log() leaves out what the set-up itself logged.
        mark = testenv_read_file(log_path).size();
    }
    void TearDown() override
    {
        dosprn_set_port_path_for_tests(1, nullptr);
        dosprn_set_port_path_for_tests(2, nullptr);
    }

    std::string new_log() { return testenv_read_file(log_path).substr(mark); }

    static serial_device_t *unit4() { return serial_get_device(4); }
    static int open4() { return unit4()->open(nullptr, "", 0, 7); }
    // Sends byte by byte and stops at the first failure, so -1 may come after part of the text is
    // out.
    static int write4(const std::string &text)
    {
        for (char ch : text) {
            if (unit4()->write(nullptr, static_cast<BYTE>(ch), 7) != 0) {
                return -1;
            }
        }
        return 0;
    }
    static int close4() { return unit4()->close(nullptr, 7); }

    // PA2 of CIA2 as an output, driven to `level'; the byte on port B.
    static void userport(BYTE data, int pa2)
    {
        cia2_store(0xdd03, 0xff);
        // The byte is on port B before PA2 moves, so an edge finds the new data there.
        cia2_store(0xdd01, data);
        cia2_store(0xdd02, 0x3f);
        // The two values differ in bit 2 alone, which is PA2; bits 0 and 1 stay set.
        cia2_store(0xdd00, static_cast<BYTE>(pa2 ? 0x07 : 0x03));
    }

    static std::string log_path;
    size_t mark = 0;
};
std::string PrinterTest::log_path;

TEST_F(PrinterTest, UnitFourAnswersWhileEnabled)
{
    EXPECT_EQ(unit4()->in_use, 0);
    ASSERT_EQ(resources_set_value("Printer4", 1), 0);
    ASSERT_EQ(unit4()->in_use, 1);
    EXPECT_STREQ(unit4()->name, "Printer device");

    // Text already in the file shows that opening appends and does not truncate.
    testenv_write_file(out_path(0), "OLD\n");
    EXPECT_EQ(open4(), 0);
    EXPECT_EQ(write4("HI\r"), 0);
    EXPECT_EQ(open4(), 0);  // a second OPEN changes nothing
    EXPECT_NE(new_log().find("Open printer while still open - ignoring."), std::string::npos);
    // Still 1: the ignored second OPEN took no further hold on the device, so a single close is
    // enough below.
    EXPECT_EQ(printer_device_users(0), 1);
    EXPECT_EQ(write4("X"), 0);
    // After the flush the text can be read from the file while the device is still open. The
    // carriage return arrives there as "\r\n".
    unit4()->flush(nullptr, 7);
    EXPECT_EQ(content(out_path(0)), "OLD\nHI\r\nX");
    EXPECT_EQ(close4(), 0);
    EXPECT_EQ(printer_device_users(0), 0);

    BYTE b = 0;
    // The printer has nothing to send, so a read reports 0x80.
    EXPECT_EQ(unit4()->read(nullptr, &b, 7), 0x80);
    // Closing or flushing a closed printer is logged and does no harm, while a write opens the
    // device and goes through.
    EXPECT_EQ(close4(), 0);
    unit4()->flush(nullptr, 7);
    EXPECT_EQ(write4("Z"), 0);  // opens by itself
    const std::string lines = new_log();
    EXPECT_NE(lines.find("Close printer while being closed - ignoring."), std::string::npos);
    EXPECT_NE(lines.find("Flush printer while being closed - ignoring."), std::string::npos);
    EXPECT_NE(lines.find("Auto-opening printer!"), std::string::npos);

    // Switched off while open: flushed, closed and the unit freed.
    ASSERT_EQ(resources_set_value("Printer4", 0), 0);
    EXPECT_EQ(unit4()->in_use, 0);
    EXPECT_EQ(printer_device_users(0), 0);
    EXPECT_EQ(content(out_path(0)), "OLD\nHI\r\nXZ");

    // serial_init registers it again when the setting is on.
    ASSERT_EQ(resources_set_value("Printer4", 1), 0);
    serial_init(machine_serial_traps());
    EXPECT_EQ(unit4()->in_use, 1);
    ASSERT_EQ(resources_set_value("Printer4", 0), 0);
    serial_init(machine_serial_traps());
    EXPECT_EQ(unit4()->in_use, 0);
}

// The device setting picks the stream; DOS printer names reach the mapped paths.
TEST_F(PrinterTest, OutputDevicesAndPrinterNames)
{
    // Names of DOS printers match in either case, and PRN is the first port. With a directory in
    // front, the same name is an ordinary file. Devices 3 and -1 do not exist, and a path in a
    // missing directory cannot be opened.
    struct Case {
        int device;
        std::string name;  // of that device; empty: left as set up
        std::string file;  // where the bytes go; empty: nowhere
    } cases[] = {
        {0, "", out_path(0)},
        {1, "", out_path(1)},
        {2, "", out_path(2)},
        {1, "LPT1:", lpt_path(1)},
        {2, "LPT2:", lpt_path(2)},
        {0, "PRN", lpt_path(1)},
        {1, "lpt2", lpt_path(2)},
        {2, testenv_dir() + "/LPT1:", testenv_dir() + "/LPT1:"},  // a path: a file
        {2, testenv_dir() + "/LPT3:", testenv_dir() + "/LPT3:"},
        {0, "/nonexistent-dir/x.prn", ""},
        {3, "", ""},
        {-1, "", ""},
    };
    ASSERT_EQ(resources_set_value("Printer4", 1), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.device << " " << c.name);
        // Empties the files and restores the device names that the case before has changed. It
        // also switches unit 4 off, hence the setting below.
        ASSERT_NO_FATAL_FAILURE(SetUp());
        if (!c.name.empty()) {
            const std::string setting = "PrinterDevice" + std::to_string(c.device + 1);
            ASSERT_EQ(resources_set_value(setting.c_str(), c.name.c_str()), 0);
        }
        ASSERT_EQ(resources_set_value("Printer4", 1), 0);
        ASSERT_EQ(resources_set_value("Printer4Device", c.device), 0);
        if (c.file.empty()) {
            EXPECT_EQ(open4(), -1);
            // The write tries to open the device by itself and fails the same way.
            EXPECT_EQ(write4("A"), -1);
            EXPECT_NE(new_log().find("Couldn't open device " + std::to_string(c.device) + "."),
                      std::string::npos);
            EXPECT_EQ(printer_device_putc(c.device, 'A'), -1);
            continue;
        }
        ASSERT_EQ(open4(), 0);
        EXPECT_EQ(write4("AB\r"), 0);
        EXPECT_EQ(close4(), 0);
        EXPECT_EQ(content(c.file), "AB\r\n");
        // The files of the other devices must stay empty; for a printer port or a path that means
        // all three.
        for (int i = 0; i < 3; i++) {
            if (out_path(i) != c.file) {
                EXPECT_EQ(content(out_path(i)), "") << i;
            }
        }
    }
}

TEST_F(PrinterTest, UserPortPrintsOnFallingStrobeEdges)
{
    struct Step {
        BYTE data;
        int pa2;  // the level stored to PA2
        bool enabled;
    };
    // A byte is printed on the step that takes PA2 from low to high, and that step also raises the
    // flag bit. Going low alone does neither, and so does new data while the level stays high.
    struct Case {
        const char *what;
        std::vector<Step> steps;
        std::string printed;
        int flags;
    } cases[] = {
        {"PA2 low then high", {{'A', 0, true}, {'A', 1, true}}, "A", 1},
        {"PA2 low only", {{'A', 0, true}}, "", 0},
        {"two bytes", {{'A', 0, true}, {'A', 1, true}, {'B', 0, true}, {'B', 1, true}}, "AB", 2},
        {"data changed while high", {{'A', 0, true}, {'A', 1, true}, {'C', 1, true}}, "A", 1},
        {"carriage return", {{13, 0, true}, {13, 1, true}}, "\r\n", 1},
        {"disabled", {{'A', 0, false}, {'A', 1, false}}, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        // Starts with PA2 high while the printer is off, so the first low step is a real change of
        // level and prints nothing.
        userport(0xff, 1);
        int flags = 0;
        cia2_read(0xdd0d);
        for (const Step &s : c.steps) {
            ASSERT_EQ(resources_set_value("PrUser", s.enabled ? 1 : 0), 0);
            userport(s.data, s.pa2);
            // Bit 4 is the FLAG input, the handshake to the computer. The read clears it, so a
            // step counts once at most.
            flags += (cia2_read(0xdd0d) & 0x10) ? 1 : 0;
        }
        // Switching off closes the device, so the file is complete before it is read.
        ASSERT_EQ(resources_set_value("PrUser", 0), 0);
        EXPECT_EQ(content(out_path(0)), c.printed);
        EXPECT_EQ(flags, c.flags);
    }
}

// Unit 4 and the user port on one device: neither closes it under the other.
TEST_F(PrinterTest, BothPrintersShareADevice)
{
    ASSERT_EQ(resources_set_value("Printer4", 1), 0);
    // PA2 is high before the printer is enabled, so the first strobe begins with the low step
    // below.
    userport(0xff, 1);
    ASSERT_EQ(resources_set_value("PrUser", 1), 0);
    ASSERT_EQ(open4(), 0);
    EXPECT_EQ(printer_device_users(0), 2);
    EXPECT_EQ(write4("4"), 0);
    // Takes the user count from 2 to 1; the device stays open, and 'U' still gets through.
    EXPECT_EQ(close4(), 0);
    userport('U', 0);
    userport('U', 1);
    EXPECT_EQ(printer_device_users(0), 1);

    ASSERT_EQ(open4(), 0);
    // The other way round: the user port lets go, and unit 4 goes on writing to the same stream.
    ASSERT_EQ(resources_set_value("PrUser", 0), 0);
    EXPECT_EQ(write4("4"), 0);
    ASSERT_EQ(resources_set_value("PrUser", 1), 0);
    ASSERT_EQ(resources_set_value("Printer4", 0), 0);  // detached while open
    userport('V', 0);
    userport('V', 1);
    ASSERT_EQ(resources_set_value("PrUser", 0), 0);
    EXPECT_EQ(printer_device_users(0), 0);
    // Read once the last user has gone. The order of the characters shows that both printers wrote
    // to one stream, with nothing lost at the changes.
    EXPECT_EQ(content(out_path(0)), "4U4V");
}

TEST_F(PrinterTest, UserPortThatCannotOpenStaysOff)
{
    // PrinterDevice2 is device 1, the number used by PrUserDev and in the log.
    ASSERT_EQ(resources_set_value("PrinterDevice2", "/nonexistent-dir/x.prn"), 0);
    ASSERT_EQ(resources_set_value("PrUserDev", 1), 0);
    // Enabling opens the device at once, so the failure comes back from the setting itself, which
    // keeps its old value 0.
    EXPECT_EQ(resources_set_value("PrUser", 1), -1);
    EXPECT_EQ(resources_get_int("PrUser"), 0);
    EXPECT_NE(new_log().find("Couldn't open device 1."), std::string::npos);
    // The device setting takes a number without a device behind it; the refusal comes when the
    // printer is enabled.
    ASSERT_EQ(resources_set_value("PrUserDev", 7), 0);
    EXPECT_EQ(resources_set_value("PrUser", 1), -1);
    EXPECT_NE(new_log().find("Couldn't open device 7."), std::string::npos);
    // The failed attempts must not leave a user counted, or the check in SetUp would stop the next
    // test.
    EXPECT_EQ(printer_device_users(1), 0);
}

}  // namespace
