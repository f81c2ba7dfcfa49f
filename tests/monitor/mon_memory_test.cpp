// The memory, register and file commands of the monitor over the test
// spaces, and recording and playback.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "c64/c64mem.h"
#include "monitor/mon_file.h"
#include "monitor/mon_fixture.h"
#include "monitor/mon_memory.h"
#include "monitor/mon_parse.h"
#include "support/testenv.h"

namespace {

// The fixture puts the real command functions into mon_command_handlers, so that a line given to
// mon_parse_line runs from the parser down to the bytes of the test space. Tests then compare the
// text from output() and look into RAM directly. output() hands back what was printed since it was
// last asked, so a test reads it once per line.
class MonCommandTest : public MonitorTest {
protected:
    void SetUp() override
    {
        // The base set-up goes first, so that the handlers assigned below are the ones that stay.
        MonitorTest::SetUp();
        // The real commands in place of the fixture's notes.
        mon_command_handlers.display_memory = mon_display_memory;
        mon_command_handlers.fill = mon_memory_fill;
        mon_command_handlers.write_data = mon_write_data;
        mon_command_handlers.registers = mon_registers;
        mon_command_handlers.load = mon_load_file;
        mon_command_handlers.bank = mon_bank;
        mon_command_handlers.block_read = mon_block_read;
        mon_command_handlers.disk_command = mon_disk_command;
        // A byte holds the low half of its own address, $3041 holds $41, so the result of a dump,
        // move or hunt shows which address its bytes came from.
        for (int i = 0; i < 0x10000; i++) {
            ram()[i] = static_cast<BYTE>(i);
        }
        dir_ = testenv_make_dir("moncmd");
    }
    // Space 1 is the computer. The reference goes straight to the array, so a test can set and
    // check bytes without passing through the monitor's own access functions.
    static std::array<BYTE, 0x10000> &ram() { return test_memory<1>::space.ram; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// Builds one expected row of a memory dump. The values come in with their own spacing, including
// the blank after the last one, and two more blanks part them from the characters.
std::string hex_line(unsigned addr, const std::string &values, const std::string &chars)
{
    char head[16];
    std::snprintf(head, sizeof head, ">C:%04x ", addr);
    return head + values + "  " + chars + "\n";
}

}  // namespace

TEST_F(MonCommandTest, MemoryAloneShowsNineLinesOfSixteenAndGoesOn)
{
    // An address carries its space number above the 16 address bits: space 1 and $4100 make
    // $14100.
    mon_dot_address[1] = mon_new_addr(1, 0x4100);
    std::string want;
    // Nine lines of sixteen are 144 bytes, $90, so the dot address moves from $4100 to $4190 and
    // after the second "m" to $4220.
    for (unsigned line = 0; line < 9; line++) {
        const unsigned a = 0x4100 + line * 16;
        std::string values, chars;
        for (unsigned i = 0; i < 16; i++) {
            char b[8];
            // An extra blank goes before the values 0, 4, 8 and 12, which gives groups of four.
            std::snprintf(b, sizeof b, "%s%02x ", i % 4 == 0 ? " " : "", (a + i) & 0xff);
            values += b;
            const char c = static_cast<char>((a + i) & 0xff);
            // Bytes from $80 up become dots whether char is signed or not: they are either
            // negative, and fail the first test, or above $7E, and fail the second.
            chars += c >= 0x20 && c < 0x7f ? c : '.';
        }
        want += hex_line(a, values, chars);
    }
    EXPECT_EQ(lines({"m"}), want + "(C:$4190) ");
    EXPECT_EQ(mon_dot_address[1], 0x14190u);
    const std::string next = lines({"m"});
    EXPECT_EQ(next.substr(0, 9), ">C:4190  ");
    EXPECT_EQ(std::count(next.begin(), next.end(), '\n'), 9);
    EXPECT_EQ(mon_dot_address[1], 0x14220u);
}

TEST_F(MonCommandTest, EachRadixShowsItsLine)
{
    ram()[0x3002] = 0xc1;  // shifted A: "a" as text
    // The radix sets how many values fit a line. Decimal takes twelve, so the thirteen bytes from
    // $3000 to $300C need a second line, and binary takes four. Short lines are padded to keep the
    // character column in place. The range $FFFE to $0001 wraps past the top and stays one line of
    // four bytes. "i" shows $41 as "a" where "m" shows it as "A".
    const struct {
        const char *line;
        const char *out;
    } cases[] = {
        {"m 3000 3005", ">C:3000  00 01 c1 03  04 05                                   ......\n"},
        {"m H 3041 3042", ">C:3041  41 42                                                AB\n"},
        {"m D 3000 300c", ">C:3000   0   1 193   3   4   5   6   7   8   9  10  11   ............\n"
                          ">C:300c  12                                               .\n"},
        {"m O 3008 3009", ">C:3008 010 011                                           ..\n"},
        {"m B 3000 3004", ">C:3000 00000000 00000001 11000001 00000011   ....\n"
                          ">C:3004 00000100                              .\n"},
        {"i 3041 3043", ">C:3041 abc\n"},
        {"m fffe 0001", ">C:fffe  fe ff 00 01                                          ....\n"},
    };
    for (const auto &c : cases) {
        mon_parse_line(c.line);
        EXPECT_EQ(output(), c.out) << c.line;
    }
}

TEST_F(MonCommandTest, FillMoveCompareAndHunt)
{
    // Ends of ranges are inclusive: filling $1000 to $1006 writes seven bytes, the pattern 1 2 3
    // starting over twice, and $1007 keeps its 7. A hunt needs room for its whole pattern, so two
    // bytes in a range of one are an invalid range, while $FF $00 is found at $FFFF across the
    // wrap. Compare prints just the pairs that differ, and so nothing for a block against itself.
    const struct {
        const char *line;
        unsigned at;
        std::vector<BYTE> bytes;  // at `at' afterwards
        const char *out;
    } cases[] = {
        {"fill 1000 1006 1 2 3", 0x1000, {1, 2, 3, 1, 2, 3, 1, 0x07}, ""},
        {"> 1000 aa \"xy\"", 0x1000, {0xaa, 'x', 'y', 3}, ""},
        {"fill ffff 0001 9", 0xffff, {9}, ""},
        {"fill 1000 1000", 0x1000, {0x00}, "ERROR -- Wrong syntax:\n  fill 1000 1000\n                ^\n"},
        // Forward and backward overlap: the source is read first.
        {"move 1000 1007 1002", 0x1000, {0x00, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, ""},
        {"move 1002 1009 1000", 0x1000, {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x08, 0x09}, ""},
        {"move fffe 0001 2000", 0x2000, {0xfe, 0xff, 0x00, 0x01, 0x04}, ""},
        {"compare 1000 1003 2001", 0x1000, {0x00}, "$1000 $2001: 00 01\n$1001 $2002: 01 02\n$1002 $2003: 02 03\n"
                                                   "$1003 $2004: 03 04\n"},
        {"compare 1000 1003 1000", 0x1000, {0x00}, ""},
        {"hunt 1000 1001 00 01", 0x1000, {0x00}, "1000\n"},
        {"hunt 1000 1000 00 01", 0x1000, {0x00}, "Invalid range.\n"},
        {"hunt 0000 ffff 34 99", 0x1000, {0x00}, "3434\n"},
        {"hunt fff0 000f ff 00", 0x1000, {0x00}, "ffff\n"},
        {"hunt 0400 0420 4 5 6 7 8 9 a b c", 0x0400, {0x00}, "0404\n"},
    };
    for (const auto &c : cases) {
        // The earlier cases have overwritten parts of RAM, so the pattern is laid down afresh for
        // each one.
        for (int i = 0; i < 0x10000; i++) {
            ram()[i] = static_cast<BYTE>(i);
        }
        // Puts $99 behind the $34 at $3434, the one place where the hunt for 34 99 can match.
        ram()[0x3435] = 0x99;
        mon_parse_line(c.line);
        EXPECT_EQ(output(), c.out) << c.line;
        for (size_t i = 0; i < c.bytes.size(); i++) {
            EXPECT_EQ(ram()[(c.at + i) & 0xffff], c.bytes[i]) << c.line << " +" << i;
        }
        // The data list is shared between lines and has to be empty again after each one, also
        // after a refused command, since the next line builds its own list there.
        EXPECT_EQ(mon_data_len, 0) << c.line;
    }
}

TEST_F(MonCommandTest, RegistersBanksAndTheDevice)
{
    cpu_regs_t &r = test_memory<1>::space.regs;
    r.pc = 0xe5cd;
    r.a = 0x12;
    r.x = 0x34;
    r.y = 0x56;
    r.sp = 0xf8;
    cpu_regs_set_status(r, 0xa5);
    // The column headed 01 shows memory address 1, hence the 37 in the expected lines.
    ram()[1] = 0x37;
    // The null pointer ends the list of names.
    static const char *const banks[] = {"cpu", "ram", nullptr};
    test_memory<1>::space.mi.bank_list = banks;
    // The lookup answers with a bank number, or -1 for a name it does not know, which leads to the
    // "Unknown bank name" text for rom.
    test_memory<1>::space.mi.bank_from_name = [](const char *name) {
        return std::string(name) == "ram" ? 1 : -1;
    };
    // The cases build on each other. The registers changed by the second one are shown by the "r"
    // on the same line, and "device c:" brings the default space back to the computer after
    // "device 8:", which the bare "bank" after the loop relies on.
    const struct {
        const char *line;
        const char *out;
    } cases[] = {
        {"r", "  ADDR AC XR YR SP 01 NV-BDIZC\n.;e5cd 12 34 56 f8 37 10100101\n"},
        {"r A=1, PC=c000; r", "  ADDR AC XR YR SP 01 NV-BDIZC\n.;c000 01 34 56 f8 37 10100101\n"},
        {"bank", "Available banks (some may be equivalent to others):\ncpu\tram\t\n"},
        {"bank ram", ""},
        {"bank rom", "Unknown bank name `rom'\n"},
        {"bank 8:", "True drive emulation not supported for this machine.\n"},
        {"device 8:", "Setting default device to `Disk8'\n"},
        {"device c:", "Setting default device to `Computer'\n"},
        {"p 3+4", "\t7\n"},
        {"up; down 3", "Going up 1 stack frame(s).\nGoing down 3 stack frame(s).\n"},
        {"verify \"x\" 1000", "Verify file x at address $1000\n"},
    };
    for (const auto &c : cases) {
        mon_parse_line(c.line);
        EXPECT_EQ(output(), c.out) << c.line;
    }
    // The bank chosen by "bank ram" is still in place, so the failed "bank rom" after it did not
    // change it.
    EXPECT_EQ(test_memory<1>::space.mi.current_bank, 1);
    test_memory<1>::space.mi.bank_list = nullptr;
    mon_parse_line("bank");
    EXPECT_EQ(output(), "Banks not available in this memspace\n");
}

TEST_F(MonCommandTest, LoadSetsTheBasicPointersAndStopsAtTheTop)
{
    // A BASIC line "10 SYS2064" and the byte after it, as acme makes it.
    const std::string src = path("basic.a");
    // The BASIC line takes ten bytes from $0801, so its link points to $080B. With the two zero
    // bytes and the $60 that makes thirteen, the "d bytes" of the message, which counts in hex.
    testenv_write_file(src, "* = $0801\n!word next\n!word 10\n!byte $9e\n!text \"2064\", 0\n"
                            "next !word 0\n!byte $60\n");
    const std::string prg = path("basic.prg");
    // The cbm format puts the load address, low byte first, ahead of the data.
    ASSERT_EQ(testenv_run({"acme", "-f", "cbm", "-o", prg, src}), 0);
    mem_ram[0x2b] = 0x01;
    mem_ram[0x2c] = 0x1c;  // BASIC text starts at $1C01 here
    mon_parse_line(("load \"" + prg + "\"").c_str());
    EXPECT_EQ(output(), "Loading " + prg + " from 1C01\nd bytes\n");
    // The link still reads $080B although the line now lies at $1C01: loading moves the bytes and
    // does not relink the program.
    const BYTE want[] = {0x0b, 0x08, 0x0a, 0x00, 0x9e, '2', '0', '6', '4', 0, 0, 0, 0x60};
    for (size_t i = 0; i < sizeof want; i++) {
        EXPECT_EQ(ram()[0x1c01 + i], want[i]) << i;
    }
    WORD start, end;
    mem_get_basic_text(&start, &end);
    EXPECT_EQ(start, 0x1c01);
    // The end is the address after the last byte: $1C01 plus $D.
    EXPECT_EQ(end, 0x1c0e);
    EXPECT_EQ(mem_ram[0x2f] | mem_ram[0x30] << 8, 0x1c0e);

    // 8 KB at $F000: the first 4 KB, up to $FFFF.
    std::string big("\x00\xf0", 2);
    // The two bytes already in the string are the load address $F000, and their length is given
    // because the first is zero. The data runs from $80 to $BF and starts over every 64 bytes, so
    // the byte at $FFFF tells how far into the file the load got.
    for (int i = 0; i < 0x2000; i++) {
        big += static_cast<char>(0x80 | (i & 0x3f));
    }
    testenv_write_file(path("big.prg"), big);
    // A marker at the bottom of memory, which a load that wrapped past $FFFF would overwrite.
    ram()[0x0000] = 0x11;
    // From $F000 there is room for $1000 bytes, and the last one, number $FFF, is $BF. "bload"
    // keeps the two address bytes as data, so at $F800 the last of its $800 bytes is data byte
    // $7FD, which is $BD. The load into a drive is refused and leaves that $BD standing.
    const struct {
        std::string line;
        std::string out;
        BYTE top;  // at $FFFF afterwards
    } cases[] = {
        {"load \"" + path("big.prg") + "\"", "Loading " + path("big.prg") + " from F000\n1000 bytes\n", 0x80 | 0x3f},
        {"bload \"" + path("big.prg") + "\" c:f800", "Loading " + path("big.prg") + " from F800\n800 bytes\n",
         0x80 | (0x7fd & 0x3f)},
        {"load \"" + path("big.prg") + "\" 9:1000", "True drive emulation not supported for this machine.\n",
         0x80 | (0x7fd & 0x3f)},
    };
    for (const auto &c : cases) {
        mon_parse_line(c.line.c_str());
        EXPECT_EQ(output(), c.out) << c.line;
        EXPECT_EQ(ram()[0xffff], c.top) << c.line;
    }
    EXPECT_EQ(ram()[0x0000], 0x11);  // nothing past $FFFF
    EXPECT_EQ(test_memory<1>::space.ram[0xf800], 0x00);  // bload: no load address skipped
    mem_get_basic_text(&start, &end);
    // These pointers come from the "load" at $F000, as "bload" and the refused load left them
    // alone. Its end, $10000, is cut to 16 bits and reads as 0.
    EXPECT_EQ(start, 0xf000);
    EXPECT_EQ(end, 0x0000);
}

TEST_F(MonCommandTest, LoadRefusesWhatItCannotUse)
{
    testenv_write_file(path("one"), "\x01");
    testenv_write_file(path("empty"), "");
    // "load" needs the two address bytes in the file even when the line gives an address, so the
    // empty file fails with 2000 behind it. "bload" takes the file as it is: it needs an address
    // on the line, and an empty file is then a load of zero bytes.
    const struct {
        std::string line;
        std::string out;
    } cases[] = {
        {"load \"" + path("one") + "\"", "Loading failed.\n"},
        {"load \"" + path("empty") + "\" 2000", "Loading failed.\n"},
        {"load \"" + path("none") + "\"", "Loading failed.\n"},
        {"bload \"" + path("one") + "\"", "No LOAD address given.\n"},
        {"bload \"" + path("empty") + "\" 2000", "Loading " + path("empty") + " from 2000\n0 bytes\n"},
    };
    for (const auto &c : cases) {
        mon_parse_line(c.line.c_str());
        EXPECT_EQ(output(), c.out) << c.line;
    }
}

TEST_F(MonCommandTest, SaveWritesTheRangeBesideAndRenamesIt)
{
    ram()[0xc000] = 0xa9;
    ram()[0xc001] = 0x42;
    // The cases run in order on one file. "save" puts the address $C000 in front, low byte first,
    // and "bsave" writes bare bytes, here a single one as start and end are the same. The three
    // refused saves after it must leave that $42 as it was.
    const struct {
        std::string line;
        std::string out;
        std::string file;  // its content afterwards
    } cases[] = {
        {"save \"s.prg\" c000 c001", "", std::string("\x00\xc0\xa9\x42", 4)},
        {"bsave \"s.prg\" c001 c001", "", "\x42"},
        {"save \"s.prg\" c001 c000", "Start address must be below end address.\n", "\x42"},
        {"save \"s.prg\" c:c000 8:c001", "Invalid range.\n", "\x42"},
        {"save \"nodir/s.prg\" c000 c001", "Saving for `nodir/s.prg' failed: No such file or directory.\n", "\x42"},
    };
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The lines name the file without a directory, so the test works inside its own one and goes
    // back at the end, because the working directory belongs to the whole process.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    for (const auto &c : cases) {
        mon_parse_line(c.line.c_str());
        EXPECT_EQ(output(), c.out) << c.line;
        EXPECT_EQ(testenv_read_file("s.prg"), c.file) << c.line;
    }
    EXPECT_NE(access("s.prg.new", F_OK), 0);

    // A write that fails keeps the old file and leaves nothing beside it.
    struct rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    struct rlimit small = old_limit;
    // Lowering just the soft limit lets the process raise it again afterwards without privileges.
    small.rlim_cur = 4096;  // above what the console has written
    // A write past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error instead, and that is the case wanted here.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The range is $8000 bytes, 32768, well over the 4096 allowed.
    mon_parse_line("save \"s.prg\" 1000 8fff");
    // Limit and handler are put back before the checks, so that whatever a failing check writes is
    // not held to the small limit.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(output(), "Saving for `s.prg' failed: File too large.\n");
    EXPECT_EQ(testenv_read_file("s.prg"), "\x42");
    EXPECT_NE(access("s.prg.new", F_OK), 0);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(MonCommandTest, DiskCommandsWithoutADisk)
{
    // Track, sector and address are well formed in these lines, so it is the absent disk that
    // stops them and not the grammar.
    for (const char *line : {"br 18 0", "br 18 0 2000", "bw 18 0 2000", "@i0"}) {
        mon_parse_line(line);
        EXPECT_EQ(output(), "No disk attached\n") << line;
    }
}

TEST_F(MonCommandTest, RecordAndPlayback)
{
    const std::string rec = path("rec.txt");
    // The empty line repeats "~ 1" and is recorded as the command it stands for. The second
    // "record" is refused but still goes into the file, and so does the "stop" that closes it.
    EXPECT_EQ(lines({"record \"" + rec + "\"", "~ 1", "", "record \"x\"", "stop", "stop"}),
              "(C:$0000) +1\n$01\n0001\n00000001\n(C:$0000) +1\n$01\n0001\n00000001\n(C:$0000) "
              "Recording already in progress. Use 'stop' to end recording.\n(C:$0000) Closed file " + rec +
                  ".\n(C:$0000) No file is currently being recorded.\n(C:$0000) ");
    EXPECT_EQ(testenv_read_file(rec), "~ 1\n~ 1\nrecord \"x\"\nstop\n");

    // A line over 254 characters is refused, a CR before the line feed
    // dropped, a last line without a newline run, "stop" ends the file.
    const std::string long_line = "~ 1" + std::string(297, ' ');
    // The long line has 300 characters. The one after it has 249 and must run in full, which the
    // last "a" at $10EF shows.
    const std::string pb = path("pb.txt");
    testenv_write_file(pb, "~ 2\r\n" + long_line + "\n> 1000 \"" + std::string(240, 'a') + "\"\n~ 3");
    // "~ 4" prints first: the playback starts once the rest of its own line has run.
    EXPECT_EQ(lines({"pb \"" + pb + "\"; ~ 4"}),
              "+4\n$04\n0004\n00000100\n+2\n$02\n0002\n00000010\n"
              "Skipping line 2 of `" + pb + "': longer than 254 characters.\n"
              "+3\n$03\n0003\n00000011\n(C:$0000) ");
    EXPECT_EQ(ram()[0x1000 + 239], 'a');

    testenv_write_file(pb, "~ 5\nstop\n~ 6\n");
    EXPECT_EQ(lines({"pb \"" + pb + "\""}), "+5\n$05\n0005\n00000101\n(C:$0000) ");
    // A playback asked for by the file itself is not run.
    testenv_write_file(pb, "pb \"" + pb + "\"\n~ 7\n");
    // The inner "pb" is passed over without a message and the line after it runs. If it were
    // obeyed, the file would start itself again without end.
    EXPECT_EQ(lines({"pb \"" + pb + "\""}), "+7\n$07\n0007\n00000111\n(C:$0000) ");
    EXPECT_EQ(lines({"pb \"" + path("none") + "\""}),
              "Playback for `" + path("none") + "' failed: No such file or directory.\n(C:$0000) ");
}
