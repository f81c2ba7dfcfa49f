// The drive core started on ROMs of our own, written at test time.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "c64/maincpu.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "core/sysfile.h"
#include "core/sysfile_internal.h"
#include "core/util.h"
#include "drive/drive.h"
#include "drive/drive_internal.h"
#include "drive/drivecpu.h"
#include "peripherals/disk/diskimage.h"
#include "peripherals/disk/gcr.h"
#include "support/testenv.h"

// A ROM image: size bytes of $EA with program at `at` (an address of the
// drive) and the reset vector pointing there.
inline std::string drive_test_rom(int size, const std::vector<BYTE> &program = {}, int at = 0xc000)
{
    // Bytes the program does not cover stay $EA, which is NOP on the 6502, so a CPU started at the
    // vector slides on through them.
    std::string rom(static_cast<size_t>(size), '\xea');
    // The image always ends at $FFFF: 0x4000 bytes start at $C000, 0x2000 bytes at $E000. A
    // non-empty program must therefore lie at or above base and end below the vector at $FFFC.
    const int base = 0x10000 - size;
    for (size_t i = 0; i < program.size(); i++) {
        rom[static_cast<size_t>(at - base) + i] = static_cast<char>(program[i]);
    }
    // The 6502 reads its vector low byte first, so $C000 is stored as $00 at $FFFC and $C0 at
    // $FFFD.
    rom[static_cast<size_t>(0xfffc - base)] = static_cast<char>(at & 0xff);
    rom[static_cast<size_t>(0xfffd - base)] = static_cast<char>(at >> 8);
    return rom;
}

class DriveFixture : public testing::Test {
protected:
    std::string dir;
    std::vector<std::string> asked;

    void SetUp() override
    {
        testenv_init();
        reset();
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(sysfile_init("C64"), 0);
        ASSERT_EQ(sysfile_init_resources(), 0);
        ASSERT_EQ(drive_init_resources(), 0);
        ASSERT_EQ(resources_set_defaults(), 0);
        dir = testenv_make_dir("roms");
        // Set after the defaults, so that they cannot replace the directory the ROM files are
        // written to.
        ASSERT_EQ(resources_set_value("Directory", resource_value_t(dir.c_str())), 0);
        drive_hooks = {nullptr, nullptr, nullptr, nullptr};
    }
    void TearDown() override
    {
        // Images are detached before they are freed, so that no drive is left with a pointer to
        // one. The loop covers images a test has already detached or never attached, and ignores
        // the result.
        for (diskimage_t *image : images) {
            drive_detach_image(image, 8);
            diskimage_close(image);
            std::free(image);
        }
        reset();
    }
    static void reset()
    {
        drive_reset_for_tests();
        sysfile_reset_for_tests();
        resources_reset_for_tests();
        maincpu_clk = 0;
    }
    void write_rom(const std::string &name, const std::string &bytes)
    {
        testenv_write_file(dir + "/" + name, bytes);
    }
    // Starts the drives with a 1541 ROM holding program at $C000.
    void start_1541(const std::vector<BYTE> &program = {})
    {
        // With 0x4000 bytes the image starts at $C000, so the program sits at offset 0 of the
        // file.
        write_rom("dos1541", drive_test_rom(0x4000, program));
        drive_init(985248, 1022730);
        ASSERT_EQ(drive[0].type, DRIVE_TYPE_1541);
    }
    // Returns nullptr if the image cannot be opened. Otherwise the fixture owns the result and
    // frees it in TearDown; a test must not free it.
    diskimage_t *open_image(const std::string &path)
    {
        auto *image = static_cast<diskimage_t *>(xcalloc(1, sizeof(diskimage_t)));
        image->name = stralloc(path.c_str());
        if (diskimage_open(image) < 0) {
            std::free(image->name);
            std::free(image);
            return nullptr;
        }
        images.push_back(image);
        return image;
    }
    diskimage_t *blank_d64(const std::string &name)
    {
        const std::string path = testenv_dir() + "/" + name;
        if (diskimage_create(path.c_str(), DISK_IMAGE_TYPE_D64) < 0) {
            return nullptr;
        }
        return open_image(path);
    }
    std::vector<diskimage_t *> images;
};
