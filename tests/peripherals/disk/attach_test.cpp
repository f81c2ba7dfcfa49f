// The attach layer: units 8-11 as virtual drives, attaching and detaching
// images through every layer, with fake layers that accept or refuse.
#include "peripherals/disk/attach.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "peripherals/disk/attach_fixture.h"

namespace {

class AttachTest : public AttachFixture {};

// Both fakes append to this list, so its order is the order of the calls. It outlives a single
// test, so a test clears it before the step it wants to look at.
std::vector<std::string> trace;

// A layer is installed as a plain function pointer, which cannot carry a captured value; the
// template argument gives each result its own function instead. On unit 8, fake_attach<0> records
// "attach+8 name" and accepts, while fake_attach<-1> records "attach-8 name" and refuses.
template <int Result>
int fake_attach(diskimage_t *image, unsigned int unit)
{
    trace.push_back("attach" + std::string(Result == 0 ? "+" : "-") + std::to_string(unit) + " " +
                    image->name);
    return Result;
}

// The letter is a template argument for the same reason as the result above: it is what tells the
// layers apart in the trace, as in "detach W8 name".
template <char Name>
void fake_detach(diskimage_t *image, unsigned int unit)
{
    trace.push_back(std::string("detach ") + Name + std::to_string(unit) + " " + image->name);
}

// A D64 with error bytes whose BAM block reads with error 20.
std::string image_with_bad_bam(const std::string &file)
{
    std::string path = vd_new_image(file, DISK_IMAGE_TYPE_D64);
    // One error byte per block goes behind the 174848 data bytes, which gives the 175531 checked
    // below. Block 357 is track 18 sector 0, after 17 tracks of 21 sectors, and its byte 2 makes
    // the read report 20.
    std::string bytes = testenv_read_file(path) + std::string(683, '\x01');
    bytes[174848 + 357] = 2;
    testenv_write_file(path, bytes);
    EXPECT_EQ(bytes.size(), 175531u);
    return path;
}

TEST_F(AttachTest, EveryUnitAnswersAndAttachMakesItAVirtualDrive)
{
    // The value u & 1 gives units 8 and 10 the setting 0 and units 9 and 11 the setting 1, so the
    // loop sees a drive without a disk under both.
    for (unsigned u = 8; u <= 11; u++) {
        SCOPED_TRACE(u);
        ASSERT_NE(unit(u), nullptr);
        EXPECT_EQ(unit(u)->image, nullptr);
        ASSERT_NE(serial_get_device(u), nullptr);
        EXPECT_TRUE(serial_get_device(u)->in_use);
        EXPECT_EQ(attach_unit_table[u - 8].serial, serial_get_device(u));
        EXPECT_EQ(attach_unit_table[u - 8].vdrive, unit(u));
        // Without a disk, with and without the host-directory setting.
        EXPECT_EQ(attach_set_file_system_device(u & 1, u), 0);
        EXPECT_EQ(vd_open(unit(u), "FILE", 2), 2);
        EXPECT_EQ(vd_status(unit(u)), "74,DRIVE NOT READY,18,00\r");
    }
    // 7 and 12 are the neighbours of the valid range 8 to 11. Both get a null pointer and leave a
    // message in the log.
    EXPECT_EQ(attach_get_vdrive(7), nullptr);
    EXPECT_EQ(attach_get_vdrive(12), nullptr);
    EXPECT_NE(log.text().find("Wrong unit for vdrive"), std::string::npos);

    const Bytes data = vd_pattern(300);
    const std::string path = image_with("a.d64", "PROG", data);
    ASSERT_EQ(attach_disk_image(9, path.c_str()), 0);
    EXPECT_STREQ(attach_get_disk_name(9), path.c_str());
    EXPECT_STREQ(serial_get_device(9)->name, "1541 Disk Drive");
    // The user interface counts drives from 0, so unit 9 shows up as drive 1.
    EXPECT_STREQ(ui_drive_current_image_for_tests(1), path.c_str());
    EXPECT_EQ(vd_status(unit(9)), "73,VIRTUAL DRIVE EMULATION V2.2,00,00\r");
    EXPECT_EQ(vd_load(unit(9), "PROG"), data);

    attach_detach_disk_image(9);
    EXPECT_EQ(attach_get_disk_name(9), nullptr);
    EXPECT_EQ(unit(9)->image, nullptr);
    EXPECT_STREQ(ui_drive_current_image_for_tests(1), "");
    EXPECT_EQ(vd_open(unit(9), "PROG", 0), 2);

    // The refusals come after the good path, with a file that does exist, so that the unit number
    // or the null name is the reason for the failure.
    EXPECT_EQ(attach_disk_image(7, path.c_str()), -1);
    EXPECT_EQ(attach_disk_image(8, nullptr), -1);
    EXPECT_NE(log.text().find("No name, cannot attach floppy image."), std::string::npos);
    attach_detach_disk_image(12);
    EXPECT_NE(log.text().find("Cannot detach unit 12."), std::string::npos);
}

TEST_F(AttachTest, DetachOfAllUnitsAndShutdownCloseEveryImage)
{
    const std::string path = image_with("all.d64", "X", vd_pattern(3));
    for (unsigned u = 8; u <= 11; u++) {
        ASSERT_EQ(attach_disk_image(u, path.c_str()), 0);
    }
    // Unit -1 stands for all four units at once.
    attach_detach_disk_image(-1);
    for (unsigned u = 8; u <= 11; u++) {
        EXPECT_EQ(attach_get_disk_name(u), nullptr);
    }
    ASSERT_EQ(attach_disk_image(10, path.c_str()), 0);
    // Shutdown takes the image off the unit but leaves the virtual drive in place, which is why
    // unit(10) can still be dereferenced below.
    attach_shutdown();
    EXPECT_EQ(attach_get_disk_name(10), nullptr);
    EXPECT_EQ(unit(10)->image, nullptr);
}

TEST_F(AttachTest, AFailedOpenKeepsTheOldImageAndItsFiles)
{
    const Bytes data = vd_pattern(600);
    const std::string path = image_with("keep.d64", "KEEP", data);
    ASSERT_EQ(attach_disk_image(8, path.c_str()), 0);
    // The file stays open across the failed attach. One byte is read before it and the rest after
    // it, and 600 bytes need three blocks of 254, so the later reads still have to reach the old
    // image.
    ASSERT_EQ(vd_open(unit(8), "KEEP", 2), 0);
    BYTE first = 0;
    ASSERT_EQ(vdrive_iec_read(unit(8), &first, 2), 0);

    EXPECT_EQ(attach_disk_image(8, vd_path("missing.d64").c_str()), -1);
    EXPECT_NE(log.text().find("Cannot open file `" + vd_path("missing.d64") + "'."),
              std::string::npos);
    EXPECT_STREQ(attach_get_disk_name(8), path.c_str());
    Bytes rest = vd_read_all(unit(8), 2);
    rest.insert(rest.begin(), first);
    EXPECT_EQ(rest, data);
}

TEST_F(AttachTest, AnImageReplacedWhileAFileIsWrittenGetsThatFile)
{
    const std::string old_path = vd_new_image("old.d64", DISK_IMAGE_TYPE_D64);
    const std::string new_path = vd_new_image("new.d64", DISK_IMAGE_TYPE_D64);
    ASSERT_EQ(attach_disk_image(8, old_path.c_str()), 0);
    const Bytes data = vd_pattern(700, 3);
    ASSERT_EQ(vd_open(unit(8), "HALF,S,W", 2), 0);
    ASSERT_EQ(vd_write_all(unit(8), 2, data), 0);

    // Replacing the image must close the open write channel while the old image is still there. Of
    // the 700 bytes, 508 fill two blocks and 192 belong to a last, partly filled one, which would
    // be lost without that close.
    ASSERT_EQ(attach_disk_image(8, new_path.c_str()), 0);
    // Channels 0 to 14 carry files; 15 is the command channel and is left out.
    for (int sa = 0; sa < 15; sa++) {
        EXPECT_EQ(unit(8)->channels[sa].mode, BUFFER_NOT_IN_USE) << sa;
    }
    attach_detach_disk_image(8);
    // The old image is opened on its own, apart from unit 8, so the file is read from what reached
    // the disk file. The validate command then has to succeed on the result.
    VdriveImage old_img(old_path);
    EXPECT_EQ(vd_load(old_img.vd, "HALF,S", nullptr, 2), data);
    EXPECT_EQ(vd_command(old_img.vd, "V"), "00, OK,00,00\r");
}

TEST_F(AttachTest, ReadOnlySettingAppliesToTheNextAttach)
{
    const std::string path = vd_new_image("ro.d64", DISK_IMAGE_TYPE_D64);
    EXPECT_EQ(attach_set_readonly(1, 11), 0);
    ASSERT_EQ(attach_disk_image(11, path.c_str()), 0);
    EXPECT_EQ(vd_save(unit(11), "NO", vd_pattern(4)), 2);
    EXPECT_EQ(vd_status(unit(11)), "26,WRITE PROTECT ON,00,00\r");
    // Clearing the setting does not touch the attached image by itself; the attach on the next
    // line brings it into effect, and the save then succeeds.
    EXPECT_EQ(attach_set_readonly(0, 11), 0);
    ASSERT_EQ(attach_disk_image(11, path.c_str()), 0);
    EXPECT_EQ(vd_save(unit(11), "YES", vd_pattern(4)), 0);
}

// The settings take their factory values before the drives exist.
TEST_F(AttachTest, SettersWorkBeforeTheDrivesExist)
{
    // SetUp has already called attach_init, so the drives are taken away again first. Both setters
    // must return 0 even then, while attaching fails.
    reset();
    EXPECT_EQ(attach_set_file_system_device(0, 9), 0);
    EXPECT_EQ(attach_set_readonly(1, 9), 0);
    EXPECT_EQ(attach_get_vdrive(9), nullptr);
    EXPECT_EQ(attach_disk_image(9, "x.d64"), -1);
    attach_init();
    EXPECT_NE(attach_get_vdrive(9), nullptr);
}

// Units 10 and 11 have the virtual drive only: an image it refuses leaves
// the unit without image and the drive without a pointer to it.
TEST_F(AttachTest, ARefusedImageLeavesNoImageBehind)
{
    const std::string bad = image_with_bad_bam("badbam.d64");
    const std::string good = image_with("good.d64", "G", vd_pattern(5));
    ASSERT_EQ(attach_set_file_system_device(0, 10), 0);
    ASSERT_EQ(attach_disk_image(10, good.c_str()), 0);
    // Unlike a file that cannot be opened, a refused image costs the unit its old one: the good
    // image attached just before is gone as well.
    EXPECT_EQ(attach_disk_image(10, bad.c_str()), -1);
    EXPECT_NE(log.text().find("Cannot access BAM."), std::string::npos);
    EXPECT_EQ(attach_get_disk_name(10), nullptr);
    EXPECT_EQ(unit(10)->image, nullptr);
    int rc = 0;
    vd_load(unit(10), "$", &rc);
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(vd_status(unit(10)), "74,DRIVE NOT READY,18,00\r");
    // The drive goes on with the next image.
    ASSERT_EQ(attach_disk_image(10, good.c_str()), 0);
    EXPECT_EQ(vd_load(unit(10), "G"), vd_pattern(5));
}

TEST_F(AttachTest, ImagesOfUnits8And9GoToEveryLayerInOrder)
{
    const std::string good = image_with("layers.d64", "L", vd_pattern(5));
    const std::string bad = image_with_bad_bam("layersbad.d64");
    attach_set_layer_for_tests(ATTACH_LAYER_DRIVE, fake_attach<0>, fake_detach<'D'>);
    attach_set_layer_for_tests(ATTACH_LAYER_FDC, fake_attach<-1>, fake_detach<'F'>);
    attach_set_layer_for_tests(ATTACH_LAYER_WD1770, fake_attach<-1>, fake_detach<'W'>);
    trace.clear();

    // The drive layer takes an image the virtual drive refuses.
    ASSERT_EQ(attach_disk_image(8, bad.c_str()), 0);
    EXPECT_EQ(trace, (std::vector<std::string>{"attach+8 " + bad, "attach-8 " + bad,
                                               "attach-8 " + bad}));
    EXPECT_STREQ(attach_get_disk_name(8), bad.c_str());
    EXPECT_EQ(unit(8)->image, nullptr);
    trace.clear();

    // The next image: the old one off every layer, WD1770 first.
    ASSERT_EQ(attach_disk_image(8, good.c_str()), 0);
    EXPECT_EQ(trace, (std::vector<std::string>{"detach W8 " + bad, "detach F8 " + bad,
                                               "detach D8 " + bad, "attach+8 " + good,
                                               "attach-8 " + good, "attach-8 " + good}));
    EXPECT_EQ(vd_load(unit(8), "L"), vd_pattern(5));

    // Nobody accepts: no image.
    attach_set_layer_for_tests(ATTACH_LAYER_DRIVE, fake_attach<-1>, fake_detach<'D'>);
    trace.clear();
    // The attach first takes the good image off three layers and then meets three refusals, six
    // entries in all. The detach that follows finds no image and adds none.
    EXPECT_EQ(attach_disk_image(8, bad.c_str()), -1);
    EXPECT_EQ(attach_get_disk_name(8), nullptr);
    EXPECT_EQ(unit(8)->image, nullptr);
    attach_detach_disk_image(8);
    EXPECT_EQ(trace.size(), 6u);  // three detaches of the good image, three refusals

    // Units 10 and 11 never meet those layers.
    trace.clear();
    ASSERT_EQ(attach_disk_image(11, good.c_str()), 0);
    attach_detach_disk_image(11);
    EXPECT_TRUE(trace.empty());
}

}  // namespace
