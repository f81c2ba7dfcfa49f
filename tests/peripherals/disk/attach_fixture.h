// The attach layer and the flip list on a clean bus, with images made at
// test time.
#pragma once

#include <string>
#include <vector>

#include "frontend/ui.h"
#include "peripherals/disk/attach.h"
#include "peripherals/disk/fliplist.h"
#include "peripherals/disk/vdrive_fixture.h"
#include "peripherals/serial/serial.h"
#include "frontend/ui_internal.h"
#include "peripherals/disk/attach_internal.h"
#include "peripherals/disk/fliplist_internal.h"
#include "peripherals/disk/vdrive_internal.h"
#include "peripherals/serial/serial_internal.h"

class AttachFixture : public testing::Test {
protected:
    VdriveLog log;
    void SetUp() override
    {
        reset();
        attach_init();
    }
    void TearDown() override { reset(); }
    static void reset()
    {
        attach_reset_for_tests();
        fliplist_reset_for_tests();
        vdrive_reset_for_tests();
        serial_reset_for_tests();
        for (unsigned d = 0; d < 4; d++) {
            ui_display_drive_current_image(d, "");
        }
    }
    // A fresh D64 holding one file "NAME" with the given bytes.
    static std::string image_with(const std::string &file, const std::string &name, const Bytes &data)
    {
        std::string path = vd_new_image(file, DISK_IMAGE_TYPE_D64);
        VdriveImage img(path);
        EXPECT_EQ(vd_save(img.vd, name, data), 0);
        return path;
    }
    static vdrive_t *unit(unsigned u) { return attach_get_vdrive(u); }
};
