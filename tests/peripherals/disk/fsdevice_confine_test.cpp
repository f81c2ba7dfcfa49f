// The host-directory drive keeps to its directory: names and commands that
// would reach outside are refused and touch nothing; the commands on the
// directory with the host's refusals; renames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "peripherals/disk/fsdevice_fixture.h"

namespace {

// The tests send names and commands to unit 8, whose disk is a host directory, and check two
// things: the status the drive reports and what is left on the host. Files, directories and links
// are made on the host first, then reached through loads, saves, listings and command strings.
// Since the current directory and the injected host errors carry over from one command to the
// next, the order of steps within a test matters.
class FsdeviceConfineTest : public FsdeviceFixture {
protected:
    // The names in a directory, in order.
    static std::vector<std::string> names_in(const std::string &dir)
    {
        // The listing comes sorted from ls and includes dot files, so two results can be compared
        // directly as vectors.
        std::vector<std::string> names;
        const std::string out = vd_output("ls -a " + dir);
        size_t at = 0;
        // For "a\nb\n" the pieces start at 0 and 2; then at is 4, the size, and the loop ends
        // without an empty last name. A last line with no newline is taken up to the end of the
        // output.
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            names.push_back(out.substr(at, end - at));
            at = end == std::string::npos ? out.size() : end + 1;
        }
        return names;
    }
};

TEST_F(FsdeviceConfineTest, NamesLeadingOutsideAreRefusedAndTouchNothing)
{
    // One link leads to a file outside, one to a directory outside, one to nothing, and inlink
    // stays inside. The host names are lower case while most commands below use upper case, so a
    // match has to ignore case.
    mkdir(at("sub").c_str(), 0700);
    testenv_write_file(at("inner"), "inner");
    ASSERT_EQ(symlink((outside + "/canary").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), at("outdir").c_str()), 0);
    ASSERT_EQ(symlink("/nowhere/at/all", at("dangling").c_str()), 0);
    ASSERT_EQ(symlink("inner", at("inlink").c_str()), 0);
    // The snapshots are taken after the links are made, so any later difference comes from the
    // commands under test.
    const std::vector<std::string> outside_before = names_in(outside);
    const std::vector<std::string> parent_before = names_in(testenv_dir());
    const std::vector<std::string> top_before = names_in(top);

    enum Kind { LOAD, SAVE, LIST, COMMAND };
    struct Case {
        Kind kind;
        std::string text;
    } cases[] = {
        {LOAD, "../outside/canary"},
        {LOAD, "/etc/passwd"},
        {LOAD, "0:../x"},
        {LOAD, ".."},
        {LOAD, "\x81\x81"},  // characters that become ".."
        {LOAD, std::string("A\0B", 3)},
        {LOAD, "SUB|..|X"},  // PETSCII 124 becomes a backslash
        {LOAD, "LINK"},
        {LOAD, "DANGLING"},
        {SAVE, "../x"},
        {SAVE, "/tmp/x"},
        {SAVE, "LINK"},
        {SAVE, "OUTDIR"},
        {LIST, "$/etc/*"},
        {LIST, "$../*"},
        {LIST, "$0:../*"},
        {LIST, "$.."},
        {LIST, "$SUB/../../*"},
        {LIST, "$OUTDIR"},
        {LIST, "$OUTDIR/*"},
        {COMMAND, "CD:/"},
        {COMMAND, "CD:.."},
        {COMMAND, "CD:../outside"},
        {COMMAND, "CD:SUB/../.."},
        {COMMAND, "CD:OUTDIR"},
        {COMMAND, "S:../f"},
        {COMMAND, "S:/etc/passwd"},
        {COMMAND, "S:LINK"},
        {COMMAND, "R:../a=b"},
        {COMMAND, "R:a=../outside/canary"},
        {COMMAND, "R:NEW=LINK"},
        {COMMAND, "MD:../d"},
        {COMMAND, "MD:/tmp/d"},
        {COMMAND, "RD:../outside"},
        {COMMAND, "RD:.."},
    };
    // The whole table runs with P00 saving off and then on, as the refusals must not depend on
    // that setting.
    for (int save_p00 = 0; save_p00 <= 1; save_p00++) {
        set("FSDevice8SaveP00", save_p00);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.text + (save_p00 ? " (P00)" : ""));
            // Reads away the status left by the case before, so that the check after the switch
            // sees the answer to this one.
            status();
            switch (c.kind) {
            case LOAD:
                EXPECT_EQ(open(c.text, 0), 2);
                // The channel is closed even though the open was refused, so the next case can use
                // it again.
                close(0);
                break;
            case SAVE:
                EXPECT_EQ(save(c.text, Bytes{1, 2}), 2);
                break;
            case LIST:
                EXPECT_EQ(open(c.text, 0), 2);
                close(0);
                break;
            case COMMAND:
                // Written by hand because command() returns the status itself, and here the common
                // check below has to read it.
                write_all(15, Bytes(c.text.begin(), c.text.end()));
                dev(8)->flush(vd(8), 15);
                break;
            }
            EXPECT_EQ(status(), "33,SYNTAX ERROR,00,00\r");
            // Checked after every case, since a refused CD must not move the unit even part of the
            // way.
            EXPECT_STREQ(fsdevice_current_dir_for_tests(8), "");
        }
    }
    // The snapshots hold only names; a write through a link would leave them equal, so the
    // contents are compared as well.
    EXPECT_EQ(testenv_read_file(outside + "/canary"), "canary");
    EXPECT_EQ(names_in(outside), outside_before);
    EXPECT_EQ(names_in(testenv_dir()), parent_before);
    EXPECT_EQ(names_in(top), top_before);
    // Inside, links and subdirectories serve.
    EXPECT_EQ(load("INLINK"), (Bytes{'i', 'n', 'n', 'e', 'r'}));
    // It is not ".." that is refused but leaving the top: after CD:SUB the first CD:.. returns to
    // the top, and the second would go above it.
    EXPECT_EQ(command("CD:SUB"), "00, OK,00,00\r");
    EXPECT_EQ(command("CD:.."), "00, OK,00,00\r");
    EXPECT_EQ(command("CD:.."), "33,SYNTAX ERROR,00,00\r");
}

TEST_F(FsdeviceConfineTest, CurrentDirectoryIsTheUnitsOwn)
{
    char before[4096];
    // The working directory of the process is noted so that the test can show CD never changes it;
    // the unit keeps a path of its own.
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    mkdir(at("Games").c_str(), 0700);
    mkdir(at("Games/old").c_str(), 0700);
    testenv_write_file(at("Games/old/pong"), "pong");
    EXPECT_EQ(command("CD:GAMES/OLD"), "00, OK,00,00\r");
    // The path is kept in the host's spelling, not as typed in the command.
    EXPECT_STREQ(fsdevice_current_dir_for_tests(8), "Games/old");
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, before);
    EXPECT_EQ(load("PONG"), (Bytes{'p', 'o', 'n', 'g'}));
    set("FSDevice8SaveP00", 0);
    ASSERT_EQ(save("NEW", Bytes{9}), 0);
    // With P00 saving off, the host file holds just the data, under the lower-case name and in the
    // unit's current directory.
    EXPECT_EQ(vd_read_file(at("Games/old/new")), Bytes{9});
    EXPECT_EQ(listing().size(), 3u);  // header, NEW, PONG
    // Two steps up from Games/old end exactly at the top and are allowed, whereas SUB/../.. from
    // the top goes one step too far.
    EXPECT_EQ(command("CD:../.."), "00, OK,00,00\r");
    EXPECT_STREQ(fsdevice_current_dir_for_tests(8), "");
    // A new directory setting starts at its top.
    EXPECT_EQ(command("CD:GAMES"), "00, OK,00,00\r");
    // The unit stands in Games at this point. Were that position kept, the next CD would look for
    // OLD below Games/Games.
    fsdevice_set_directory((top + "/Games").c_str(), 8);
    EXPECT_STREQ(fsdevice_current_dir_for_tests(8), "");
    EXPECT_EQ(command("CD:OLD"), "00, OK,00,00\r");
}

TEST_F(FsdeviceConfineTest, CommandsAnswerTheHostsRefusals)
{
    testenv_write_file(at("f"), "f");
    testenv_write_file(at("g"), "g");
    mkdir(at("e").c_str(), 0700);
    // Each row names a command, the host call that is made to fail, its errno and the expected
    // status. The answer depends on the command too: ENOSPC on MD gives 31, while EIO on CD or S
    // and EXDEV on R give 62.
    struct Case {
        const char *command;
        const char *kind;
        int error;
        const char *status;
    } cases[] = {
        {"MD:D", "mkdir", EACCES, "81,PERMISSION DENIED,00,00\r"},
        {"MD:D", "mkdir", EPERM, "81,PERMISSION DENIED,00,00\r"},
        {"MD:D", "mkdir", ENOENT, "62,FILE NOT FOUND,00,00\r"},
        {"MD:D", "mkdir", ENOSPC, "31,SYNTAX ERROR,00,00\r"},
        {"RD:E", "rmdir", EACCES, "81,PERMISSION DENIED,00,00\r"},
        {"RD:E", "rmdir", ENOTEMPTY, "80,DIRECTORY NOT EMPTY,00,00\r"},
        {"CD:E", "opendir", EACCES, "81,PERMISSION DENIED,00,00\r"},
        {"CD:E", "opendir", EIO, "62,FILE NOT FOUND,00,00\r"},
        {"S:F", "unlink", EPERM, "81,PERMISSION DENIED,00,00\r"},
        {"S:F", "unlink", EIO, "62,FILE NOT FOUND,00,00\r"},
        {"R:H=F", "rename", EACCES, "81,PERMISSION DENIED,00,00\r"},
        {"R:H=F", "rename", EXDEV, "62,FILE NOT FOUND,00,00\r"},
        {"R:H=F", "rename", EEXIST, "63,FILE EXISTS,00,00\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.kind + " " + std::to_string(c.error));
        fsdevice_inject_error_for_tests(c.kind, c.error);
        EXPECT_EQ(command(c.command), c.status);
        // An error stays set until it is cleared with 0, so it is cleared before the next case.
        fsdevice_inject_error_for_tests(c.kind, 0);
        // A refused command leaves the host as it was: no new d or h, e still there, and f with
        // its contents.
        EXPECT_FALSE(exists(at("d")));
        EXPECT_FALSE(exists(at("h")));
        EXPECT_TRUE(exists(at("e")));
        EXPECT_EQ(testenv_read_file(at("f")), "f");
        EXPECT_STREQ(fsdevice_current_dir_for_tests(8), "");
    }
    // Opening and listing.
    fsdevice_inject_error_for_tests("open", EACCES);
    EXPECT_EQ(open("F", 0), 2);
    EXPECT_EQ(status(), "81,PERMISSION DENIED,00,00\r");
    fsdevice_inject_error_for_tests("open", 0);
    fsdevice_inject_error_for_tests("opendir", EACCES);
    // A listing answers EACCES from opendir with 62, although CD answers the same error with 81.
    EXPECT_EQ(open("$", 0), 2);
    EXPECT_EQ(status(), "62,FILE NOT FOUND,00,00\r");
    fsdevice_inject_error_for_tests("opendir", 0);
    // Without refusals.
    EXPECT_EQ(command("MD:D"), "00, OK,00,00\r");
    struct stat st;
    ASSERT_EQ(stat(at("d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A umask can only clear bits of 0770, so the bits for others are zero whatever umask the test
    // runs under; 022, for instance, gives 0750.
    EXPECT_EQ(st.st_mode & 0007, 0u);  // mode 0770 less the umask
    EXPECT_EQ(command("RD:D"), "00, OK,00,00\r");
    EXPECT_FALSE(exists(at("d")));
    EXPECT_EQ(command("S:F"), "01,FILES SCRATCHED,00,00\r");
    EXPECT_FALSE(exists(at("f")));
}

TEST_F(FsdeviceConfineTest, RenamesNeverReplace)
{
    testenv_write_file(at("a"), "a");
    testenv_write_file(at("b"), "b");
    // The new name comes before the equals sign. A plain POSIX rename would silently replace b, so
    // the drive has to find the clash itself.
    EXPECT_EQ(command("R:B=A"), "63,FILE EXISTS,00,00\r");
    EXPECT_EQ(command("R:b=A"), "63,FILE EXISTS,00,00\r");  // another case, the same name
    EXPECT_EQ(testenv_read_file(at("a")), "a");
    EXPECT_EQ(testenv_read_file(at("b")), "b");
    EXPECT_EQ(command("R:C=A"), "00, OK,00,00\r");
    EXPECT_FALSE(exists(at("a")));
    EXPECT_EQ(testenv_read_file(at("c")), "a");
    EXPECT_EQ(command("R:D=NONE"), "62,FILE NOT FOUND,00,00\r");

    // P00: the header gets the new name, the host file the new base name.
    vd_write_file(at("hello.p00"), p00("HELLO", Bytes{1}));
    vd_write_file(at("other.p00"), p00("OTHER", Bytes{2}));
    EXPECT_EQ(command("R:OTHER=HELLO"), "63,FILE EXISTS,00,00\r");
    EXPECT_EQ(command("R:NEW NAME=HELLO"), "00, OK,00,00\r");
    EXPECT_FALSE(exists(at("hello.p00")));
    // The space becomes an underscore in the host name but stays in the header, and the data byte
    // is unchanged.
    EXPECT_EQ(vd_read_file(at("NEW_NAME.P00")), p00("NEW NAME", Bytes{1}, 0));
    EXPECT_EQ(load("NEW NAME"), Bytes{1});
    // The same base name: the host file stays.
    const std::string lower = "new name";
    // The two spellings are different C64 names that give the same host name, so only the header
    // changes and the file must not count as its own clash.
    EXPECT_EQ(command("R:" + lower + "=NEW NAME"), "00, OK,00,00\r");
    EXPECT_TRUE(exists(at("NEW_NAME.P00")));
    EXPECT_EQ(load(lower), Bytes{1});

    // Scratching a P00 by its C64 name; plain files hidden.
    EXPECT_EQ(command("S:OTHER"), "01,FILES SCRATCHED,00,00\r");
    EXPECT_FALSE(exists(at("other.p00")));
    set("FSDevice8HideCBMFiles", 1);
    // A hidden plain file is not found, either for scratching or as the source of a rename, so b
    // survives both commands.
    EXPECT_EQ(command("S:B"), "62,FILE NOT FOUND,00,00\r");
    EXPECT_EQ(command("R:E=B"), "62,FILE NOT FOUND,00,00\r");
    EXPECT_TRUE(exists(at("b")));
}

}  // namespace
