// Image contents: listings of images made by cc1541 compared with its own
// listing, and images that must give no listing.
#include "peripherals/disk/imagecontents.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "peripherals/disk/vdrive_fixture.h"

namespace {

class ImageContentsTest : public testing::Test {
protected:
    VdriveLog log;
};

constexpr size_t kDir = 358 * 256;  // 18/1 of a D64

struct ListedFile {
    int size;
    std::string name;  // up to the first $A0 (cc1541 shows it as a quote)
    std::string type;  // upper case, 5 characters
};

// The file lines of `cc1541 image`: size, "name", type.
std::vector<ListedFile> cc1541_listing(const std::string &image, int *blocks_free)
{
    std::istringstream in(vd_output("cc1541 " + image));
    std::vector<ListedFile> files;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("blocks free.") != std::string::npos) {
            *blocks_free = std::atoi(line.c_str());
            continue;
        }
        size_t q1 = line.find('"');
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])) ||
            q1 == std::string::npos || line.find("\x1b[7m") != std::string::npos) {
            continue;
        }
        size_t q2 = line.find('"', q1 + 1);
        ListedFile f;
        f.size = std::atoi(line.c_str());
        f.name = line.substr(q1 + 1, q2 - q1 - 1);
        f.type = line.substr(line.size() - 5);
        for (std::string *s : {&f.name, &f.type}) {
            for (char &c : *s) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        files.push_back(f);
    }
    return files;
}

std::string name_to_a0(const char *name)
{
    std::string s(name, 16);
    return s.substr(0, s.find('\xa0'));
}

// cc1541 takes lower-case ASCII for the PETSCII capitals; its listing shows
// them as lower case.
// An image with directory art: $A0 inside a name, open, locked and DEL entries.
std::string art_image(const std::string &file, const char *extra = "")
{
    const std::string path = vd_path(file);
    std::remove(path.c_str());
    vd_write_file(vd_path("one.prg"), vd_pattern(5));
    vd_write_file(vd_path("three.prg"), vd_pattern(600));
    const std::string one = vd_path("one.prg"), three = vd_path("three.prg");
    EXPECT_EQ(vd_run("cc1541 -n 'art disk' -i zz " + std::string(extra) + " -f one -w " + one +
                     " -f open -O -w " + one + " -f lock -P -w " + three + " -f 'a#a0b' -w " +
                     one + " -f gone -T DEL -L -f seq1 -T SEQ -w " + one + " " + path),
              0);
    return path;
}

TEST_F(ImageContentsTest, ListingMatchesCc1541)
{
    for (const char *file : {"art.d64", "art.d71", "art.d81"}) {
        SCOPED_TRACE(file);
        const std::string path = art_image(file);
        int cc_free = -1;
        std::vector<ListedFile> expected = cc1541_listing(path, &cc_free);
        ASSERT_EQ(expected.size(), 6u);

        image_contents_t *contents = imagecontents_read_disk(path.c_str());
        ASSERT_NE(contents, nullptr);
        EXPECT_EQ(std::string(contents->name, 16), "ART DISK" + std::string(8, '\xa0'));
        EXPECT_EQ(std::string(contents->id, 2), "ZZ");
        // cc1541 leaves the free counts of the second side of a D71 at 0;
        // the drive counts them, as the 1571 does.
        EXPECT_EQ(contents->blocks_free, std::string(file) == "art.d71" ? 657 : cc_free);
        size_t i = 0;
        for (const image_contents_file_t *f = contents->file_list; f != nullptr; f = f->next, i++) {
            ASSERT_LT(i, expected.size());
            EXPECT_EQ(f->size, expected[i].size) << i;
            EXPECT_EQ(name_to_a0(f->name), expected[i].name) << i;
            EXPECT_EQ(std::string(f->type), expected[i].type) << i;
            if (f->next != nullptr) {
                EXPECT_EQ(f->next->prev, f);
            }
        }
        EXPECT_EQ(i, expected.size());
        // The $A0 inside the name stays, and so do the fill bytes.
        const image_contents_file_t *art = contents->file_list->next->next->next;
        EXPECT_EQ(std::string(art->name, 16), "A\xa0" "B" + std::string(13, '\xa0'));
        EXPECT_STREQ(contents->file_list->next->type, "*PRG ");
        EXPECT_STREQ(contents->file_list->next->next->type, " PRG<");
        imagecontents_destroy(contents);
    }
}

TEST_F(ImageContentsTest, FileNameByNumber)
{
    const std::string path = art_image("names.d64");
    char *first = imagecontents_filename_by_number_disk(path.c_str(), 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first), "ONE" + std::string(13, '\xa0'));
    std::free(first);
    char *sixth = imagecontents_filename_by_number_disk(path.c_str(), 6);
    ASSERT_NE(sixth, nullptr);
    EXPECT_EQ(name_to_a0(sixth), "SEQ1");
    std::free(sixth);
    EXPECT_EQ(imagecontents_filename_by_number_disk(path.c_str(), 0), nullptr);
    EXPECT_EQ(imagecontents_filename_by_number_disk(path.c_str(), 7), nullptr);
    EXPECT_EQ(imagecontents_filename_by_number_disk(vd_path("missing.d64").c_str(), 1), nullptr);
}

TEST_F(ImageContentsTest, TextOfTheListing)
{
    const std::string path = art_image("text.d64");
    image_contents_t *contents = imagecontents_read_disk(path.c_str());
    ASSERT_NE(contents, nullptr);
    char *text = imagecontents_to_string(contents);
    // cc1541 leaves the DOS type bytes at $A0.
    const std::string pad(8, '\xa0');
    auto line = [](const char *size, const std::string &name, const char *type) {
        return std::string(size) + "\"" + name + "\" " + std::string(16 - name.size(), ' ') + type +
               "\n";
    };
    EXPECT_EQ(std::string(text), "0 \"ART DISK" + pad + "\" ZZ\xa0\xa0\xa0\n" +
                                     line("1     ", "ONE", " PRG ") + line("1     ", "OPEN", "*PRG ") +
                                     line("3     ", "LOCK", " PRG<") + line("1     ", "A", " PRG ") +
                                     line("0     ", "GONE", " DEL ") + line("1     ", "SEQ1", " SEQ ") +
                                     "657 blocks free.\n");
    std::free(text);
    imagecontents_destroy(contents);

    image_contents_t *empty = imagecontents_new();
    EXPECT_EQ(empty->blocks_free, -1);
    std::strcpy(empty->name, "TAPE");
    text = imagecontents_to_string(empty);
    EXPECT_STREQ(text, "0 \"TAPE\" \n(eMPTY IMAGE.)\n");
    std::free(text);
    imagecontents_destroy(empty);
}

// Images that give no listing at all; the reading ends.
TEST_F(ImageContentsTest, BrokenDirectoriesGiveNoListing)
{
    struct Case {
        const char *what;
        size_t offset;
        std::string bytes;
    } cases[] = {
        {"chain back to 18/1", kDir, std::string("\x12\x01", 2)},
        {"chain of two sectors in a loop", kDir, std::string("\x12\x04", 2)},
        {"link beyond the last track", kDir, std::string("\x24\x00", 2)},
        {"link to a sector beyond the track", kDir, std::string("\x12\x13", 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = art_image("broken.d64");
        std::string image = testenv_read_file(path);
        image.replace(c.offset, c.bytes.size(), c.bytes);
        if (std::string(c.what) == "chain of two sectors in a loop") {
            image.replace(kDir + 3 * 256, 2, "\x12\x01");  // 18/4 back to 18/1
        }
        testenv_write_file(path, image);
        EXPECT_EQ(imagecontents_read_disk(path.c_str()), nullptr);
    }
    // A BAM sector with an error byte: the image cannot be read.
    const std::string path = art_image("errors.d64");
    std::string image = testenv_read_file(path);
    image += std::string(683, '\x01');
    image[174848 + 357] = 2;
    testenv_write_file(path, image);
    EXPECT_EQ(imagecontents_read_disk(path.c_str()), nullptr);
}

}  // namespace
