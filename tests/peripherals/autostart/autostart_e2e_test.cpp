// Autostart end to end: c64run on the test ROM set starts a program with a
// SYS line (marker.a beside this file, assembled with acme) from a D64 made
// by cc1541, from a T64, from a host directory as PRG and as P00, and from a
// snapshot that an earlier run wrote. The program counts its runs at $C000
// and leaves two letters at $C001.
#include <gtest/gtest.h>

#include <string>

#include "peripherals/disk/vdrive_fixture.h"

namespace {

class AutostartE2eTest : public testing::Test {
protected:
    VdriveLog log;
    Bytes hello;  // leaves "OK"
    Bytes other;  // leaves "XK"

    void SetUp() override
    {
        const std::string prg = vd_path("hello.prg");
        ASSERT_EQ(vd_run(std::string("acme -f cbm -o ") + prg + " " + ZEKO_SOURCE_DIR +
                         "/tests/peripherals/autostart/marker.a"),
                  0);
        hello = vd_read_file(prg);
        other = hello;
        for (size_t i = 0; i + 1 < other.size(); i++) {
            if (other[i] == 0xa9 && other[i + 1] == 'O') {
                other[i + 1] = 'X';
            }
        }
        ASSERT_NE(other, hello);
        vd_write_file(vd_path("other.prg"), other);
    }

    // The three marker bytes after a run of c64run with these words.
    Bytes run(const std::string &words, unsigned frames = 300)
    {
        const std::string out =
            c64run(words + " --frames " + std::to_string(frames) + " --dump C000:16");
        Bytes bytes = dumped(out, 0xc000, 16);
        bytes.resize(3);
        return bytes;
    }

    std::string run_log() { return testenv_read_file(vd_path("c64run.log")); }

    std::string d64()
    {
        const std::string image = vd_path("t.d64");
        std::remove(image.c_str());
        EXPECT_EQ(vd_run("cd " + testenv_dir() +
                         " && cc1541 -n TEST -f hello -w hello.prg -f other -w other.prg t.d64"),
                  0);
        return image;
    }
};

const Bytes ran_hello = {1, 'O', 'K'};
const Bytes ran_other = {1, 'X', 'K'};

TEST_F(AutostartE2eTest, DiskImageStartsByNameOrFirstFile)
{
    const std::string image = d64();
    struct Case {
        std::string words;
        Bytes marker;
        const char *line;
    } cases[] = {
        {image, ran_hello, "Loading program '*'"},
        {"'" + image + ":other'", ran_other, "Loading program 'OTHER'"},
        {"-autostart '" + image + ":other'", ran_other, "Loading program 'OTHER'"},
        // '$' escapes after the conversion to PETSCII: $4f $54 are "OT".
        {"'" + image + ":$4f$54her'", ran_other, "Loading program 'OTHER'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(run(c.words), c.marker);
        const std::string text = run_log();
        EXPECT_NE(text.find("`" + image + "' recognized as disk image."), std::string::npos) << text;
        EXPECT_NE(text.find(c.line), std::string::npos);
        EXPECT_NE(text.find("AUTOSTART: Starting program."), std::string::npos);
    }
}

TEST_F(AutostartE2eTest, NothingStartsWithinTheFirstThreeSeconds)
{
    const std::string image = d64();
    EXPECT_EQ(run(image, 145), Bytes(3, 0)) << "started before 3 s";
    EXPECT_EQ(run_log().find("Loading program"), std::string::npos);
}

TEST_F(AutostartE2eTest, SnapshotOfAnEarlierRunIsRestored)
{
    const std::string image = d64();
    const std::string snapshot = vd_path("run.zs");
    std::remove(snapshot.c_str());
    ASSERT_EQ(run("'" + image + ":other' --snapshot " + snapshot), ran_other);
    const std::string bytes_before = testenv_read_file(snapshot);

    // Restored, not run again: the count stays 1.
    EXPECT_EQ(run(snapshot, 200), ran_other);
    const std::string text = run_log();
    EXPECT_NE(text.find("`" + snapshot + "' recognized as snapshot image."), std::string::npos)
        << text;
    EXPECT_NE(text.find("AUTOSTART: Restoring snapshot."), std::string::npos);
    EXPECT_EQ(text.find("Cannot load snapshot file."), std::string::npos);

    // A file that cannot be written fails the run, and --flat-ram has no
    // machine to save.
    const std::string c64run_words = std::string(ZEKO_C64RUN) + " -directory '" +
                                     ZEKO_TEST_ROM_DIR + ";" + ZEKO_DATA_DIR + "' --frames 10";
    EXPECT_EQ(vd_run(c64run_words + " --snapshot " + vd_path("none/run.zs")), 1);
    EXPECT_EQ(vd_run(c64run_words + " --flat-ram --snapshot " + snapshot), 1);
    EXPECT_EQ(testenv_read_file(snapshot), bytes_before);

    // A snapshot cut short is refused as one (and then taken for a program file).
    testenv_write_file(snapshot, bytes_before.substr(0, 30));
    EXPECT_NE(run(snapshot, 200), ran_other);
    EXPECT_EQ(run_log().find("recognized as snapshot image."), std::string::npos);
    EXPECT_NE(run_log().find("recognized as program/p00 file."), std::string::npos);
}

// A T64 with one PRG record named `name'.
std::string t64(const Bytes &prg, const std::string &name)
{
    std::string t(64 + 32, '\0');
    const std::string sig = "C64 tape image file";
    t.replace(0, sig.size(), sig);
    t[32] = 0x01;
    t[33] = 0x01;
    t[34] = 1;  // records
    t[36] = 1;  // in use
    t.replace(40, 24, std::string(24, ' '));
    const unsigned start = prg[0] | (prg[1] << 8);
    const unsigned end = start + static_cast<unsigned>(prg.size() - 2);
    t[64] = 1;
    t[65] = static_cast<char>(0x82);
    t[66] = static_cast<char>(start & 0xff);
    t[67] = static_cast<char>(start >> 8);
    t[68] = static_cast<char>(end & 0xff);
    t[69] = static_cast<char>(end >> 8);
    t[72] = 96;  // data offset
    t.replace(80, 16, std::string(16, ' '));
    t.replace(80, name.size(), name);
    return t + std::string(prg.begin() + 2, prg.end());
}

TEST_F(AutostartE2eTest, TapeImageStartsThroughLoadAndPlay)
{
    const std::string image = vd_path("t.t64");
    testenv_write_file(image, t64(other, "OTHER"));
    EXPECT_EQ(run(image, 400), ran_other);
    EXPECT_NE(run_log().find("recognized as tape image."), std::string::npos);
}

TEST_F(AutostartE2eTest, ProgramFilesStartFromTheirHostDirectory)
{
    const std::string dir = testenv_make_dir("host");
    vd_write_file(dir + "/other.prg", other);
    vd_write_file(dir + "/hello.prg", hello);
    ASSERT_EQ(vd_run("cd " + dir + " && cbmconvert -P -n hello.prg && rm hello.prg"), 0);
    struct Case {
        std::string words;
        Bytes marker;
    } cases[] = {
        {dir + "/other.prg", ran_other},
        {dir + "/hello.p00", ran_hello},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(run(c.words), c.marker);
        EXPECT_NE(run_log().find("recognized as program/p00 file."), std::string::npos);
    }
}

}  // namespace
