// The emulator in a real window on a virtual X display, with a screenshot.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "support/testenv.h"

namespace {

uint32_t be32(const std::string &s, size_t at)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

bool have(const char *program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TEST(Window, BootsTheTestRomsInARealWindow)
{
    if (!have("xvfb-run") || !have("xwd")) {
        GTEST_SKIP() << "xvfb-run or xwd missing";
    }
    const std::string dir = testenv_dir();
    const std::string shot = dir + "/window.xwd";
    const std::string script_path = dir + "/window.sh";
    testenv_write_file(script_path,
                       "'" + std::string(ZEKO_BINARY_DIR) + "/zeko' -directory '" +
                           ZEKO_TEST_ROM_DIR + ";" + ZEKO_DATA_DIR + "' -logfile '" + dir +
                           "/zeko.log' &\n"
                           "pid=$!\n"
                           "sleep 3\n"
                           "xwd -root -silent > '" + shot + "'\n"
                           "kill -TERM $pid\n"
                           "wait $pid\n");
    const std::string cmd =
        "timeout 60 xvfb-run -a -s '-screen 0 800x600x24' sh '" + script_path + "'";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << testenv_read_file(dir + "/zeko.log");

    const std::string xwd = testenv_read_file(shot);
    ASSERT_GT(xwd.size(), 100u);
    const uint32_t header_size = be32(xwd, 0);
    const uint32_t width = be32(xwd, 16), height = be32(xwd, 20);
    const uint32_t bits_per_pixel = be32(xwd, 44), bytes_per_line = be32(xwd, 48);
    const uint32_t ncolors = be32(xwd, 76);
    ASSERT_TRUE(bits_per_pixel == 24 || bits_per_pixel == 32) << bits_per_pixel;
    const uint32_t bytes_per_pixel = bits_per_pixel / 8;
    const size_t pixels = header_size + ncolors * 12;
    ASSERT_GE(xwd.size(), pixels + static_cast<size_t>(bytes_per_line) * height);

    // The window shows the C64 screen: its background colour over a large
    // area, and the glyphs of the banner and the prompt in another colour.
    std::map<uint32_t, size_t> counts;
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            const size_t at = pixels + static_cast<size_t>(y) * bytes_per_line + x * bytes_per_pixel;
            uint32_t value = 0;
            for (uint32_t b = 0; b < 3; b++) {
                value = value << 8 | static_cast<unsigned char>(xwd[at + b]);
            }
            counts[value]++;
        }
    }
    int large = 0, glyphs = 0;
    for (const auto &[colour, n] : counts) {
        if (colour != 0 && n > width * height / 10) {
            large++;
        } else if (colour != 0 && n >= 200) {
            glyphs++;
        }
    }
    EXPECT_GE(large, 1) << "colours seen: " << counts.size();
    EXPECT_GE(glyphs, 1) << "colours seen: " << counts.size();
}
