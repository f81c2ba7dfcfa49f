// The monitor's labels: add and remove sequences against lookups both ways,
// label files under every radix, CR LF files and files with other commands.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/mon_disassemble.h"
#include "monitor/mon_fixture.h"
#include "monitor/mon_label.h"

namespace {

// Runs label commands through the real parser, with the real range disassembler in place of the
// noting one, and gives each test a directory of its own.
class LabelTest : public MonitorTest {
protected:
    void SetUp() override
    {
        MonitorTest::SetUp();
        // Must follow the base SetUp(), which would otherwise put the noting handler back over it.
        mon_asm_handlers.disassemble_range = mon_disassemble_range;
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array, and dir_ is filled only afterwards.
        char dir[] = "/tmp/zeko_labels_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override
    {
        std::system(("rm -rf " + dir_).c_str());
        MonitorTest::TearDown();
    }
    std::string path(const std::string &name) { return dir_ + "/" + name; }
    void write(const std::string &name, const std::string &text)
    {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before a command loads it. Binary mode keeps CR LF as given.
        std::ofstream(path(name), std::ios::binary) << text;
    }
    std::string read(const std::string &name)
    {
        // A file that cannot be opened gives an empty string, not a failure here.
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Leaves the output unread; a later said() throws it away, while a test that calls output()
    // itself has to drop it first.
    void run(const std::vector<std::string> &commands)
    {
        for (const std::string &c : commands) {
            mon_process_line(c.c_str());
        }
    }
    // The output of the commands without their prompts.
    std::string said(const std::vector<std::string> &commands)
    {
        // Drops what earlier commands wrote, so only the output of these commands is returned.
        output();
        std::string out;
        for (const std::string &c : commands) {
            mon_process_line(c.c_str());
            std::string o = output();
            // The prompt begins at the last parenthesis. Searching from the end matters: in
            // "label(s) for address $1000 already exist." the earlier one belongs to the message.
            // Without any parenthesis the whole text is kept.
            const size_t prompt = o.rfind('(');
            out += o.substr(0, prompt);
        }
        return out;
    }
    std::string dir_;
};

// Each case starts from an empty label table, runs its commands, and then asks for addresses by
// name and for names by address, since a removal has to update both directions.
TEST_F(LabelTest, AddAndRemoveSequencesKeepBothLookupsRight)
{
    struct Lookup {
        const char *name;
        int addr;  // -1: no such name
    };
    struct AtAddress {
        unsigned addr;
        const char *name;  // null: no label there
    };
    struct Case {
        const char *title;
        std::vector<std::string> commands;
        const char *messages;
        std::vector<Lookup> by_name;
        std::vector<AtAddress> by_address;
    };
    // At a shared address the newest label is the one shown, and removing it brings back the
    // older. Moving a name adds an entry without dropping the old one: after .a goes from $1000 to
    // $2000, its name gives $2000 but $1000 still shows .a, and one "dl .a" makes the name give
    // $1000 again. In the bucket cases the two bytes of $0010 and of $010f both add up to $10, so
    // a lookup has to compare the full address.
    const Case cases[] = {
        {"two labels at one address",
         {"al 1000 .a", "al 1000 .b"},
         "Warning: label(s) for address $1000 already exist.\n",
         {{".a", 0x1000}, {".b", 0x1000}},
         {{0x1000, ".b"}}},
        {"removing the older of two at one address",
         {"al 1000 .a", "al 1000 .b", "dl .a"},
         "Warning: label(s) for address $1000 already exist.\n",
         {{".a", -1}, {".b", 0x1000}},
         {{0x1000, ".b"}}},
        {"removing the newer of two at one address",
         {"al 1000 .a", "al 1000 .b", "dl .b"},
         "Warning: label(s) for address $1000 already exist.\n",
         {{".a", 0x1000}, {".b", -1}},
         {{0x1000, ".a"}}},
        {"a name moved to another address",
         {"al 1000 .a", "al 2000 .a"},
         "Changing address of label .a from $1000 to $2000\n",
         {{".a", 0x2000}},
         {{0x1000, ".a"}, {0x2000, ".a"}}},
        {"a moved name removed once",
         {"al 1000 .a", "al 2000 .a", "dl .a"},
         "Changing address of label .a from $1000 to $2000\n",
         {{".a", 0x1000}},
         {{0x1000, ".a"}, {0x2000, nullptr}}},
        {"one bucket, two addresses",
         {"al 0010 .lo", "al 010f .hi"},
         "",
         {{".lo", 0x0010}, {".hi", 0x010f}},
         {{0x0010, ".lo"}, {0x010f, ".hi"}}},
        {"one bucket, the first removed",
         {"al 0010 .lo", "al 010f .hi", "dl .lo"},
         "",
         {{".lo", -1}, {".hi", 0x010f}},
         {{0x0010, nullptr}, {0x010f, ".hi"}}},
        {"the first of the list removed, the others stay",
         {"al 1000 .a", "al 2000 .b", "al 3000 .c", "dl .c"},
         "",
         {{".a", 0x1000}, {".b", 0x2000}, {".c", -1}},
         {{0x1000, ".a"}, {0x2000, ".b"}, {0x3000, nullptr}}},
        {"the program counter is reserved",
         {"al 1000 .PC", "dl .PC", "dl .nothere"},
         "Error: .PC is a reserved label.\nError: .PC is a reserved label.\nSymbol .nothere not found.\n",
         {{".PC", 0x4321}, {".nothere", -1}},
         {{0x1000, nullptr}}},
        {"names are told apart by case",
         {"al 1000 .Loop", "al 2000 .loop"},
         "",
         {{".Loop", 0x1000}, {".loop", 0x2000}},
         {{0x1000, ".Loop"}, {0x2000, ".loop"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        mon_label_clear_all();
        // The reserved name .PC is answered from this register, not from the table, so the case
        // for it expects $4321 even after the refused "al" and "dl".
        test_memory<1>::space.regs.pc = 0x4321;
        EXPECT_EQ(said(c.commands), c.messages);
        for (const Lookup &l : c.by_name) {
            EXPECT_EQ(mon_address_by_label(MON_SPACE_DEFAULT, l.name), l.addr) << l.name;
        }
        for (const AtAddress &a : c.by_address) {
            const char *name = mon_label_by_address(MON_SPACE_COMPUTER, static_cast<WORD>(a.addr));
            // Null is turned into "(none)" on both sides, because a std::string must not be made
            // from a null pointer.
            EXPECT_EQ(name != nullptr ? std::string(name) : "(none)", a.name != nullptr ? a.name : "(none)")
                << a.addr;
        }
    }
    // Disassembly after removing a label whose address another shares.
    mon_label_clear_all();
    // Leaves only .b at $1000, although .a was there first.
    run({"al 1000 .a", "al 1000 .b", "dl .a"});
    // Drops the warning about the shared address and the prompts, so the comparison below starts
    // with the first listing.
    output();
    mon_process_line("d 1000 1000");
    mon_process_line("dl .b");
    mon_process_line("d 1000 1000");
    // The first listing has a line for .b above the byte and the second has none. The prompt
    // printed by "dl .b" stands between them and still shows $1002, where the first listing
    // stopped.
    EXPECT_EQ(output(),
              ".C:1000   .b:\n.C:1000   00         BRK\n.C:1001   00         BRK\n(C:$1002) "
              "(C:$1002) "
              ".C:1000   00         BRK\n.C:1001   00         BRK\n(C:$1002) ");
}

TEST_F(LabelTest, SpacesKeepTheirOwnLabels)
{
    // The same address in three spaces, and the same name in two of them, must not collide. No
    // drive is attached in this fixture, so labels of drive spaces work without a drive interface.
    run({"al 8:1000 .drive", "al c:1000 .cpu", "al 9:1000 .drive"});
    EXPECT_STREQ(mon_label_by_address(MON_SPACE_DISK8, 0x1000), ".drive");
    EXPECT_STREQ(mon_label_by_address(MON_SPACE_DISK9, 0x1000), ".drive");
    EXPECT_STREQ(mon_label_by_address(MON_SPACE_COMPUTER, 0x1000), ".cpu");
    // The default space is the computer here, and a search in it does not go on to the drives.
    EXPECT_EQ(mon_address_by_label(MON_SPACE_DEFAULT, ".drive"), -1);
    // The last "shl 8:" adds nothing to the text because the label before it was the only one in
    // that space.
    EXPECT_EQ(said({"shl", "shl 8:", "dl 8: .drive", "shl 8:"}), "$1000 .cpu\n$1000 .drive\n");
    EXPECT_STREQ(mon_label_by_address(MON_SPACE_DISK9, 0x1000), ".drive");
}

TEST_F(LabelTest, ShowListsNewestFirst)
{
    // The order follows the time of adding, not the address: $0010 stands between $ffff and $1000.
    EXPECT_EQ(said({"al 1000 .one", "al 0010 .two", "al ffff .three", "show_labels"}),
              "$ffff .three\n$0010 .two\n$1000 .one\n");
}

// The file holds hexadecimal digits without a prefix, so loading has to read them as such whatever
// radix is set. Read as binary, the 1000 in it would become 8.
TEST_F(LabelTest, SavedLabelsLoadBackUnderEveryRadix)
{
    const char *radixes[] = {"H", "D", "O", "B"};
    for (const char *radix : radixes) {
        SCOPED_TRACE(radix);
        mon_label_clear_all();
        mon_cmd_radix(MON_RADIX_HEX);
        // The addresses carry a $ and the radix command comes last, so all four rounds store the
        // same three labels.
        run({"al $1000 .one", "al $0010 .two", "al $ffff .three", std::string("radix ") + radix});
        // Kept to check after the load that the user's radix is unchanged.
        const int chosen = mon_default_radix;
        const std::string file = path(std::string("labels_") + radix);
        EXPECT_EQ(said({"sl \"" + file + "\""}), "Saving symbol table to `" + file + "'...\n");
        // The file lists the newest label first, like the listing on screen.
        EXPECT_EQ(read(std::string("labels_") + radix), "al C:ffff .three\nal C:0010 .two\nal C:1000 .one\n");
        mon_label_clear_all();
        // Loading adds the lines from top to bottom, so .three becomes the oldest and the listing
        // comes out reversed.
        EXPECT_EQ(said({"ll \"" + file + "\"", "shl"}), "$1000 .one\n$0010 .two\n$ffff .three\n");
        EXPECT_EQ(mon_default_radix, chosen);
    }
}

TEST_F(LabelTest, LabelFilesRunOnlyTheirLabelLines)
{
    // The bsave lines below name this file; it must not exist after any case.
    const std::string out_file = path("written.bin");
    struct Case {
        const char *title;
        std::string text;
        // Null where the message quotes the refused line with its temporary path; then only its
        // start and end are checked.
        const char *messages;
        std::vector<std::pair<const char *, int>> labels;
    };
    // A line is taken or refused as a whole: the label in front of "; bsave" is not added either,
    // hence -1 for .y. "stop" ends the file without a message. The long line has 11 + 300 = 311
    // characters; all of it is skipped, so its tail is not read as a line of its own and .ok is
    // still found.
    const Case cases[] = {
        {"CR LF lines", "al C:1000 .crlf\r\nal C:2000 .two\r\n", "", {{".crlf", 0x1000}, {".two", 0x2000}}},
        {"no newline at the end", "al C:1000 .last", "", {{".last", 0x1000}}},
        {"a bsave line",
         "bsave \"" + out_file + "\" 1000 1010\nal C:1000 .x\n",
         nullptr,
         {{".x", 0x1000}}},
        {"a command after a label", "al C:1000 .y; bsave \"" + out_file + "\" 1000 1010\n", nullptr, {{".y", -1}}},
        {"ends at stop", "al C:1000 .a\nstop\nal C:2000 .b\n", "", {{".a", 0x1000}, {".b", -1}}},
        {"blank lines and the long name", "\n  \nADD_LABEL C:1234 .long\n", "", {{".long", 0x1234}}},
        {"a line too long", "al C:1000 ." + std::string(300, 'z') + "\nal C:2000 .ok\n",
         "Skipping a line of more than 254 characters.\n", {{".ok", 0x2000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        mon_label_clear_all();
        // Every case reuses one name; opening the stream truncates the text of the case before.
        write("file.lbl", c.text);
        const std::string said_text = said({"load_labels \"" + path("file.lbl") + "\""});
        if (c.messages != nullptr) {
            EXPECT_EQ(said_text, c.messages);
        } else {
            EXPECT_NE(said_text.find("': not a label.\n"), std::string::npos) << said_text;
            // rfind with position 0 can match only at the start, so this tests that the text
            // begins with the message.
            EXPECT_EQ(said_text.rfind("Skipping `", 0), 0u) << said_text;
        }
        for (const auto &[name, addr] : c.labels) {
            EXPECT_EQ(mon_address_by_label(MON_SPACE_COMPUTER, name), addr) << name;
        }
        struct stat st;
        // stat gives a nonzero result when the file is not there, which is the outcome wanted.
        EXPECT_NE(stat(out_file.c_str(), &st), 0) << "the file was written";
    }
}

TEST_F(LabelTest, FailuresSayWhy)
{
    const std::string missing = path("no/such/dir/file");
    // The missing directory stops the save before its "Saving symbol table" line, so only the
    // failure is printed.
    EXPECT_EQ(said({"al 1000 .a", "sl \"" + missing + "\"", "ll \"" + missing + "\""}),
              "Saving for `" + missing + "' failed: No such file or directory.\n"
              "Playback for `" + missing + "' failed: No such file or directory.\n");
    // A save that cannot replace the old file leaves it and no new one.
    ASSERT_EQ(mkdir(path("adir").c_str(), 0700), 0);
    // The target is a directory that is not empty, so it can be neither opened as a file nor
    // replaced by one.
    write("adir/inner", "kept\n");
    // Here the "Saving symbol table" line does appear: the new text can be written, and the
    // failure comes when it should take the old name.
    EXPECT_EQ(said({"sl \"" + path("adir") + "\""}),
              "Saving symbol table to `" + path("adir") + "'...\n"
              "Saving for `" + path("adir") + "' failed: Is a directory.\n");
    EXPECT_EQ(read("adir/inner"), "kept\n");
    // Only adir may be left in the directory; a remaining temporary file would make the count 2.
    EXPECT_EQ(std::system(("test $(ls " + dir_ + " | wc -l) -eq 1").c_str()), 0) << "a temporary file was left";
}

}  // namespace
