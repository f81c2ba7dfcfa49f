// Sound at the pace of the clock-paced virtual card: the emulation's speed
// control keeps the device buffer from running empty or full.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "c64/maincpu.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "frontend/dos/dosdma.h"
#include "frontend/dos/dosdma_internal.h"
#include "frontend/dos/dosirq.h"
#include "frontend/dos/dosirq_internal.h"
#include "frontend/dos/dosmem.h"
#include "frontend/dos/dosmem_internal.h"
#include "frontend/dos/dospic.h"
#include "frontend/dos/dospic_internal.h"
#include "frontend/dos/dossb.h"
#include "frontend/dos/dossb_internal.h"
#include "frontend/sbdrv.h"
#include "frontend/sbdrv_internal.h"
#include "sound/sound.h"
#include "sound/sound_internal.h"
#include "sound/sounddev_sb.h"
#include "sound/sounddev_sb_internal.h"
#include "sound/stub_engine.h"
#include "support/testenv.h"

namespace {

// Runs the sound code for six seconds of wall time per case against a card on a fake clock, and
// checks that the device buffer neither runs empty nor fills up. Each frame moves maincpu_clk on,
// lets sound_flush write the samples that are due, and then gives the card the wall time that one
// frame takes at the tested speed. The samples come from the stub engine, so no emulated chip
// takes part. The clock, the resources and the virtual card are global, which is why reset() runs
// before each case as well as at the end.
constexpr unsigned cycles_per_second = 985248;
constexpr unsigned cycles_per_frame = 19656;

class SoundSpeed : public testing::Test {
protected:
    void SetUp() override
    {
        log_path = testenv_dir() + "/speed.log";
        log_file = std::fopen(log_path.c_str(), "w");
        ASSERT_NE(log_file, nullptr);
        log_set_file(log_file);
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(sound_resources_init(), 0);
        ASSERT_EQ(resources_set_defaults(), 0);
    }
    void TearDown() override
    {
        // Sound and card state go first, while the resources and the log are still set up.
        reset();
        resources_reset_for_tests();
        log_reset_for_tests();
    }
    void reset()
    {
        sound_reset_for_tests();
        sbdrv_reset_for_tests();
        dossb_reset_for_tests();
        dospic_reset_for_tests();
        dosdma_reset_for_tests();
        dosmem_reset_for_tests();
        dosirq_reset_for_tests();
        maincpu_clk = 0;
    }
    std::string log_text()
    {
        // The log is read back by path, so text still held in the stream's buffer has to be
        // written out first.
        std::fflush(log_file);
        return testenv_read_file(log_path);
    }

    std::string log_path;
    FILE *log_file = nullptr;
};

}  // namespace

TEST_F(SoundSpeed, NeitherUnderNorOverrun)
{
    const struct {
        int card_version;
        int mode;
        int speed;  // percent of the real machine, as the frame timer paces it
    } cases[] = {
        {0x405, SOUND_ADJUST_FLEXIBLE, 100}, {0x405, SOUND_ADJUST_ADJUSTING, 100},
        {0x405, SOUND_ADJUST_EXACT, 100},    {0x201, SOUND_ADJUST_FLEXIBLE, 100},
        {0x201, SOUND_ADJUST_ADJUSTING, 100}, {0x405, SOUND_ADJUST_FLEXIBLE, 200},
        {0x405, SOUND_ADJUST_FLEXIBLE, 50},  {0x405, SOUND_ADJUST_EXACT, 200},
    };
    for (const auto &c : cases) {
        reset();
        // Puts back the settings that the previous case changed.
        resources_set_defaults();
        stub_engine_reset();
        sound_set_engine_hooks_for_tests(&stub_engine_hooks);
        sound_init(cycles_per_second, cycles_per_frame);
        dossb_use_fake_clock(1);
        dossb_set_version(c.card_version);
        sounddev_sb_set_write_timeout_for_tests(100);
        ASSERT_EQ(resources_set_value("SoundSpeedAdjustment", resource_value_t(c.mode)), 0);
        // Switched on last, so that the hooks, the card version and the adjustment mode are
        // already in place.
        ASSERT_EQ(resources_set_value("Sound", resource_value_t(1)), 0);

        const int seconds = 6, warm_up_frames = 50;
        // At 100 percent a frame lasts about 19.95 ms and the loop runs 300 frames; at 200 percent
        // it is 601 frames, at 50 percent 150.
        const double frame_ns = 1e9 * cycles_per_frame / cycles_per_second * 100.0 / c.speed;
        const int frames = static_cast<int>(seconds * 1e9 / frame_ns);
        double wall_ns = 0;
        int64_t card_ns = 0;
        long underruns_after_warm_up = -1;
        int min_queued = 1 << 30, max_queued = 0;
        for (int f = 0; f < frames; f++) {
            maincpu_clk += cycles_per_frame;
            sound_flush(c.speed);
            ASSERT_EQ(resources_get_int("Sound"), 1)
                << c.card_version << " mode " << c.mode << " speed " << c.speed << " frame " << f
                << "\n"
                << log_text();
            // The frame timer's pace: the card plays while the next frame waits.
            wall_ns += frame_ns;
            // The card gets the difference of truncated totals, so fractions of a nanosecond do
            // not add up: the first advance is 19950306 ns, the second 19950307.
            dossb_fake_advance(static_cast<int64_t>(wall_ns) - card_ns);
            card_ns = static_cast<int64_t>(wall_ns);
            // Baseline for the final comparison; underruns while the buffer first fills are
            // tolerated.
            if (f == warm_up_frames) {
                underruns_after_warm_up = sounddev_sb_underruns();
            }
            if (f > warm_up_frames) {
                // Read after the card has played its share, when the frame's level is lowest.
                const int queued = sounddev_sb_buffer_status(0);
                min_queued = std::min(min_queued, queued);
                max_queued = std::max(max_queued, queued);
            }
        }
        EXPECT_EQ(sounddev_sb_underruns(), underruns_after_warm_up)
            << c.card_version << " mode " << c.mode << " speed " << c.speed;
        EXPECT_GT(min_queued, 0) << c.card_version << " mode " << c.mode << " speed " << c.speed;
        EXPECT_LT(max_queued, 2560) << c.card_version << " mode " << c.mode << " speed " << c.speed;
        // 6 * 22050 / 512 is 258 in whole numbers, so more than 248 interrupts must have come,
        // whatever the speed.
        EXPECT_GT(dossb_interrupts(), seconds * 22050 / 512 - 10);
        EXPECT_EQ(log_text().find("Audio:"), std::string::npos) << log_text();
    }
}
