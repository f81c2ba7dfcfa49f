// The flip list: rings of images per unit, stepping through them with
// attaching, and every call on an empty ring.
#include "peripherals/disk/fliplist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "peripherals/disk/attach_fixture.h"

namespace {

// Each test drives the flip list through its public calls, on two D64 images built anew in SetUp.
// fliplist_add_image takes no argument and records the image attached last, so a test attaches
// first and adds right after. ring() then reads the entries from the current one on, and the tests
// compare that order, the name of the attached disk and the log text. Stepping with
// fliplist_attach_next changes both the current entry and the disk in the drive.
class FliplistTest : public AttachFixture {
protected:
    std::string a, b;
    void SetUp() override
    {
        // The override hides the fixture's SetUp, so it is called explicitly, before any image is
        // made.
        AttachFixture::SetUp();
        // The two images differ in file name and pattern, so loading a file tells which disk is in
        // the drive.
        a = image_with("a.d64", "A", vd_pattern(3, 1));
        b = image_with("b.d64", "B", vd_pattern(3, 2));
    }
    // The names from the current entry once around the ring.
    static std::vector<std::string> ring(unsigned u)
    {
        std::vector<std::string> names;
        // The walk relies on fliplist_get_next returning null after one full round. An empty ring
        // has a null head and gives an empty vector.
        for (fliplist_entry_t *e = fliplist_get_head(u); e != nullptr; e = fliplist_get_next(e)) {
            names.push_back(fliplist_get_entry_name(e));
            EXPECT_EQ(fliplist_get_entry_unit(e), static_cast<int>(u));
        }
        return names;
    }
};

TEST_F(FliplistTest, RingOfTwoStepsBothWaysAndAttaches)
{
    ASSERT_EQ(attach_disk_image(8, a.c_str()), 0);
    fliplist_add_image();
    ASSERT_EQ(attach_disk_image(8, b.c_str()), 0);
    fliplist_add_image();
    // A new entry becomes the current one: b was added last, so it comes first and a follows.
    EXPECT_EQ(ring(8), (std::vector<std::string>{b, a}));
    EXPECT_EQ(fliplist_get_current_name(8), b);
    // With two entries, next and previous are the same one.
    EXPECT_EQ(fliplist_get_next_name(8), a);
    EXPECT_EQ(fliplist_get_prev_name(8), a);
    const std::string text = log.text();
    EXPECT_NE(text.find("Adding `" + a + "' to fliplist[8]"), std::string::npos);
    EXPECT_NE(text.find("Fliplist[8] contains:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tUnit 8 " + b + " (n: " + a + ", p:" + a + ")"), std::string::npos);

    // A second argument of 1 steps forward, from b to a; the 0 further down steps back, from a to
    // b.
    fliplist_attach_next(8, 1);
    EXPECT_STREQ(attach_get_disk_name(8), a.c_str());
    // Reading the file proves that the disk contents changed, not just the recorded name.
    EXPECT_EQ(vd_load(unit(8), "A"), vd_pattern(3, 1));
    fliplist_attach_next(8, 0);
    EXPECT_STREQ(attach_get_disk_name(8), b.c_str());
    EXPECT_EQ(fliplist_get_current_name(8), b);
    EXPECT_EQ(ring(9), std::vector<std::string>{});
}

TEST_F(FliplistTest, RingOfOneStepsOntoItselfAndEmptiesOnRemoval)
{
    ASSERT_EQ(attach_disk_image(9, a.c_str()), 0);
    fliplist_add_image();
    EXPECT_EQ(ring(9), std::vector<std::string>{a});
    attach_detach_disk_image(9);
    // Detaching left the ring as it was, so the step goes from the only entry to itself and
    // attaches it again.
    fliplist_attach_next(9, 1);
    EXPECT_STREQ(attach_get_disk_name(9), a.c_str());
    // Unit -1: the unit of the image attached last.
    fliplist_remove(-1, nullptr);
    EXPECT_EQ(ring(9), std::vector<std::string>{});
    EXPECT_NE(log.text().find("Removing `" + a + "' from fliplist[9]"), std::string::npos);
    EXPECT_NE(log.text().find("Fliplist[9] contains:\n\tnothing"), std::string::npos);
    EXPECT_STREQ(attach_get_disk_name(9), a.c_str());  // the image stays
}

TEST_F(FliplistTest, RemovalByName)
{
    ASSERT_EQ(attach_disk_image(8, a.c_str()), 0);
    fliplist_add_image();
    fliplist_add_image();  // the same image twice: two entries
    ASSERT_EQ(attach_disk_image(8, b.c_str()), 0);
    fliplist_add_image();
    EXPECT_EQ(ring(8), (std::vector<std::string>{b, a, a}));

    log.clear();
    fliplist_remove(8, "nothere.d64");
    EXPECT_NE(log.text().find("Cannot remove `nothere.d64'; not found in fliplist[8]"),
              std::string::npos);
    fliplist_remove(8, a.c_str());  // not the current one: silently
    // One call removes one entry, so the second a stays.
    EXPECT_EQ(ring(8), (std::vector<std::string>{b, a}));
    EXPECT_EQ(log.text().find("Removing"), std::string::npos);
    fliplist_remove(8, b.c_str());  // the current one by its name
    // After the current entry is removed, the remaining one takes its place.
    EXPECT_EQ(ring(8), std::vector<std::string>{a});
    EXPECT_NE(log.text().find("Removing `" + b + "' from fliplist[8]"), std::string::npos);
}

TEST_F(FliplistTest, EveryCallOnAnEmptyRingDoesNothing)
{
    struct Case {
        const char *what;
        void (*call)();
    } cases[] = {
        {"next", [] { fliplist_attach_next(8, 1); }},
        {"previous", [] { fliplist_attach_next(8, 0); }},
        {"remove current of unit -1", [] { fliplist_remove(-1, nullptr); }},
        {"remove by name", [] { fliplist_remove(8, "x.d64"); }},
        {"add without an image attached", [] { fliplist_add_image(); }},
        {"unit outside 8-11", [] { fliplist_attach_next(12, 1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        c.call();
        const std::string text = log.text();
        // Exactly one newline means that each call reports its refusal in a single log line.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_EQ(text.find("Error"), std::string::npos) << text;
        EXPECT_EQ(attach_get_disk_name(8), nullptr);
        EXPECT_EQ(fliplist_get_head(8), nullptr);
        EXPECT_EQ(fliplist_get_current_name(8), nullptr);
    }
    // With an image on unit 10 the empty ring of unit 8 is still left alone.
    ASSERT_EQ(attach_disk_image(10, a.c_str()), 0);
    log.clear();
    fliplist_attach_next(8, 1);
    // Rings are kept per unit, so an image on unit 10 gives unit 8 nothing to step to.
    EXPECT_EQ(attach_get_disk_name(8), nullptr);
    EXPECT_NE(log.text().find("Fliplist[8] is empty"), std::string::npos);
}

}  // namespace
