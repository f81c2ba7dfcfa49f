// The host-directory drive on units 8-11 of a clean bus, each serving a
// fresh directory of the test directory, driven through the operations the
// bus registered for the unit.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "core/resources.h"
#include "peripherals/disk/attach.h"
#include "peripherals/disk/fsdevice.h"
#include "peripherals/disk/vdrive_fixture.h"
#include "peripherals/serial/serial.h"
#include "core/resources_internal.h"
#include "peripherals/disk/attach_internal.h"
#include "peripherals/disk/fsdevice_internal.h"
#include "peripherals/disk/vdrive_internal.h"
#include "peripherals/serial/serial_internal.h"

// Tests reach the drive through dev(), the operations registered on the bus, with vd() as the
// context each operation takes. The helpers below build on these two and default to unit 8.
class FsdeviceFixture : public testing::Test {
protected:
    VdriveLog log;
    std::string top;      // unit 8's directory
    std::string outside;  // beside it
    void SetUp() override
    {
        // State kept by the modules outlives a test, so it is cleared before the set-up as well as
        // after the test.
        reset();
        resources_init("C64");
        ASSERT_EQ(attach_init_resources(), 0);
        ASSERT_EQ(fsdevice_init_resources(), 0);
        // Defaults can reach only resources that are already registered, so this follows the two
        // init calls and comes before the directories are set.
        resources_set_defaults();
        attach_init();
        top = testenv_make_dir("fs");
        outside = testenv_make_dir("outside");
        testenv_write_file(outside + "/canary", "canary");
        for (unsigned u = 8; u <= 11; u++) {
            // Unit 8 serves fs; the others serve fs9, fs10 and fs11, names that some tests spell
            // out.
            const std::string dir = u == 8 ? top : testenv_make_dir("fs" + std::to_string(u));
            ASSERT_EQ(resources_set_value_sprintf("FSDevice%dDir", resource_value_t(dir.c_str()), u), 0);
        }
        // Messages of the set-up must not count as the test's own.
        log.clear();
    }
    void TearDown() override { reset(); }
    static void reset()
    {
        // The drives go first and the resources, which they were set up from, last.
        fsdevice_reset_for_tests();
        attach_reset_for_tests();
        vdrive_reset_for_tests();
        serial_reset_for_tests();
        resources_reset_for_tests();
    }
    static void set(const std::string &name, int value)
    {
        // ASSERT_EQ leaves just this function, so after a failed setting the test still runs on.
        ASSERT_EQ(resources_set_value(name.c_str(), resource_value_t(value)), 0) << name;
    }

    // The unit's bus operations.
    static serial_device_t *dev(unsigned u) { return serial_get_device(u); }
    static vdrive_t *vd(unsigned u) { return attach_get_vdrive(u); }

    // Opens and then flushes the channel, if the device has a flush. The result is that of the
    // open alone.
    static int open(const std::string &name, unsigned sa, unsigned u = 8)
    {
        int rc = dev(u)->open(vd(u), name.data(), static_cast<int>(name.size()), sa);
        if (dev(u)->flush != nullptr) {
            dev(u)->flush(vd(u), sa);
        }
        return rc;
    }
    static int close(unsigned sa, unsigned u = 8) { return dev(u)->close(vd(u), sa); }
    // Reads until the device returns something other than 0. The byte that comes with that status
    // is not part of the data. If the limit is reached first, status is left as it was.
    static Bytes read_all(unsigned sa, unsigned u = 8, int *status = nullptr, size_t limit = 1 << 20)
    {
        Bytes out;
        for (size_t i = 0; i < limit; i++) {
            BYTE b;
            int st = dev(u)->read(vd(u), &b, sa);
            if (st != 0) {
                if (status != nullptr) {
                    *status = st;
                }
                if (st == SERIAL_EOF) {
                    // The filler byte expected along with the end of the file.
                    EXPECT_EQ(b, 0xc7);
                }
                return out;
            }
            out.push_back(b);
        }
        return out;
    }
    // Stops at the first byte that is refused and returns its status; empty data gives 0 without a
    // call.
    static int write_all(unsigned sa, const Bytes &data, unsigned u = 8)
    {
        for (BYTE b : data) {
            int st = dev(u)->write(vd(u), b, sa);
            if (st != 0) {
                return st;
            }
        }
        return 0;
    }
    static std::string status(unsigned u = 8)
    {
        // Reading takes the message away. The limit keeps a channel that never ends from running
        // on.
        Bytes b = read_all(15, u, nullptr, 300);
        return std::string(b.begin(), b.end());
    }
    // PRINT# to channel 15 with its carriage return; the status after it.
    static std::string command(const std::string &text, unsigned u = 8)
    {
        // Errors of the writes are not returned; they can show only in the status that follows the
        // flush.
        write_all(15, Bytes(text.begin(), text.end()), u);
        write_all(15, Bytes{0x0d}, u);
        dev(u)->flush(vd(u), 15);
        return status(u);
    }
    static int save(const std::string &name, const Bytes &data, unsigned u = 8, unsigned sa = 1)
    {
        int rc = open(name, sa, u);
        if (rc != 0) {
            return rc;
        }
        // The channel is closed even after a failed write, so that it is free again. The write's
        // error then wins over that of the close.
        rc = write_all(sa, data, u);
        int c = close(sa, u);
        return rc != 0 ? rc : c;
    }
    static Bytes load(const std::string &name, int *rc = nullptr, unsigned u = 8, unsigned sa = 0)
    {
        int r = open(name, sa, u);
        if (rc != nullptr) {
            *rc = r;
        }
        // An empty result can be a failed open or an empty file; rc tells them apart. Read errors
        // are not reported.
        if (r != 0) {
            return {};
        }
        Bytes b = read_all(sa, u);
        close(sa, u);
        return b;
    }
    // The lines of a listing: "blocks text" with the text as sent (PETSCII),
    // trailing blanks cut; the header first. Checks the links and the end.
    static std::vector<std::string> listing(const std::string &name = "$", unsigned u = 8)
    {
        int rc = open(name, 0, u);
        EXPECT_EQ(rc, 0) << name;
        if (rc != 0) {
            return {};
        }
        int st = 0;
        const Bytes b = read_all(0, u, &st);
        close(0, u);
        EXPECT_EQ(st, SERIAL_EOF);
        std::vector<std::string> lines;
        EXPECT_GE(b.size(), 4u);
        // EXPECT_GE does not stop the function, so a short listing has to be turned away here
        // before it is indexed.
        if (b.size() < 4 || b[0] != 0x01 || b[1] != 0x04) {
            ADD_FAILURE() << "no load address $0401";
            return lines;
        }
        // at is the place in the data, addr the C64 address it would load to; both move on line by
        // line.
        size_t at = 2;
        unsigned addr = 0x0401;
        while (at + 1 < b.size()) {
            const unsigned link = b[at] | (b[at + 1] << 8);
            if (link == 0) {
                EXPECT_EQ(at + 2, b.size()) << "bytes after the end marker";
                return lines;
            }
            // Two link bytes and two bytes of line number, here the block count, come before the
            // text, which ends at a zero byte.
            size_t end = at + 4;
            while (end < b.size() && b[end] != 0) {
                end++;
            }
            // A link is the address of the next line. The header takes 29 bytes, so its link is
            // $0401 + 29 = $041E; the next line takes 32 and links to $043E.
            EXPECT_EQ(link, addr + (end + 1 - at)) << "link of line " << lines.size();
            EXPECT_EQ(end + 1 - at, 32u - (lines.empty() ? 3 : 0)) << "line length " << lines.size();
            addr = link;
            std::string text(b.begin() + static_cast<long>(at) + 4, b.begin() + static_cast<long>(end));
            // For a text of blanks only, npos + 1 is 0 and everything is cut.
            text.erase(text.find_last_not_of(' ') + 1);
            // Blanks before the quote stay: 1 block leaves three of them in the text and 10 blocks
            // two, which keeps the names in one column.
            lines.push_back(std::to_string(b[at + 2] | (b[at + 3] << 8)) + " " + text);
            at = end + 1;
        }
        ADD_FAILURE() << "no end marker";
        return lines;
    }
    std::string at(const std::string &name) const { return top + "/" + name; }
    static bool exists(const std::string &path)
    {
        struct stat st;
        // lstat does not follow links, so a dangling symbolic link counts as existing.
        return lstat(path.c_str(), &st) == 0;
    }
    // A P00 file as cbmconvert writes it (name padded with $A0).
    static Bytes p00(const std::string &c64_name, const Bytes &data, BYTE pad = 0xa0)
    {
        // The header has 26 bytes: the 8 of the mark with its zero, 16 of name and two zeros. A
        // longer name is cut. The drive itself pads with 0, so tests of saved files pass that as
        // pad.
        Bytes b{'C', '6', '4', 'F', 'i', 'l', 'e', 0};
        for (size_t i = 0; i < 16; i++) {
            b.push_back(i < c64_name.size() ? static_cast<BYTE>(c64_name[i]) : pad);
        }
        b.push_back(0);
        b.push_back(0);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
};
