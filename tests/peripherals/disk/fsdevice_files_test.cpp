// The host-directory drive: attaching, plain and P00 files, the P00 host
// names, listings, the status channel and the settings.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/charset.h"
#include "core/cmdline.h"
#include "core/cmdline_internal.h"
#include "peripherals/disk/fsdevice_fixture.h"

namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class FsdeviceFilesTest : public FsdeviceFixture {};

// The header line of a listing of path.
std::string header_of(const std::string &path)
{
    // Builds the string that listing() returns for a header: block number 0, $12 (reverse on),
    // then the quoted path. The path is cut to 16 characters, the width of a name in a listing.
    std::string shown;
    for (char c : path.substr(0, 16)) {
        shown += static_cast<char>(charset_ascii_to_petscii_char(static_cast<BYTE>(c)));
    }
    return "0 \x12\"" + shown + "\"";
}

TEST_F(FsdeviceFilesTest, UnitsWithoutImageAreHostDrivesUntilAnImageComes)
{
    for (unsigned u = 8; u <= 11; u++) {
        SCOPED_TRACE(u);
        EXPECT_STREQ(dev(u)->name, "FS Drive");
        // Reading channel 15 uses the message up: the first read gets the start message, the
        // second already finds 00.
        EXPECT_EQ(status(u), "73,ZEKO FS DRIVER V2.0,00,00\r");
        EXPECT_EQ(status(u), "00, OK,00,00\r");
    }
    const std::string image = vd_new_image("a.d64", DISK_IMAGE_TYPE_D64);
    ASSERT_EQ(attach_disk_image(8, image.c_str()), 0);
    EXPECT_STREQ(dev(8)->name, "1541 Disk Drive");
    EXPECT_EQ(vd(8)->image_format, VDRIVE_IMAGE_FORMAT_1541);
    attach_detach_disk_image(8);
    EXPECT_STREQ(dev(8)->name, "FS Drive");
    // The start message was read before the image came, so seeing it again shows that detaching
    // sets the host drive up anew.
    EXPECT_EQ(status(8), "73,ZEKO FS DRIVER V2.0,00,00\r");

    // The setting off: a virtual drive without disk.
    set("FileSystemDevice9", 0);
    // The unit is now a 1541 without a disk. Its error is taken from the vdrive itself, since the
    // host drive no longer answers for unit 9.
    EXPECT_STREQ(dev(9)->name, "1541 Disk Drive");
    EXPECT_EQ(open("FILE", 2, 9), 2);
    EXPECT_EQ(vd_status(vd(9)), "74,DRIVE NOT READY,18,00\r");
    set("FileSystemDevice9", 1);
    EXPECT_STREQ(dev(9)->name, "FS Drive");
}

TEST_F(FsdeviceFilesTest, PlainFilesSaveLoadAndRefuse)
{
    set("FSDevice8SaveP00", 0);
    const Bytes data = vd_pattern(700);
    ASSERT_EQ(save("PROG", data), 0);
    EXPECT_EQ(vd_read_file(at("prog")), data);  // unshifted letters: lower case
    EXPECT_EQ(status(), "00, OK,00,00\r");
    int rc = 0;
    EXPECT_EQ(load("PROG", &rc), data);
    // The drive number before the colon and the type and mode after the commas are not part of the
    // name that is looked up.
    EXPECT_EQ(load("0:PROG,P,R", &rc), data);

    // Each row fails at its open. Secondary address 1 saves, so an existing name or a wildcard is
    // refused; address 0 loads, so a missing name is. The directory cannot be opened on address 2.
    struct Case {
        const char *name;
        unsigned sa;
        int rc;
        const char *status;
    } cases[] = {
        {"PROG", 1, 2, "63,FILE EXISTS,00,00\r"},
        {"prog", 1, 2, "63,FILE EXISTS,00,00\r"},  // shifted letters: another case, same file
        {"NEW*", 1, 2, "33,SYNTAX ERROR,00,00\r"},
        {"NONE", 0, 2, "62,FILE NOT FOUND,00,00\r"},
        {"$", 2, 2, "60,WRITE FILE OPEN,00,00\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open(c.name, c.sa), c.rc);
        // The result is not checked: the open failed, so there may be no channel to close.
        close(c.sa);
        EXPECT_EQ(status(), c.status);
    }
    // An error goes to the log as well as to the status channel.
    EXPECT_NE(log.text().find("Fsdevice: ERR = 62, FILE NOT FOUND"), std::string::npos);
    // The refused saves must not have touched the file they named.
    EXPECT_EQ(vd_read_file(at("prog")), data);

    // A channel in use.
    ASSERT_EQ(open("PROG", 2), 0);
    // The second open must fail without harming the first: the first close below still finds the
    // channel and returns 0, the next finds none and returns 2.
    EXPECT_EQ(open("PROG", 2), 2);
    EXPECT_EQ(status(), "70,NO CHANNEL,00,00\r");
    EXPECT_EQ(close(2), 0);
    EXPECT_EQ(close(2), 2);
}

TEST_F(FsdeviceFilesTest, HostNamesMatchWithoutRegardToCaseAndWildcardsInNameOrder)
{
    // The files are made out of name order, so * giving ALPHA shows that the search sorts. It
    // sorts by byte value, upper case first: ?ETA fits both Zeta and beta and gets Zeta, as Z is
    // $5A and b is $62. An entry without content becomes a directory.
    struct Host {
        const char *name;
        const char *content;
    } hosts[] = {{"Zeta", "z"}, {"beta", "b"}, {"ALPHA", "a"}, {"gamma.p00", "p"}, {"sub", nullptr}};
    for (const Host &h : hosts) {
        if (h.content != nullptr) {
            testenv_write_file(at(h.name), h.content);
        } else {
            mkdir(at(h.name).c_str(), 0700);
        }
    }
    struct Case {
        const char *name;
        const char *content;  // null: not found
    } cases[] = {
        {"ALPHA", "a"}, {"alpha", "a"}, {"BETA", "b"},   {"ZETA", "z"},  {"*", "a"},
        {"B*", "b"},    {"?ETA", "z"},  {"Z???", "z"},   {"ZET", nullptr}, {"ZETA?", nullptr},
        {"SUB", nullptr}, {"S*", nullptr},  // a directory is no file
        {"G*", nullptr},                    // P00 files are left to the P00 search
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each load runs twice, to show that neither a found file nor a failed search changes the
        // outcome of the next one.
        for (int run = 0; run < 2; run++) {
            int rc = 0;
            const Bytes b = load(c.name, &rc);
            if (c.content == nullptr) {
                EXPECT_EQ(rc, 2);
                EXPECT_EQ(status(), "62,FILE NOT FOUND,00,00\r");
            } else {
                EXPECT_EQ(std::string(b.begin(), b.end()), c.content);
            }
        }
    }
}

TEST_F(FsdeviceFilesTest, P00BaseNames)
{
    // The expected names fit a shortening that stops at 8 characters: underscores (from blanks) go
    // first, then vowels from the right, then other letters from the right. HELLO_WORLD has 11: it
    // loses the underscore, the O of WORLD and the O of HELLO, which leaves HELLWRLD. Digits are
    // kept until the final cut, as in X1Y2Z345. A name with nothing usable becomes a single
    // underscore.
    struct Case {
        const char *c64;
        const char *base;
    } cases[] = {
        {"MY-LONG PROGRAM NAME", "MYLNGPRG"},
        {"HELLO", "HELLO"},
        {"hello world", "HELLWRLD"},
        {"A B", "A_B"},
        {"", "_"},
        {"!\"#", "_"},
        {"ABCDEFGHIJKLMNOP", "BCDFGHJK"},
        {"12345678901", "12345678"},
        {"AEIOUAEIOU", "AEIOUAEI"},
        {"X1Y2Z3W4V5", "X1Y2Z345"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.c64);
        // Room for the 8 characters of the longest base name and the closing zero.
        char out[9];
        fsdevice_convert_p00_name(reinterpret_cast<const BYTE *>(c.c64),
                                  static_cast<unsigned>(std::string(c.c64).size()), out);
        EXPECT_STREQ(out, c.base);
    }
}

TEST_F(FsdeviceFilesTest, P00HostNameExtensions)
{
    // The end of the name decides: a dot, a type letter in either case and exactly two digits.
    // What stands before may be long or hold blanks, but a further extension, as in a.p00.txt,
    // makes it an ordinary file (-1).
    struct Case {
        const char *name;
        int type;
    } cases[] = {
        {"A.P00", FT_PRG}, {"a.p17", FT_PRG}, {"x.S99", FT_SEQ}, {"x.d00", FT_DEL}, {"x.U01", FT_USR},
        {"x.r02", FT_REL}, {"x.Q00", -1},     {"x.P0", -1},      {"x.P000", -1},    {"x.PA0", -1},
        {"P00", -1},       {"a.p00.txt", -1}, {"long name here.p05", FT_PRG},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(p00_check_name(c.name), c.type) << c.name;
    }
}

TEST_F(FsdeviceFilesTest, SavedP00FilesNumberAndLoadByTheirC64Names)
{
    // The first two names both shorten to MYLNGPRG, so the second save has to move on to the
    // extension .P01 instead of overwriting the first.
    const Bytes first = vd_pattern(300, 1), second = vd_pattern(20, 2);
    ASSERT_EQ(save("MY-LONG PROGRAM NAME", first), 0);
    ASSERT_EQ(save("MY LONG PROGRAM", second), 0);
    // Type and mode in the name make this a sequential file, hence the S in its host extension.
    ASSERT_EQ(save("DATA,S,W", Bytes{1, 2, 3}, 8, 2), 0);
    // The C64 name has 20 characters and the header keeps 16, the last one a blank. The drive pads
    // shorter names with zero bytes, so the pad is given as 0 here.
    const Bytes header1 = p00("MY-LONG PROGRAM ", first, 0);
    EXPECT_EQ(vd_read_file(at("MYLNGPRG.P00")), header1);
    EXPECT_EQ(vd_read_file(at("MYLNGPRG.P01")), p00("MY LONG PROGRAM", second, 0));
    EXPECT_EQ(vd_read_file(at("DATA.S00")), p00("DATA", Bytes{1, 2, 3}, 0));
    EXPECT_EQ(load("MY-LONG PROGRAM "), first);
    EXPECT_EQ(load("MY LONG*"), second);  // the first matching P00 in name order is .P01's
    EXPECT_EQ(load("DATA"), (Bytes{1, 2, 3}));
    // A C64 name already there.
    EXPECT_EQ(open("DATA", 1), 2);
    // The type does not matter for this: DATA is a sequential file, and a save that asks for no
    // type is refused all the same.
    EXPECT_EQ(status(), "63,FILE EXISTS,00,00\r");
    // ConvertP00 off: P00 files are plain files by their host names.
    set("FSDevice8ConvertP00", 0);
    // The host name is DATA.S00, so the bare C64 name finds nothing while the headers are not
    // looked at.
    int rc = 0;
    load("DATA", &rc);
    EXPECT_EQ(rc, 2);
    // Read as a plain file, it delivers its 26 header bytes too.
    EXPECT_EQ(load("data.s00"), p00("DATA", Bytes{1, 2, 3}, 0));
    // Unit 11 saves plain files by default.
    ASSERT_EQ(save("PLAIN", first, 11), 0);
    EXPECT_EQ(vd_read_file(testenv_dir() + "/fs11/plain"), first);
}

TEST_F(FsdeviceFilesTest, P00FilesOfOtherToolsLoadByTheirC64Names)
{
    // $A0 padding, lower-case and long host names.
    vd_write_file(at("hello.p00"), p00("HELLO", Bytes{1, 8, 42}));
    vd_write_file(at("a long host name.P03"), p00("LONG", Bytes{7}));
    // Seven bytes, so the header ends before its first field is complete. Such a file must not
    // upset a search.
    vd_write_file(at("broken.p00"), Bytes{'C', '6', '4', 'F', 'i', 'l', 'e'});
    // Opening a FIFO for reading waits for a writer, and none ever comes here.
    ASSERT_EQ(mkfifo(at("pipe.p00").c_str(), 0600), 0);  // must not block a search
    // The header line and one line for each of the four entries, the broken file and the FIFO
    // included.
    EXPECT_EQ(listing().size(), 5u);
    EXPECT_EQ(load("HELLO"), (Bytes{1, 8, 42}));
    EXPECT_EQ(load("LONG"), Bytes{7});
    EXPECT_EQ(load("HEL*"), (Bytes{1, 8, 42}));
    int rc = 0;
    // HELLO2 must not match HELLO: the padding after a name in the header is no wildcard.
    load("HELLO2", &rc);
    EXPECT_EQ(rc, 2);
    // Without a valid header the file has no C64 name, and the part of the host name before .p00
    // does not stand in for one.
    load("BROKEN", &rc);
    EXPECT_EQ(rc, 2);
    // HideCBMFiles hides plain files, not P00 ones.
    testenv_write_file(at("plain"), "x");
    set("FSDevice8HideCBMFiles", 1);
    // Hiding goes beyond the listing: a hidden file cannot be loaded either.
    load("PLAIN", &rc);
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(status(), "62,FILE NOT FOUND,00,00\r");
    EXPECT_EQ(load("HELLO"), (Bytes{1, 8, 42}));
}

TEST_F(FsdeviceFilesTest, ListingsByTheSettings)
{
    // The sizes probe the block count at 254 bytes a block: 300 bytes take 2, an empty file still
    // shows 1, and 2540 bytes are exactly 10, not 11.
    vd_write_file(at("hello.p00"), p00("HELLO WORLD", vd_pattern(300)));
    vd_write_file(at("notes.s01"), p00("NOTES", Bytes{}));
    testenv_write_file(at("plain"), std::string(2540, 'x'));
    testenv_write_file(at("a-very-long-host-file-name"), "y");
    mkdir(at("sub").c_str(), 0700);
    const std::string head = header_of(top + "/");
    // Each row is one pair of settings and a pattern. Without conversion a P00 file appears under
    // its host name and as PRG, so NOTES changes both its name and its type. A host name longer
    // than 16 characters is cut.
    struct Case {
        int convert, hide;
        const char *pattern;
        std::vector<std::string> lines;
    } cases[] = {
        {1, 0, "$", {head, "1    \"A-VERY-LONG-HOST\" PRG", "2    \"HELLO WORLD\"      PRG",
                     "1    \"NOTES\"            SEQ", "10   \"PLAIN\"            PRG"}},
        {1, 1, "$", {head, "2    \"HELLO WORLD\"      PRG", "1    \"NOTES\"            SEQ"}},
        {0, 0, "$", {head, "1    \"A-VERY-LONG-HOST\" PRG", "2    \"HELLO.P00\"        PRG",
                     "1    \"NOTES.S01\"        PRG", "10   \"PLAIN\"            PRG"}},
        {1, 0, "$0:H*", {head, "2    \"HELLO WORLD\"      PRG"}},
        {1, 0, "$:P?AIN", {head, "10   \"PLAIN\"            PRG"}},
        {1, 0, "$0", {head, "1    \"A-VERY-LONG-HOST\" PRG", "2    \"HELLO WORLD\"      PRG",
                      "1    \"NOTES\"            SEQ", "10   \"PLAIN\"            PRG"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " convert " + std::to_string(c.convert) + " hide " +
                     std::to_string(c.hide));
        set("FSDevice8ConvertP00", c.convert);
        set("FSDevice8HideCBMFiles", c.hide);
        std::vector<std::string> lines = listing(c.pattern);
        // The directory entry's size depends on the file system.
        std::vector<std::string> dirs;
        // Takes the directory's line out of the listing and keeps it from the first quote on,
        // without its block count. Where the line stood is therefore not checked.
        std::erase_if(lines, [&](const std::string &l) {
            if (l.find("\"SUB\"") != std::string::npos) {
                dirs.push_back(l.substr(l.find('"')));
                return true;
            }
            return false;
        });
        EXPECT_EQ(lines, c.lines);
        // The std::string makes this compare characters, not pointers. Full listings must show the
        // directory even with plain files hidden; for the patterns nothing is checked about it.
        if (c.pattern == std::string("$") || c.pattern == std::string("$0")) {
            EXPECT_EQ(dirs, std::vector<std::string>{"\"SUB\"              DIR"});
        }
    }
}

TEST_F(FsdeviceFilesTest, ListingOfASubdirectoryInside)
{
    mkdir(at("sub").c_str(), 0700);
    testenv_write_file(at("sub/inner"), "i");
    testenv_write_file(at("sub/other"), "o");
    // A name after the $ that is a directory lists what is inside it: a header and two files. With
    // a slash, the part behind it is the pattern, so O* leaves the header and OTHER.
    const std::vector<std::string> all = listing("$SUB");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], header_of(top + "/sub"));
    EXPECT_EQ(all[1], "1    \"INNER\"            PRG");
    EXPECT_EQ(listing("$SUB/O*").size(), 2u);
    EXPECT_EQ(open("$NOWHERE", 0), 2);
    EXPECT_EQ(status(), "62,FILE NOT FOUND,00,00\r");
}

TEST_F(FsdeviceFilesTest, StatusStandsUntilReadAndCommandsHaveTheirCodes)
{
    // Reads the start message away, so that the test begins with 00.
    status();
    int rc = 0;
    load("NONE", &rc);
    testenv_write_file(at("x"), "x");
    EXPECT_EQ(open("X*", 1), 2);  // 33 waits behind the 62
    EXPECT_EQ(status(), "62,FILE NOT FOUND,00,00\r");
    EXPECT_EQ(status(), "00, OK,00,00\r");

    // The rows build on each other and must keep their order. S0:X removes the file x made above,
    // so S:X finds none; MD:D makes the directory that the second MD:D meets, CD:D enters and RD:D
    // removes. Removing it once more gives 80, not 62.
    struct Case {
        const char *command;
        const char *status;
    } cases[] = {
        {"XYZZY", "30,SYNTAX ERROR,00,00\r"},
        {"R:NEW", "30,SYNTAX ERROR,00,00\r"},
        {"S", "30,SYNTAX ERROR,00,00\r"},
        {"S0:X", "01,FILES SCRATCHED,00,00\r"},
        {"S:X", "62,FILE NOT FOUND,00,00\r"},
        {"MD:D", "00, OK,00,00\r"},
        {"MD:D", "63,FILE EXISTS,00,00\r"},
        {"CD:D", "00, OK,00,00\r"},
        {"CD:..", "00, OK,00,00\r"},
        {"CD:NONE", "62,FILE NOT FOUND,00,00\r"},
        {"RD:D", "00, OK,00,00\r"},
        {"RD:D", "80,DIRECTORY NOT EMPTY,00,00\r"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(command(c.command), c.status) << c.command;
    }
    // Channel 15's buffer holds 1023 bytes.
    EXPECT_EQ(write_all(15, Bytes(1023, 'A')), 0);
    // The 1024th byte is refused at once, but the message comes from the flush that ends the
    // command.
    EXPECT_EQ(dev(8)->write(vd(8), 'A', 15), 2);
    dev(8)->flush(vd(8), 15);
    EXPECT_EQ(status(), "32,SYNTAX ERROR,00,00\r");
    // M-R answers from the drive's memory.
    const std::string mr = std::string("M-R") + '\x00' + '\x00' + '\x03';
    EXPECT_EQ(command(mr), std::string(3, '\0'));
    // Closing channel 15 clears the status.
    EXPECT_EQ(open("NONE", 0), 2);
    EXPECT_EQ(close(15), 0);
    EXPECT_EQ(status(), "00, OK,00,00\r");
}

TEST_F(FsdeviceFilesTest, EachUnitHasItsOwnChannelsStatusAndDirectory)
{
    const Bytes data = vd_pattern(1000, 5);
    vd_write_file(at("src.p00"), p00("SRC", data));
    // A copy program: read 8/2, write 9/2.
    ASSERT_EQ(open("SRC,P,R", 2, 8), 0);
    ASSERT_EQ(open("DST,P,W", 2, 9), 0);
    int st = 0;
    // The whole file is read before the first byte is written, so st is already set when the next
    // line checks it. SERIAL_EOF there shows that the read ended at the end of the file and not at
    // the helper's limit.
    EXPECT_EQ(write_all(2, read_all(2, 8, &st), 9), 0);
    EXPECT_EQ(st, SERIAL_EOF);
    EXPECT_EQ(close(2, 9), 0);
    EXPECT_EQ(close(2, 8), 0);
    EXPECT_EQ(vd_read_file(testenv_dir() + "/fs9/DST.P00"), p00("DST", data, 0));
    // An error on unit 9 is not unit 8's.
    status(8);
    status(9);
    EXPECT_EQ(open("NONE", 2, 9), 2);
    EXPECT_EQ(status(8), "00, OK,00,00\r");
    EXPECT_EQ(status(9), "62,FILE NOT FOUND,00,00\r");
    mkdir(at("d").c_str(), 0700);
    EXPECT_EQ(command("CD:D", 8), "00, OK,00,00\r");
    // The directory is kept relative to the unit's own one and in the host's spelling; an empty
    // string means the top.
    EXPECT_STREQ(fsdevice_current_dir_for_tests(8), "d");
    EXPECT_STREQ(fsdevice_current_dir_for_tests(9), "");
}

TEST_F(FsdeviceFilesTest, FailedSavesLeaveNothingBehind)
{
    testenv_write_file(at("old"), "old");
    // Errors at writing and at closing, each for a P00 and a plain file. ENOSPC must become 72 and
    // EIO 25.
    struct Case {
        int save_p00;
        const char *kind;
        int error;
        const char *status;
        const char *host;
    } cases[] = {
        {1, "write", ENOSPC, "72,DISK FULL,00,00\r", "NEW.P00"},
        {0, "write", EIO, "25,WRITE ERROR,00,00\r", "new"},
        {1, "close", ENOSPC, "72,DISK FULL,00,00\r", "NEW.P00"},
        {0, "close", EIO, "25,WRITE ERROR,00,00\r", "new"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.host);
        set("FSDevice8SaveP00", c.save_p00);
        ASSERT_EQ(open("NEW", 1), 0);
        EXPECT_TRUE(exists(at(c.host)));
        // Set after the open, so that the file and, for a P00, its header already exist when the
        // error strikes.
        fsdevice_inject_error_for_tests(c.kind, c.error);
        // The result is ignored because a failure may show here or not before the close. The close
        // must report it in either case.
        write_all(1, vd_pattern(5000));
        EXPECT_EQ(close(1), 2);
        fsdevice_inject_error_for_tests(c.kind, 0);
        EXPECT_EQ(status(), c.status);
        EXPECT_FALSE(exists(at(c.host)));
    }
    // A P00 whose header cannot be written is not made; existing files stay.
    set("FSDevice8SaveP00", 1);
    // Set before the open this time: the header is written during the open, so the open itself
    // fails.
    fsdevice_inject_error_for_tests("write", EIO);
    EXPECT_EQ(open("NEW", 1), 2);
    fsdevice_inject_error_for_tests("write", 0);
    EXPECT_EQ(status(), "63,FILE EXISTS,00,00\r");
    EXPECT_FALSE(exists(at("NEW.P00")));
    // The plain file old blocks the name although this save would make a P00 file.
    EXPECT_EQ(open("OLD", 1), 2);
    EXPECT_EQ(testenv_read_file(at("old")), "old");
}

TEST_F(FsdeviceFilesTest, SettingsAndOptions)
{
    // P00 names are on by default, saving as P00 is too except on unit 11, and hiding is off.
    EXPECT_EQ(resources_get_int("FSDevice8ConvertP00"), 1);
    EXPECT_EQ(resources_get_int("FSDevice10SaveP00"), 1);
    EXPECT_EQ(resources_get_int("FSDevice11SaveP00"), 0);
    EXPECT_EQ(resources_get_int("FSDevice9HideCBMFiles"), 0);
    // Hiding needs P00 names, and switching them off ends the hiding.
    set("FSDevice9ConvertP00", 0);
    // Called directly because set() expects success, and this change must be refused.
    EXPECT_EQ(resources_set_value("FSDevice9HideCBMFiles", resource_value_t(1)), -1);
    set("FSDevice9ConvertP00", 1);
    set("FSDevice9HideCBMFiles", 1);
    set("FSDevice9ConvertP00", 0);
    EXPECT_EQ(resources_get_int("FSDevice9HideCBMFiles"), 0);

    fsdevice_set_directory("/some/where", 10);
    EXPECT_STREQ(fsdevice_get_path(10), "/some/where");
    EXPECT_STREQ(resources_get_string("FSDevice10Dir"), "/some/where");
    // A null directory is taken as an empty one.
    fsdevice_set_directory(nullptr, 10);
    EXPECT_STREQ(fsdevice_get_path(10), "");
    // Units outside 8 to 11 must do no more than log a message; asking for the path of one gives
    // null.
    fsdevice_set_directory("x", 12);
    EXPECT_EQ(fsdevice_get_path(7), nullptr);
    const std::string text = log.text();
    EXPECT_NE(text.find("Invalid unit number 12."), std::string::npos);
    EXPECT_NE(text.find("Boom! fsdevice_get_path called with invalid device 7"), std::string::npos);

    cmdline_reset_for_tests();
    ASSERT_EQ(cmdline_init(), 0);
    ASSERT_EQ(fsdevice_init_cmdline_options(), 0);
    // Writable arrays, since argv holds pointers to non-const characters. The closing null is not
    // counted in argc.
    char prog[] = "zeko", opt[] = "-fs11", arg[] = "/tmp/games";
    char *argv[] = {prog, opt, arg, nullptr};
    int argc = 3;
    ASSERT_EQ(cmdline_parse(&argc, argv), 0);
    // The option adds the slash at the end, which setting the directory directly above did not.
    EXPECT_STREQ(fsdevice_get_path(11), "/tmp/games/");
    // The fixture's reset leaves the command line alone, so the options have to be cleared here.
    cmdline_reset_for_tests();
}

}  // namespace
