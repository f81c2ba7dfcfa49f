/*
 * Drives the sound framework from both ends without real hardware: a stub engine supplies numbered
 * samples, and two recording devices, one with a buffer status and one without, take what comes
 * out. A test chooses settings, moves maincpu_clk by hand and calls sound_run or sound_flush,
 * usually through frame(). It then compares the samples, dumps, log lines and settings that
 * result. Seconds come from fake_time, so suspend times and verdicts given once a second don't
 * depend on the real clock. The devices, the stub and the clock are globals, which is why the
 * fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "c64/maincpu.h"
#include "core/cmdline.h"
#include "core/cmdline_internal.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/main.h"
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
#include "frontend/vsync.h"
#include "frontend/vsync_internal.h"
#include "sound/sound.h"
#include "sound/sound_internal.h"
#include "sound/stub_engine.h"
#include "support/testenv.h"

namespace {

// At the default 22050 Hz a sample takes 44.68 cycles and a PAL frame makes 439.9 samples, less
// than a fragment of 512. Many expected values below rest on these figures.
constexpr unsigned pal_cycles_per_second = 985248;
constexpr unsigned pal_cycles_per_frame = 19656;

// Test devices: "rt" reports its buffer like a real-time device, "file"
// takes samples at any pace and has the dump and flush slots.
struct test_device_t {
    // Holds both what the framework did to a device and how the device is to answer. Assigning a
    // fresh test_device_t clears the records and the planned failures together, which the tests
    // also do between passes.
    int inits = 0, closes = 0, suspends = 0, resumes = 0;
    // Only the pointer is kept, so the text can be compared no longer than the string given to
    // init lives.
    const char *param = nullptr;
    int speed = 0, fragsize = 0, fragnr = 0;
    double seconds = 0;
    int accept_speed = 0;  // non-zero: the rate the device gives back
    std::vector<int16_t> written;
    std::vector<int> write_sizes;
    std::vector<std::string> flushes;
    std::vector<std::vector<unsigned>> dumps;
    // The answer to a status call with a non-zero argument; calls with 0 get status or queue.
    int first_status = 0;
    int status = 0;            // what bufferstatus(0) reports
    bool status_is_queue = false;  // follow what was written, drained by the test
    int queue = 0;
    bool fail_init = false, fail_flush = false, fail_dump = false;
    // Counts from 0 and is compared with the number of earlier calls, so -1 matches none.
    int fail_write_call = -1;  // index of the write call that fails
    bool fail_suspend = false, fail_resume = false;
};
test_device_t rt, file;

int record_init(test_device_t &d, const char *param, int *speed, int *fragsize, int *fragnr,
                double seconds)
{
    // The requested values are noted before accept_speed replaces the rate. A test can therefore
    // see both what was asked for and, through the settings, what the framework took over.
    d.inits++;
    d.param = param;
    d.speed = *speed;
    d.fragsize = *fragsize;
    d.fragnr = *fragnr;
    d.seconds = seconds;
    if (d.accept_speed) {
        *speed = d.accept_speed;
    }
    return d.fail_init ? -1 : 0;
}

// A failing call is entered in write_sizes but adds nothing to written or queue. The queue only
// grows here; a test that uses it has to drain it as a playing device would.
int record_write(test_device_t &d, const int16_t *p, int n)
{
    const int call = static_cast<int>(d.write_sizes.size());
    d.write_sizes.push_back(n);
    if (call == d.fail_write_call) {
        return -1;
    }
    d.written.insert(d.written.end(), p, p + n);
    d.queue += n;
    return 0;
}

// Has a buffer status, suspend and resume, but no dump or flush. The buffer status makes the
// framework treat it as a real-time device, with fade-ins, hints and discarding in warp mode.
sound_device_t rt_device = {
    "rt",
    [](const char *p, int *s, int *fs, int *fn, double b) { return record_init(rt, p, s, fs, fn, b); },
    [](const int16_t *p, int n) { return record_write(rt, p, n); },
    nullptr,
    nullptr,
    [](int first) {
        if (first) {
            return rt.first_status;
        }
        return rt.status_is_queue ? rt.queue : rt.status;
    },
    [] { rt.closes++; },
    [] {
        rt.suspends++;
        return rt.fail_suspend ? -1 : 0;
    },
    [] {
        rt.resumes++;
        return rt.fail_resume ? -1 : 0;
    },
};

sound_device_t file_device = {
    "file",
    [](const char *p, int *s, int *fs, int *fn, double b) {
        return record_init(file, p, s, fs, fn, b);
    },
    [](const int16_t *p, int n) { return record_write(file, p, n); },
    [](unsigned reg, unsigned val, clk_t clks) {
        file.dumps.push_back({reg, val, static_cast<unsigned>(clks)});
        return file.fail_dump ? -1 : 0;
    },
    [](const char *state) {
        file.flushes.emplace_back(state);
        return file.fail_flush ? -1 : 0;
    },
    nullptr,
    [] { file.closes++; },
    nullptr,
    nullptr,
};

// Stands still until a test moves it, so any number of frames can fall into the same second.
long fake_seconds = 1000;
long fake_time()
{
    return fake_seconds;
}

int warp_mode_setting = 0;
// The framework sets WarpMode when the music player records. The fixture registers this small
// version so that the request ends up in warp_mode_setting; the entry with the null name ends the
// table.
const resource_t warp_resources[] = {
    {"WarpMode", RES_INTEGER, resource_value_t(0), &warp_mode_setting,
     [](resource_value_t v, intptr_t) {
         warp_mode_setting = v.to_int();
         return 0;
     },
     0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

class Sound : public testing::Test {
protected:
    void SetUp() override
    {
        // The log is opened first, so messages from the whole setup are kept as well.
        log_path = testenv_dir() + "/sound.log";
        log_file = std::fopen(log_path.c_str(), "w");
        ASSERT_NE(log_file, nullptr);
        log_set_file(log_file);
        // Files that a device creates under a relative name land in the test's own directory.
        ASSERT_EQ(chdir(testenv_make_dir("work").c_str()), 0);
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(sound_resources_init(), 0);
        ASSERT_EQ(resources_register(warp_resources), 0);
        // Defaults can be applied only after both groups of settings are registered.
        ASSERT_EQ(resources_set_defaults(), 0);
        rt = test_device_t{};
        file = test_device_t{};
        stub_engine_reset();
        fake_seconds = 1000;
        maincpu_clk = 0;
        // The stub engine and the fake time are in place before sound_init, so nothing opens with
        // the real ones.
        sound_set_engine_hooks_for_tests(&stub_engine_hooks);
        sound_set_time_for_tests(fake_time);
        sound_init(pal_cycles_per_second, pal_cycles_per_frame);
        ASSERT_EQ(sound_register_device(&rt_device), 0);
        ASSERT_EQ(sound_register_device(&file_device), 0);
        dossb_reset_for_tests();
        // Lets the virtual card run on a fake clock, since DeviceChoice opens it as the default
        // device.
        dossb_use_fake_clock(1);
    }
    // Sound is taken down while the card driver, the settings and the log are still there; the log
    // goes last. sidplayer_mode is put back only here, so a test that sets it relies on this.
    void TearDown() override
    {
        vsync_reset_for_tests();
        sound_reset_for_tests();
        sbdrv_reset_for_tests();
        dossb_reset_for_tests();
        dospic_reset_for_tests();
        dosdma_reset_for_tests();
        dosmem_reset_for_tests();
        dosirq_reset_for_tests();
        resources_reset_for_tests();
        log_reset_for_tests();
        sidplayer_mode = 0;
        maincpu_clk = 0;
    }
    std::string log_text()
    {
        // What stdio still holds in its buffer would be missing from the file that is read back.
        std::fflush(log_file);
        return testenv_read_file(log_path);
    }
    bool logged(const std::string &text) { return log_text().find(text) != std::string::npos; }
    // Also switches sound on again after a failure, which sets Sound to 0. Nothing opens yet; that
    // is left to the next sound_run or flush.
    void use(const char *device)
    {
        ASSERT_EQ(resources_set_value("SoundDeviceName", resource_value_t(device)), 0);
        ASSERT_EQ(resources_set_value("Sound", resource_value_t(1)), 0);
    }
    void set(const char *name, int value)
    {
        ASSERT_EQ(resources_set_value(name, resource_value_t(value)), 0);
    }
    // One emulated frame: the clock moves first, so the flush has that frame's samples to make.
    // The result is the pacing hint of sound_flush: 1, 0 or -1.
    int frame(int speed = 100, clk_t cycles = pal_cycles_per_frame)
    {
        maincpu_clk += cycles;
        return sound_flush(speed);
    }
    // Reads the setting, not whether a device is open. A suspended sound still gives 1, while
    // closing with an error text gives 0.
    int sound_on() { return resources_get_int("Sound"); }

    std::string log_path;
    FILE *log_file = nullptr;
};

}  // namespace

// A fragment is the smallest power of two that holds a frame: 22050 Hz on PAL needs 440 samples,
// so 512. The number of fragments is the buffer time rounded up, at least 3: 0.1 s is 2205 samples
// or 4.3 fragments, so 5. Buffer times outside 100 to 1000 ms fall back to 100, rates outside 8000
// to 50000 to 22050.
TEST_F(Sound, OpeningSizesFragmentsAndBuffer)
{
    const struct {
        unsigned cycles_per_second, cycles_per_frame;
        int rate_setting, buffer_ms;
        int rate, fragsize, fragnr;
        double seconds;
    } cases[] = {
        {985248, 19656, 22050, 100, 22050, 512, 5, 0.1},
        {985248, 19656, 44100, 1000, 44100, 1024, 44, 1.0},
        {1022730, 17095, 22050, 100, 22050, 512, 5, 0.1},  // NTSC
        {1022730, 16768, 48000, 100, 48000, 1024, 5, 0.1},  // old NTSC, 60 frames
        {985248, 19656, 22050, 99, 22050, 512, 5, 0.1},
        {985248, 19656, 22050, 1001, 22050, 512, 5, 0.1},
        {985248, 19656, 22050, 500, 22050, 512, 22, 0.5},
        {985248, 19656, 7999, 100, 22050, 512, 5, 0.1},
        {985248, 19656, 50001, 100, 22050, 512, 5, 0.1},
        {985248, 19656, 8000, 100, 8000, 256, 4, 0.1},
        {985248, 19656, 50000, 100, 50000, 1024, 5, 0.1},
        {985248, 985248, 22050, 100, 22050, 32768, 3, 0.1},  // one frame a second
    };
    use("file");
    for (const auto &c : cases) {
        sound_set_machine_parameter(c.cycles_per_second, c.cycles_per_frame);
        set("SoundSampleRate", c.rate_setting);
        set("SoundBufferSize", c.buffer_ms);
        sound_flush(100);  // closes for the re-open
        ASSERT_EQ(sound_run(), 0);
        EXPECT_EQ(file.speed, c.rate) << c.rate_setting << " " << c.buffer_ms;
        EXPECT_EQ(file.fragsize, c.fragsize) << c.rate_setting << " " << c.cycles_per_frame;
        EXPECT_EQ(file.fragnr, c.fragnr) << c.rate_setting << " " << c.buffer_ms;
        EXPECT_DOUBLE_EQ(file.seconds, c.seconds);
        EXPECT_EQ(resources_get_int("SoundSampleRate"), c.rate);
        EXPECT_EQ(stub.speed, c.rate);
        EXPECT_EQ(stub.cycles_per_sec, static_cast<int>(c.cycles_per_second));
    }
    // 512 / 22050 is 0.023 s and 5 * 512 / 22050 is 0.116 s; the log gives the real buffer length,
    // not the requested 0.1 s.
    EXPECT_TRUE(logged("SOUND: Opened device `file' speed 22050Hz fragsize 0.023s bufsize 0.116s"))
        << log_text();
    EXPECT_EQ(file.param, nullptr);
}

// The device answers 16000 to a request for 22050, and the setting, the engine and the cycles per
// sample must all follow the answer.
TEST_F(Sound, DeviceRateAndArgumentAreTaken)
{
    file.accept_speed = 16000;
    ASSERT_EQ(resources_set_value("SoundDeviceArg", resource_value_t("out.bin")), 0);
    use("file");
    ASSERT_EQ(sound_run(), 0);
    EXPECT_STREQ(file.param, "out.bin");
    EXPECT_EQ(resources_get_int("SoundSampleRate"), 16000);
    EXPECT_EQ(stub.speed, 16000);
    // 985248 / 16000 cycles a sample.
    maincpu_clk = 61578 * 10;
    // A sample lasts 61.578 cycles, so 615780 cycles after the opening at clock 0 make exactly
    // 10000 samples.
    EXPECT_EQ(sound_sample_position(), 10000);

    ASSERT_EQ(resources_set_value("SoundDeviceArg", resource_value_t("")), 0);
    ASSERT_EQ(sound_run(), 0);
    EXPECT_EQ(file.param, nullptr);  // empty counts as none
}

TEST_F(Sound, DeviceChoice)
{
    // No name: the first device, "sb", here the virtual card.
    ASSERT_EQ(resources_set_value("Sound", resource_value_t(1)), 0);
    ASSERT_EQ(sound_run(), 0);
    EXPECT_TRUE(logged("SOUND: Opened device `sb'")) << log_text();
    sound_restart();
    // An empty name must pick the same device as no name at all; the active flag shows that the
    // virtual card was really started and later stopped.
    use("");
    ASSERT_EQ(sound_run(), 0);
    EXPECT_EQ(dossb_output().active, 1);
    sound_restart();
    EXPECT_EQ(dossb_output().active, 0);

    // Names are matched exactly.
    use("SB");
    EXPECT_NE(sound_run(), 0);
    EXPECT_TRUE(logged("SOUND: Audio: device 'SB' not found or not supported.")) << log_text();
    EXPECT_EQ(sound_on(), 0);

    // A long name is cut to the message buffer.
    const std::string name(3000, 'x');
    use(name.c_str());
    EXPECT_NE(sound_run(), 0);
    const std::string log = log_text();
    const size_t at = log.find("Audio: device 'xxx");
    ASSERT_NE(at, std::string::npos);
    // The search starts after the "SOUND: " prefix, so 1023 is the length of the message alone: a
    // buffer of 1024 with its terminator.
    EXPECT_EQ(log.find('\n', at) - at, 1023u);
}

// A device whose init failed was never open and must not be closed. If the engine fails
// afterwards, the device is open and must be closed once. Both ways switch the setting off, and
// reads then give -1.
TEST_F(Sound, OpenFailuresSwitchSoundOff)
{
    rt.fail_init = true;
    use("rt");
    EXPECT_NE(sound_run(), 0);
    EXPECT_TRUE(logged("SOUND: Audio: initialization failed for device `rt'.")) << log_text();
    EXPECT_EQ(sound_on(), 0);
    EXPECT_EQ(rt.closes, 0);

    rt.fail_init = false;
    stub.fail_open = true;
    use("rt");
    EXPECT_NE(sound_run(), 0);
    EXPECT_TRUE(logged("SOUND: Audio: Cannot initialize sound module")) << log_text();
    EXPECT_TRUE(logged("SOUND: Closing device `rt'"));
    EXPECT_EQ(rt.closes, 1);
    EXPECT_EQ(sound_on(), 0);
    EXPECT_EQ(sound_read(3), -1);
}

// Samples leave in whole fragments and the rest waits for the next flush. 20 frames make 8798
// samples, so 17 fragments or 8704 samples are written and 94 stay behind.
TEST_F(Sound, WholeFragmentsLeaveOncePerFrame)
{
    use("file");
    ASSERT_EQ(sound_run(), 0);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(frame(), 0);
    }
    ASSERT_FALSE(file.write_sizes.empty());
    long total = 0;
    for (int n : file.write_sizes) {
        EXPECT_EQ(n % 512, 0);
        total += n;
    }
    // 20 frames of 19656 cycles at 985248 / 22050 cycles a sample.
    const long due = static_cast<long>(20.0 * 19656 * 22050 / 985248);
    EXPECT_EQ(total, due - due % 512);
    for (long i = 0; i < total; i++) {
        // Comparing with the engine's own numbering shows that none was lost, repeated or moved at
        // a fragment border.
        ASSERT_EQ(file.written[i], stub.sample(i)) << i;
    }
    // The flush slot is called once a frame, also in frames that have no full fragment to write.
    EXPECT_EQ(file.flushes.size(), 20u);
    EXPECT_EQ(file.flushes[0], "#STATE\n");
}

// The setting is an exponent: 2 means 2 * 2 = 4 engine samples for one output sample, so the
// engine runs at 4 * 22050 = 88200 Hz while the fragments stay at 512 output samples.
TEST_F(Sound, OversamplingAveragesEngineSamples)
{
    set("SoundOversample", 2);
    use("file");
    ASSERT_EQ(sound_run(), 0);
    EXPECT_EQ(stub.speed, 88200);
    EXPECT_TRUE(logged("SOUND: Using 4x oversampling"));
    for (int i = 0; i < 30; i++) {
        frame();
    }
    ASSERT_FALSE(file.written.empty());
    for (int n : file.write_sizes) {
        EXPECT_EQ(n % 512, 0);
    }
    for (size_t i = 0; i < file.written.size(); i++) {
        int sum = 0;
        for (int j = 0; j < 4; j++) {
            sum += stub.sample(static_cast<long>(4 * i + j));
        }
        // The shift rounds down, also for negative sums: -5 >> 2 is -2, while -5 / 4 would be -1
        // and miss by one.
        ASSERT_EQ(file.written[i], sum >> 2) << i;
    }
}

TEST_F(Sound, OversamplingSettingIsLimited)
{
    // Each row is the value set, the value that remains, and whether a warning is expected.
    const int cases[][3] = {{0, 0, 0}, {3, 3, 0}, {4, 3, 1}, {-1, 3, 1}, {1000, 3, 1}};
    for (const auto &c : cases) {
        set("SoundOversample", c[0]);
        EXPECT_EQ(resources_get_int("SoundOversample"), c[1]);
        const std::string warning =
            "Warning: Invalid oversampling factor " + std::to_string(c[0]) + ".  Forcing 3.";
        EXPECT_EQ(logged(warning), c[2] != 0) << c[0] << log_text();
    }
}

TEST_F(Sound, OversampledRealTimeDeviceKeepsRunning)
{
    // A frame's output samples fit the device buffer even when the engine
    // makes eight times as many.
    for (int rate : {22050, 44100}) {
        rt = test_device_t{};
        rt.status_is_queue = true;
        set("SoundOversample", 3);
        set("SoundSampleRate", rate);
        use("rt");
        sound_flush(100);
        ASSERT_EQ(sound_run(), 0);
        for (int i = 0; i < 50; i++) {
            frame();
            // The device plays a fiftieth of a second per frame. The minimum keeps the queue from
            // going below zero when it runs empty.
            rt.queue -= std::min(rt.queue, static_cast<int>(rate / 50));
        }
        EXPECT_EQ(sound_on(), 1) << rate;
        EXPECT_FALSE(logged("running too slow")) << log_text();
        EXPECT_FALSE(rt.written.empty());
    }
}

// At 1 % speed a frame lasts a hundred times as long, about 44000 samples against a buffer of
// 2560. The suspend time decides what follows: with 0 the setting goes off, with 3 it stays on and
// sound_run fails until the time is over.
TEST_F(Sound, TooSlowClosesOrSuspends)
{
    rt.status_is_queue = true;
    use("rt");
    ASSERT_EQ(sound_run(), 0);
    frame(100);
    frame(1);  // 1 %: far more samples a frame than the buffer holds
    EXPECT_TRUE(logged("SOUND: Audio: running too slow.")) << log_text();
    EXPECT_EQ(sound_on(), 0);

    set("SoundSuspendTime", 3);
    use("rt");
    ASSERT_EQ(sound_run(), 0);
    frame(100);
    frame(1);
    EXPECT_TRUE(logged("Warning: SUSPEND: disabling sound for 3 secs (running too slow)"))
        << log_text();
    EXPECT_EQ(sound_on(), 1);
    EXPECT_NE(sound_run(), 0);
}

// When the device has run empty, a ramp from 0 up to the next sample is written ahead of the
// fragment to avoid a click. It is two fragments long, or fills all the space but one fragment in
// adjusting mode and at speed 0: 2560 - 512 = 2048.
TEST_F(Sound, UnderrunWritesAFadeIn)
{
    const struct {
        int mode, speed;
        bool half_buffer;  // else buffer_size - nr
    } cases[] = {
        {SOUND_ADJUST_FLEXIBLE, 100, true},
        {SOUND_ADJUST_EXACT, 100, true},
        {SOUND_ADJUST_ADJUSTING, 100, false},
        {SOUND_ADJUST_FLEXIBLE, 0, false},
    };
    for (const auto &c : cases) {
        rt = test_device_t{};
        rt.status = 0;  // always empty
        // Only the first sample is 7000, so a ramp that aimed at some other sample would end near
        // 1.
        stub.sample = [](long i) { return static_cast<int16_t>(i == 0 ? 7000 : 1); };
        set("SoundSpeedAdjustment", c.mode);
        use("rt");
        ASSERT_EQ(sound_run(), 0);
        // The first frame makes 439 samples, too few for a fragment, so nothing is written before
        // the second.
        while (rt.write_sizes.empty()) {
            frame(c.speed);
        }
        ASSERT_EQ(rt.write_sizes.size(), 2u);
        const int fill = rt.write_sizes[0];
        const int nr = rt.write_sizes[1];
        EXPECT_EQ(nr, 512);
        EXPECT_EQ(fill, c.half_buffer ? 2 * 512 : 2560 - nr) << c.mode << " " << c.speed;
        for (int i = 0; i < fill; i++) {
            // With a fill of 1024 the sample at 512 is 3500, half of the target.
            ASSERT_EQ(rt.written[i], 7000 * i / fill) << i;
        }
        EXPECT_EQ(rt.written[fill], 7000);
    }
}

// An empty status makes every fragment an underrun. The second within the same second suspends
// sound if a suspend time is set: the device closes, but the setting stays on.
TEST_F(Sound, RepeatedUnderrunsSuspendSound)
{
    set("SoundSuspendTime", 5);
    rt.status = 0;
    use("rt");
    ASSERT_EQ(sound_run(), 0);
    frame();
    frame();  // the first underrun
    EXPECT_EQ(rt.closes, 0);
    frame();  // a second one in the same second
    EXPECT_TRUE(logged("Warning: SUSPEND: disabling sound for 5 secs (buffer overruns)"))
        << log_text();
    EXPECT_EQ(rt.closes, 1);
    EXPECT_EQ(sound_on(), 1);
    EXPECT_NE(sound_run(), 0);
    // While suspended, stores are dropped and don't reach the engine.
    sound_store(4, 0x41);
    EXPECT_TRUE(stub.stores.empty());

    // Suspended at 1000 for 5 seconds: one second before the end a flush does nothing, and at 1005
    // the flush itself opens the device again.
    fake_seconds = 1004;
    frame();
    EXPECT_EQ(rt.inits, 1);
    fake_seconds = 1005;
    frame();
    EXPECT_EQ(rt.inits, 2);  // open again
    EXPECT_EQ(sound_run(), 0);

    // Without a suspend time underruns only fill.
    set("SoundSuspendTime", 0);
    rt = test_device_t{};
    use("rt");
    for (int i = 0; i < 20; i++) {
        frame();
    }
    EXPECT_EQ(rt.closes, 0);
    EXPECT_EQ(sound_run(), 0);
}

// In warp mode a real-time device can't keep up, so its samples are thrown away; a file must still
// get all of them, 8704 after 20 frames as at normal speed.
TEST_F(Sound, WarpModeDiscardsOnlyForRealTimeDevices)
{
    rt.status_is_queue = true;
    sound_set_warp_mode(1);
    use("rt");
    for (int i = 0; i < 20; i++) {
        frame(0);
    }
    EXPECT_TRUE(rt.written.empty());
    sound_set_warp_mode(0);
    frame(100);
    // Had the 20 warp frames been kept, about 8800 samples would come out here at once.
    EXPECT_TRUE(rt.written.empty());  // less than a fragment since the discard

    sound_set_warp_mode(1);
    use("file");
    ASSERT_EQ(sound_run(), 0);
    for (int i = 0; i < 20; i++) {
        frame(0);
    }
    const long due = static_cast<long>(20.0 * 19656 * 22050 / 985248);
    EXPECT_EQ(static_cast<long>(file.written.size()), due - due % 512);
}

// At 200 % a frame lasts half as long, so it gets half the samples, 220 instead of 440. The calls
// whose result is ignored let the new speed settle before the next frame is measured; the
// tolerance of 1 covers the fraction carried from frame to frame.
TEST_F(Sound, ExactModeFollowsTheSpeedSetting)
{
    rt.status = 1280;  // half full
    set("SoundSpeedAdjustment", SOUND_ADJUST_EXACT);
    use("rt");
    ASSERT_EQ(sound_run(), 0);
    const auto samples_in_frame = [&](int speed) {
        const long before = stub.produced;
        frame(speed);
        return stub.produced - before;
    };
    samples_in_frame(100);
    const long normal = samples_in_frame(100);
    EXPECT_NEAR(normal, 440, 1);
    samples_in_frame(200);
    EXPECT_NEAR(samples_in_frame(200), 220, 1);
    // Speed 0 (warp) leaves the factor as it was.
    EXPECT_NEAR(samples_in_frame(0), 220, 1);
    EXPECT_NEAR(samples_in_frame(0), 220, 1);
}

// In exact mode the flush tells the frame pacing once a second whether the buffer runs low (1) or
// full (-1), and gives 0 for the other frames.
TEST_F(Sound, ExactModeHintsOncePerSecond)
{
    set("SoundSpeedAdjustment", SOUND_ADJUST_EXACT);
    rt.status = 1024;  // room to spare
    use("rt");
    ASSERT_EQ(sound_run(), 0);
    // One second of frames; the calendar second moves on afterwards.
    const auto one_second = [&] {
        std::vector<int> hints;
        for (int i = 0; i < 50; i++) {
            hints.push_back(frame());
        }
        // The second moves on only after its 50 frames, so they all fall into one second.
        fake_seconds++;
        return hints;
    };
    const auto count = [](const std::vector<int> &v, int x) {
        return std::count(v.begin(), v.end(), x);
    };
    for (int second = 0; second < 3; second++) {
        // The first second's verdict too comes from the buffer (not -1
        // from a minimum that started at 0).
        const std::vector<int> hints = one_second();
        EXPECT_EQ(count(hints, 1), 1) << second;
        EXPECT_EQ(count(hints, -1), 0) << second;
    }
    // A device that runs full asks for slower pacing.
    rt.status = 2560 - 100;
    const std::vector<int> hints = one_second();
    EXPECT_EQ(count(hints, -1), 1);
    EXPECT_EQ(count(hints, 1), 0);
    // Modes other than exact never hint.
    set("SoundSpeedAdjustment", SOUND_ADJUST_FLEXIBLE);
    rt.status = 1024;
    use("rt");
    const std::vector<int> none = one_second();
    EXPECT_EQ(count(none, 0), 50);
}

// The device drains 440 samples a frame, slightly more than the 439.9 made at normal rate, so the
// mode has to adjust to hold its level. The target is 2560 * 5 / 6 = 2133, and the queue moves by
// whole fragments of 512, hence the wide tolerance of 600.
TEST_F(Sound, AdjustingModeSettlesAtFiveSixths)
{
    rt.status_is_queue = true;
    set("SoundSpeedAdjustment", SOUND_ADJUST_ADJUSTING);
    use("rt");
    ASSERT_EQ(sound_run(), 0);
    for (int i = 0; i < 3000; i++) {
        frame();
        rt.queue -= std::min(rt.queue, 440);
    }
    EXPECT_EQ(sound_on(), 1);
    EXPECT_NEAR(rt.queue, 2560 * 5 / 6, 600);
}

// The first write to "rt" is the fade-in, because its status is 0; the first to "file" is a normal
// fragment. The two have slightly different messages, and the table relies on that to tell them
// apart.
TEST_F(Sound, DeviceFailuresHaveTheirMessages)
{
    const struct {
        const char *device;
        int fail_write_call;
        bool fail_flush;
        const char *message;
    } cases[] = {
        {"rt", 0, false, "SOUND: Audio: write to sound device failed."},  // the fill
        {"file", 0, false, "SOUND: Audio: write to sounddevice failed."},
        {"file", -1, true, "SOUND: Audio: cannot flush."},
    };
    for (const auto &c : cases) {
        rt = test_device_t{};
        file = test_device_t{};
        test_device_t &d = std::string(c.device) == "rt" ? rt : file;
        d.fail_write_call = c.fail_write_call;
        d.fail_flush = c.fail_flush;
        use(c.device);
        // Ends as soon as the failure switches sound off; the limit of ten frames keeps a missing
        // failure from looping forever.
        for (int i = 0; i < 10 && sound_on(); i++) {
            frame();
        }
        EXPECT_TRUE(logged(c.message)) << c.message;
        EXPECT_EQ(sound_on(), 0);
        EXPECT_EQ(d.closes, 1);
    }
}

// Closing with a message (even an empty one) restarts the speed measurement;
// a silent close leaves it running.
TEST_F(Sound, ClosingWithAMessageRestartsTheSpeedMeasurement)
{
    // A null message and an empty one both leave the setting on, but only the empty one restarts
    // the measurement. Real text does both: it restarts and switches sound off.
    const struct {
        const char *message;
        bool restarted;
        int sound_after;
    } cases[] = {
        {nullptr, false, 1},
        {"", true, 1},
        {"Audio: running too slow.", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message != nullptr ? c.message : "(null)");
        use("file");
        ASSERT_EQ(sound_run(), 0);
        // Two measurements of the frame pacing (warp mode: no waiting).
        vsync_hooks = vsync_hooks_t{};
        vsync_set_warp_mode(resource_value_t(1), 0);
        for (int i = 0; i < 2 * 102; i++) {
            maincpu_clk += pal_cycles_per_frame;
            vsync_do_vsync(0);
        }
        vsync_set_warp_mode(resource_value_t(0), 0);
        // Without a finished measurement the speed would be -1 anyway, and the check for a restart
        // below would prove nothing.
        ASSERT_GT(vsync_get_speed(), 0.0);

        // The result is 1 whatever the message, so a caller can pass it straight on as its own
        // failure.
        EXPECT_EQ(sound_close(c.message), 1);
        EXPECT_EQ(vsync_get_speed() == -1.0, c.restarted);
        EXPECT_EQ(vsync_get_fps() == -1.0, c.restarted);
        EXPECT_EQ(sound_on(), c.sound_after);
        vsync_reset_for_tests();
    }
}

// One sample more than 5 * 512 = 2560 gives a free space of -1, the first number in the warning.
// Such a status can't be right, so sound is closed.
TEST_F(Sound, FragmentProblemsClose)
{
    rt.status = 2561;  // more queued than the buffer holds
    use("rt");
    ASSERT_EQ(sound_run(), 0);
    for (int i = 0; i < 5 && sound_on(); i++) {
        frame();
    }
    EXPECT_TRUE(logged("Warning: fragment problems -1 2561 0")) << log_text();
    EXPECT_TRUE(logged("SOUND: Audio: fragment problems."));
    EXPECT_EQ(sound_on(), 0);
}

// sound_run makes samples but doesn't pass them on; that happens in the flush. Two seconds are
// 44100 samples, more than may wait.
TEST_F(Sound, BufferOverflowCloses)
{
    use("file");
    ASSERT_EQ(sound_run(), 0);
    maincpu_clk += 985248 * 2;  // two seconds without a flush
    EXPECT_NE(sound_run(), 0);
    EXPECT_TRUE(logged("SOUND: Audio: sound buffer overflow."));
    EXPECT_EQ(sound_on(), 0);
}

// The device gets the cycles since the previous store, and the first store counts from the
// opening: 600 - 500 = 100, then 50, then 0 for two stores in the same cycle.
TEST_F(Sound, StoresReachEngineAndDevice)
{
    use("file");
    maincpu_clk = 500;
    ASSERT_EQ(sound_run(), 0);  // opens here
    maincpu_clk = 600;
    sound_store(0x04, 0x21);
    maincpu_clk = 650;
    sound_store(0x18, 0x0f);
    sound_store(0x18, 0x1f);
    EXPECT_EQ(stub.stores, (std::vector<std::pair<unsigned, unsigned>>{
                               {0x04, 0x21}, {0x18, 0x0f}, {0x18, 0x1f}}));
    EXPECT_EQ(file.dumps, (std::vector<std::vector<unsigned>>{
                              {0x04, 0x21, 100}, {0x18, 0x0f, 50}, {0x18, 0x1f, 0}}));
    // The stub answers with the register number plus $40, so $1B gives $5B.
    EXPECT_EQ(sound_read(0x1b), 0x5b);

    file.fail_dump = true;
    sound_store(0x00, 1);
    EXPECT_TRUE(logged("SOUND: Audio: store to sounddevice failed."));
    EXPECT_EQ(sound_on(), 0);
    EXPECT_EQ(sound_read(0x1b), -1);
    sound_store(0x01, 2);
    // The engine receives a store before the device does, so the one whose dump failed is the
    // fourth. The store after it finds sound off and is dropped.
    EXPECT_EQ(stub.stores.size(), 4u);
}

TEST_F(Sound, SamplePositionResetAndClockOverflow)
{
    use("file");
    maincpu_clk = 1000;
    ASSERT_EQ(sound_run(), 0);
    EXPECT_EQ(sound_sample_position(), 0);
    // 4468 cycles are 99.99 samples and 4469 are 100.02; the position counts only finished
    // samples.
    maincpu_clk = 1000 + 4468;  // 100 samples of 44.68 cycles
    EXPECT_EQ(sound_sample_position(), 99);
    maincpu_clk = 1000 + 4469;
    EXPECT_EQ(sound_sample_position(), 100);

    // The overflow shift keeps positions and store distances.
    sound_store(1, 1);
    // The callback comes before the clock itself is lowered, and must move the remembered clocks
    // by the same 800. Otherwise the next store, at 4699, would be measured from 5469.
    sound_clk_overflow_callback(800, nullptr);
    maincpu_clk -= 800;
    EXPECT_EQ(stub.overflow_sub, 800u);
    EXPECT_EQ(sound_sample_position(), 0);
    maincpu_clk += 30;
    sound_store(2, 2);
    EXPECT_EQ(file.dumps.back()[2], 30u);

    // The jump covers about 1600 samples that must never be made: reset starts counting at the new
    // clock and drops what was waiting.
    maincpu_clk = 77777;
    sound_reset();
    EXPECT_EQ(stub.reset_clock, 77777u);
    EXPECT_EQ(sound_sample_position(), 0);
    frame();
    const long due = static_cast<long>(19656 / (985248.0 / 22050));
    EXPECT_EQ(file.written.size(), 0u);  // the reset emptied the buffer
    // Allowed are the 100 samples before the reset, one at the border and a single frame's worth
    // afterwards.
    EXPECT_LE(stub.produced, 100 + 1 + due);
}

TEST_F(Sound, SuspendFadesOutAndResumeAtFlush)
{
    // Half full, so no fade-in gets between the samples being counted.
    rt.status = 1280;
    stub.sample = [](long) { return static_cast<int16_t>(-3000); };
    use("rt");
    ASSERT_EQ(sound_run(), 0);
    while (rt.written.empty()) {
        frame();
    }
    const size_t before = rt.written.size();
    EXPECT_EQ(sound_suspend(), 1);
    EXPECT_EQ(rt.suspends, 1);
    ASSERT_EQ(rt.written.size(), before + 512);
    for (int i = 0; i < 512; i++) {
        // The fade-out is one fragment long and goes from the last sample to 0: at i = 256 it has
        // reached -1500.
        EXPECT_EQ(rt.written[before + i], static_cast<int>(-3000 + 3000.0 * i / 512)) << i;
    }
    // Suspended: no second fade-out.
    EXPECT_EQ(sound_suspend(), 1);
    EXPECT_EQ(rt.written.size(), before + 512);
    EXPECT_EQ(rt.suspends, 1);
    // Resuming isn't a call of its own; the next flush does it.
    frame();
    EXPECT_EQ(rt.resumes, 1);
    EXPECT_EQ(sound_suspend(), 1);
    EXPECT_EQ(rt.suspends, 2);

    // A failing resume keeps it suspended; a failing suspend call does not
    // suspend.
    rt.fail_resume = true;
    frame();
    EXPECT_EQ(rt.resumes, 2);
    // No second fade-out means that sound still counts as suspended after the failed resume.
    const size_t now = rt.written.size();
    EXPECT_EQ(sound_suspend(), 1);
    EXPECT_EQ(rt.written.size(), now);
    rt.fail_resume = false;
    frame();
    rt.fail_suspend = true;
    // Both calls try the device again and report 0, which brings the count from 2 to 4. The
    // failure doesn't switch sound off.
    EXPECT_EQ(sound_suspend(), 0);
    EXPECT_EQ(sound_suspend(), 0);
    EXPECT_EQ(rt.suspends, 4);
    EXPECT_EQ(sound_on(), 1);
}

// A new sample rate is only noted, and the next flush closes the device. The speed mode and the
// device argument close it right away, and a negative suspend time becomes 0.
TEST_F(Sound, SettingsRequestAReopen)
{
    use("file");
    ASSERT_EQ(sound_run(), 0);
    EXPECT_EQ(file.inits, 1);
    set("SoundSampleRate", 44100);
    EXPECT_EQ(file.closes, 0);
    frame();
    EXPECT_EQ(file.closes, 1);
    ASSERT_EQ(sound_run(), 0);
    EXPECT_EQ(file.inits, 2);
    EXPECT_EQ(file.speed, 44100);

    // These restart at once.
    set("SoundSpeedAdjustment", 1);
    EXPECT_EQ(file.closes, 2);
    set("SoundSuspendTime", -4);
    EXPECT_EQ(resources_get_int("SoundSuspendTime"), 0);
    EXPECT_EQ(file.closes, 2);  // closed already
    sound_run();
    ASSERT_EQ(resources_set_value("SoundDeviceArg", resource_value_t("x")), 0);
    EXPECT_EQ(file.closes, 3);

    // Sound off closes at the next flush.
    sound_run();
    set("Sound", 0);
    frame();
    EXPECT_EQ(file.closes, 4);
}

// Opening a device without a buffer status while the music player is active turns warp mode on,
// since a recording needn't wait for real time. The real-time device leaves it off.
TEST_F(Sound, MusicPlayerRecordsInWarpMode)
{
    sidplayer_mode = 1;
    use("rt");
    ASSERT_EQ(sound_run(), 0);
    EXPECT_EQ(warp_mode_setting, 0);
    use("file");
    ASSERT_EQ(sound_run(), 0);
    EXPECT_EQ(warp_mode_setting, 1);
}

// Only settings are checked and nothing opens, so the named device and its file play no part.
TEST_F(Sound, OptionsSetTheSettings)
{
    ASSERT_EQ(cmdline_init(), 0);
    ASSERT_EQ(sound_cmdline_options_init(), 0);
    const char *args[] = {"zeko", "-sound", "-soundrate", "44100", "-soundbufsize", "300",
                          "-sounddev", "wav", "-soundarg", "a.wav", "-soundsync", "2", nullptr};
    // The count leaves out the closing null pointer.
    int argc = 12;
    ASSERT_EQ(cmdline_parse(&argc, const_cast<char **>(args)), 0);
    EXPECT_EQ(resources_get_int("Sound"), 1);
    EXPECT_EQ(resources_get_int("SoundSampleRate"), 44100);
    EXPECT_EQ(resources_get_int("SoundBufferSize"), 300);
    EXPECT_STREQ(resources_get_string("SoundDeviceName"), "wav");
    EXPECT_STREQ(resources_get_string("SoundDeviceArg"), "a.wav");
    EXPECT_EQ(resources_get_int("SoundSpeedAdjustment"), 2);
    const char *off[] = {"zeko", "+sound", nullptr};
    argc = 2;
    ASSERT_EQ(cmdline_parse(&argc, const_cast<char **>(off)), 0);
    EXPECT_EQ(resources_get_int("Sound"), 0);
    // The fixture doesn't know about the options, so this test takes them down itself.
    cmdline_reset_for_tests();
}
