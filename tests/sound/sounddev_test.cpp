/*
 * Runs the sound output devices end to end and compares what comes out with what went in, sample
 * by sample or line by line. The SoundDevices fixture starts the resources, the SID and the sound
 * framework around a stub engine; its tests pick a device through resources, advance the global
 * maincpu_clk frame by frame, close the device and read the resulting file or the log. SbDevice
 * inherits that setup but calls the "sb" driver directly, writing samples to a virtual card and
 * reading back the bytes it played. Much of the state is global, so setup and teardown must
 * bracket each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
#include "sound/sid.h"
#include "sound/sid_internal.h"
#include "sound/sound.h"
#include "sound/sound_internal.h"
#include "sound/sounddev_sb.h"
#include "sound/sounddev_sb_internal.h"
#include "sound/sounddev_wav.h"
#include "sound/sounddev_wav_internal.h"
#include "sound/stub_engine.h"
#include "support/testenv.h"

namespace {

// Together these give about 50.12 frames a second, or 439.9 samples per frame at 22050 Hz. Frames
// therefore do not end on whole samples.
constexpr unsigned pal_cycles_per_second = 985248;
constexpr unsigned pal_cycles_per_frame = 19656;

// Needs at + 3 to lie inside s. The casts to uint8_t stop a signed char such as 0xac from
// spreading its sign over the higher bytes, and the top byte is widened to unsigned first because
// shifting it by 24 as an int could run into the sign bit.
uint32_t le32(const std::string &s, size_t at)
{
    return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
           static_cast<uint8_t>(s[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

uint16_t le16(const std::string &s, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// Collects the command's standard output as raw bytes, so the trailing newline stays and callers
// must compare with it. A command that cannot be started gives an empty string, and the exit
// status is not looked at.
std::string run_output(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

class SoundDevices : public testing::Test {
protected:
    void SetUp() override
    {
        // The log is opened first so that messages from the later steps land in it.
        log_path = testenv_dir() + "/sounddev.log";
        log_file = std::fopen(log_path.c_str(), "w");
        ASSERT_NE(log_file, nullptr);
        log_set_file(log_file);
        work = testenv_make_dir("work");
        // Devices opened without a file name write to the current directory, so the tests run
        // inside their own work directory.
        ASSERT_EQ(chdir(work.c_str()), 0);
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(sound_resources_init(), 0);
        ASSERT_EQ(sid_resources_init(), 0);
        // Defaults are applied after the sound and SID resources are registered, so that they
        // cover those too.
        ASSERT_EQ(resources_set_defaults(), 0);
        stub_engine_reset();
        maincpu_clk = 0;
        // The stub goes in before sound_init. Its samples can be computed again by index, which
        // lets the tests predict a whole file.
        sound_set_engine_hooks_for_tests(&stub_engine_hooks);
        sound_init(pal_cycles_per_second, pal_cycles_per_frame);
        dossb_reset_for_tests();
        // Card time stands still until a test calls dossb_fake_advance, so the amount played does
        // not depend on how fast the test runs.
        dossb_use_fake_clock(1);
    }
    // These modules keep their state outside the fixture object, so it would leak into the next
    // test of the same process if it were not reset here.
    void TearDown() override
    {
        sound_reset_for_tests();
        sbdrv_reset_for_tests();
        dossb_reset_for_tests();
        dospic_reset_for_tests();
        dosdma_reset_for_tests();
        dosmem_reset_for_tests();
        dosirq_reset_for_tests();
        sid_reset_for_tests();
        resources_reset_for_tests();
        log_reset_for_tests();
        maincpu_clk = 0;
    }
    std::string log_text()
    {
        // The log is read back through its path, so text still buffered in log_file has to reach
        // the file first.
        std::fflush(log_file);
        return testenv_read_file(log_path);
    }
    // Name and argument must be set before sound_run, which opens the device. A null arg selects
    // the device's default file name. A failed ASSERT here leaves only this helper, not the
    // calling test.
    void use(const char *device, const char *arg = nullptr)
    {
        ASSERT_EQ(resources_set_value("SoundDeviceName", resource_value_t(device)), 0);
        ASSERT_EQ(resources_set_value("SoundDeviceArg", resource_value_t(arg)), 0);
        ASSERT_EQ(resources_set_value("Sound", resource_value_t(1)), 0);
        ASSERT_EQ(sound_run(), 0);
    }
    void frames(int n)
    {
        for (int i = 0; i < n; i++) {
            // The clock moves before the flush, so each flush has one full frame of new cycles to
            // turn into samples.
            maincpu_clk += pal_cycles_per_frame;
            sound_flush(100);
        }
    }
    // Samples the framework hands over in n frames from clock 0.
    static long samples_after(int n)
    {
        // Only whole blocks of 512 samples are counted. For 30 frames 13197 samples are due, 13197
        // % 512 is 397, and 12800 remain. The double factor keeps the product from being cut or
        // overflowing before the division.
        const long due = static_cast<long>(n * 19656.0 * 22050 / 985248);
        return due - due % 512;
    }

    std::string log_path, work;
    FILE *log_file = nullptr;
};

}  // namespace

TEST_F(SoundDevices, RawFileHoldsLittleEndianSamples)
{
    for (const char *arg : {static_cast<const char *>(nullptr), "named.raw"}) {
        // Stub and clock go back to zero for each pass, so that sample 0 of the second file is
        // again stub.sample(0).
        stub_engine_reset();
        maincpu_clk = 0;
        use("fs", arg);
        frames(30);
        sound_close(nullptr);
        const std::string data = testenv_read_file(work + "/" + (arg ? arg : "zekosnd.raw"));
        ASSERT_EQ(static_cast<long>(data.size()), 2 * samples_after(30));
        for (size_t i = 0; i < data.size() / 2; i++) {
            ASSERT_EQ(static_cast<int16_t>(le16(data, 2 * i)), stub.sample(static_cast<long>(i)))
                << i;
        }
    }
}

TEST_F(SoundDevices, FileThatCannotBeCreated)
{
    // The resources are set by hand because use() asserts that sound_run succeeds, and here it has
    // to fail. The log grows over the passes, but the device name in the message ties each match
    // to its own pass.
    for (const char *device : {"fs", "wav", "dump"}) {
        ASSERT_EQ(resources_set_value("SoundDeviceName", resource_value_t(device)), 0);
        ASSERT_EQ(resources_set_value("SoundDeviceArg", resource_value_t("no/such/dir/f")), 0);
        ASSERT_EQ(resources_set_value("Sound", resource_value_t(1)), 0);
        EXPECT_NE(sound_run(), 0);
        EXPECT_NE(log_text().find(std::string("Audio: initialization failed for device `") +
                                  device + "'."),
                  std::string::npos);
    }
}

TEST_F(SoundDevices, WavHeaderAndSizes)
{
    use("wav");
    frames(60);
    const std::string path = work + "/zekosnd.wav";
    // Until closed, both sizes read "xxxx".
    const std::string open_file = testenv_read_file(path);
    ASSERT_GE(open_file.size(), 44u);
    // The explicit length of 44 is needed because the header holds zero bytes, which would end a
    // plain C string early. Bytes 22 56 read as 0x5622, or 22050 Hz, and 44 ac as 0xac44, or 44100
    // bytes per second.
    EXPECT_EQ(open_file.substr(0, 44),
              std::string("RIFFxxxxWAVEfmt \x10\0\0\0\x01\0\x01\0\x22\x56\0\0\x44\xac\0\0\x02\0\x10\0dataxxxx",
                          44));
    sound_close(nullptr);

    const std::string data = testenv_read_file(path);
    const long n = samples_after(60);
    ASSERT_EQ(static_cast<long>(data.size()), 44 + 2 * n);
    EXPECT_EQ(data.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the data. With
    // 60 frames n is 26112, so this field is 52260 and the data size 52224.
    EXPECT_EQ(le32(data, 4), static_cast<uint32_t>(36 + 2 * n));
    EXPECT_EQ(data.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(data, 16), 16u);
    EXPECT_EQ(le16(data, 20), 1);
    EXPECT_EQ(le16(data, 22), 1);
    EXPECT_EQ(le32(data, 24), 22050u);
    EXPECT_EQ(le32(data, 28), 44100u);
    EXPECT_EQ(le16(data, 32), 2);
    EXPECT_EQ(le16(data, 34), 16);
    EXPECT_EQ(data.substr(36, 4), "data");
    EXPECT_EQ(le32(data, 40), static_cast<uint32_t>(2 * n));
    for (long i = 0; i < n; i++) {
        ASSERT_EQ(static_cast<int16_t>(le16(data, 44 + 2 * i)), stub.sample(i)) << i;
    }

    // An independent reader checks the header too, but only where it is installed; elsewhere this
    // part is skipped without failing.
    if (access("/usr/bin/soxi", X_OK) == 0) {
        EXPECT_EQ(run_output("soxi -r '" + path + "'"), "22050\n");
        EXPECT_EQ(run_output("soxi -c '" + path + "'"), "1\n");
        EXPECT_EQ(run_output("soxi -b '" + path + "'"), "16\n");
        EXPECT_EQ(run_output("soxi -s '" + path + "'"), std::to_string(n) + "\n");
        EXPECT_EQ(run_output("soxi -e '" + path + "'"), "Signed Integer PCM\n");
    }
}

TEST_F(SoundDevices, WavStopsAtTheRiffLimit)
{
    // 1000 samples as the limit: the write that passes it keeps what fits,
    // fails, and the file is closed with exact sizes.
    sounddev_wav_set_limit_for_tests(1000);
    use("wav", "limit.wav");
    // Ten frames make about 4399 samples, well past the limit of 1000.
    frames(10);
    // The failed write also switches the Sound resource off. The file is complete at this point
    // without a call to sound_close.
    EXPECT_EQ(resources_get_int("Sound"), 0);
    EXPECT_NE(log_text().find("SOUND: Audio: write to sounddevice failed."), std::string::npos);
    const std::string data = testenv_read_file(work + "/limit.wav");
    ASSERT_EQ(data.size(), 44u + 2000u);
    // 1000 samples are 2000 data bytes, and 36 + 2000 = 2036.
    EXPECT_EQ(le32(data, 4), 2036u);
    EXPECT_EQ(le32(data, 40), 2000u);
}

TEST_F(SoundDevices, RegisterLogLines)
{
    stub.state = "#SID: state\n";
    // The clock is set before the device opens because the first line counts from the opening:
    // 1100 - 1000 gives 100, not 1100.
    maincpu_clk = 1000;
    use("dump");  // opens at 1000
    maincpu_clk = 1100;
    sound_store(4, 0x21);
    maincpu_clk = 1130;
    sound_store(24, 15);
    // A second store in the same cycle still gets its own line, with a distance of 0.
    sound_store(24, 31);
    frames(1);
    maincpu_clk += 7;  // 19656 + 7 cycles after the previous store
    sound_store(0, 255);
    // Each frame's text is flushed to the file.
    const std::string path = work + "/zekosnd.sid";
    // Each line holds the cycles since the previous store, the register and the value, in decimal,
    // so 0x21 appears as 33. The engine's state text follows at the end of the frame and does not
    // restart the cycle count.
    EXPECT_EQ(testenv_read_file(path), "100 4 33\n30 24 15\n0 24 31\n#SID: state\n");
    frames(1);
    sound_close(nullptr);
    EXPECT_EQ(testenv_read_file(path),
              "100 4 33\n30 24 15\n0 24 31\n#SID: state\n19663 0 255\n#SID: state\n");
}

TEST_F(SoundDevices, RegisterLogWithTheFastEngine)
{
    // Passing nullptr takes the stub out, so the stores go through sid_store to the built-in
    // engine.
    sound_set_engine_hooks_for_tests(nullptr);
    use("dump", "fast.sid");
    maincpu_clk = 200;
    sid_store(0xd418, 0x0f);
    maincpu_clk = 263;
    // Registers repeat every 32 bytes: 0xd424 is offset 36, and 36 - 32 = 4.
    sid_store(0xd424, 0x09);  // mirror of register 4
    frames(2);
    sound_close(nullptr);
    const std::string text = testenv_read_file(work + "/fast.sid");
    // rfind with position 0 can match only at the start, so this checks the prefix. What follows
    // "clk=" is left open.
    EXPECT_EQ(text.rfind("200 24 15\n63 4 9\n#SID: clk=", 0), 0u) << text;
    // One state block per frame.
    size_t blocks = 0;
    for (size_t at = text.find("#SID: clk="); at != std::string::npos;
         at = text.find("#SID: clk=", at + 1)) {
        blocks++;
    }
    EXPECT_EQ(blocks, 2u);
}

TEST_F(SoundDevices, DefaultNamesInTheCurrentDirectory)
{
    for (const char *device : {"fs", "wav", "dump"}) {
        use(device);
        frames(3);
        sound_close(nullptr);
    }
    struct stat st;
    for (const char *name : {"zekosnd.raw", "zekosnd.wav", "zekosnd.sid"}) {
        EXPECT_EQ(stat((work + "/" + name).c_str(), &st), 0) << name;
    }
}

TEST_F(SoundDevices, NullDevicesTakeEverything)
{
    for (const char *device : {"dummy", "speed"}) {
        use(device);
        frames(50);
        // Calling sound_run again on a device that is already open must still succeed.
        EXPECT_EQ(sound_run(), 0) << device;
        EXPECT_NE(log_text().find(std::string("Opened device `") + device + "'"),
                  std::string::npos);
        sound_close(nullptr);
    }
}

// --- The "sb" device on the virtual card -----------------------------------

namespace {

// Talks to the driver without the framework in between, so a test decides exactly which samples
// are written and when card time passes.
class SbDevice : public SoundDevices {
protected:
    // Opens the device on a card of version at 16000 Hz; returns the
    // fragment size in samples.
    int open(int version, int fragsize = 256, int fragnr = 4)
    {
        // The version must be set before opening, since the driver detects the card then and keeps
        // the result.
        dossb_set_version(version);
        int rate = 16000;
        fragnr_ = fragnr;
        // The driver may change the rate, fragment size and fragment count it is given, so tests
        // must use the returned size and fragnr_ rather than what they asked for.
        EXPECT_EQ(sounddev_sb_open(nullptr, &rate, &fragsize, &fragnr_, 0.1), 0);
        rate_ = rate;
        dossb_tap_enable(1);
        return fragsize;
    }
    // Playing time of that many samples at the rate the card really runs, which may differ from
    // the one requested. At 16000 Hz, 256 samples take 16000000 ns.
    int64_t block_ns(int samples) const
    {
        return int64_t{samples} * 1000000000 / dossb_output().rate;
    }
    std::vector<uint8_t> tap()
    {
        std::vector<uint8_t> out(1 << 20);
        // The buffer is cut to the number of bytes actually read, so an empty result means nothing
        // new was played.
        out.resize(dossb_tap_read(out.data(), out.size()));
        return out;
    }
    int rate_ = 0, fragnr_ = 0;
};

}  // namespace

TEST_F(SbDevice, RampComesOutUnchanged)
{
    const int frag = open(0x405);
    ASSERT_EQ(frag, 256);
    EXPECT_EQ(sounddev_sb_buffer_status(1), 0);
    std::vector<int16_t> ramp(static_cast<size_t>(frag * 3));
    for (size_t i = 0; i < ramp.size(); i++) {
        // The ramp runs from -20000 to 18350 over 768 samples, so it stays inside 16 bits.
        // Neighbours differ by 50, which makes a lost, repeated or swapped sample show up.
        ramp[i] = static_cast<int16_t>(-20000 + static_cast<int>(i) * 50);
    }
    ASSERT_EQ(sb_write(ramp.data(), static_cast<int>(ramp.size())), 0);
    EXPECT_EQ(sounddev_sb_buffer_status(0), 3 * frag);

    // Seven blocks cover two of silence, three of ramp and two after the data has run out.
    dossb_fake_advance(7 * block_ns(frag));
    EXPECT_EQ(sounddev_sb_buffer_status(0), 0);
    const std::vector<uint8_t> out = tap();
    ASSERT_EQ(out.size(), static_cast<size_t>(7 * frag * 2));
    // Two silent halves, the ramp, then the last sample again and again.
    for (int i = 0; i < 7 * frag; i++) {
        const auto s = static_cast<int16_t>(le16(std::string(out.begin(), out.end()), 2 * i));
        int16_t expected = 0;
        // With 256-sample fragments the ramp fills samples 512 to 1279, and the last value holds
        // from 1280 on.
        if (i >= 2 * frag && i < 5 * frag) {
            expected = ramp[static_cast<size_t>(i - 2 * frag)];
        } else if (i >= 5 * frag) {
            expected = ramp.back();
        }
        ASSERT_EQ(s, expected) << i;
    }
    EXPECT_GE(sounddev_sb_underruns(), 2);
}

TEST_F(SbDevice, EightBitCardsTakeTheHighByte)
{
    const int frag = open(0x201);
    ASSERT_EQ(frag, 256);  // 256 bytes
    const struct {
        // The expected byte is the high byte of the sample plus 128, since 8-bit output is
        // unsigned with silence at 128. 256 gives 1 + 128 = 129. Both -1 and -256 have the high
        // byte -1 and give 127, so the low byte is dropped without rounding.
        int16_t sample;
        uint8_t byte;
    } cases[] = {{-32768, 0}, {32767, 255}, {0, 128}, {-1, 127}, {256, 129}, {-256, 127}};
    std::vector<int16_t> samples(static_cast<size_t>(frag));
    for (size_t i = 0; i < samples.size(); i++) {
        samples[i] = cases[i % 6].sample;
    }
    ASSERT_EQ(sb_write(samples.data(), frag), 0);
    dossb_fake_advance(4 * block_ns(frag));
    const std::vector<uint8_t> out = tap();
    ASSERT_EQ(out.size(), static_cast<size_t>(4 * frag));
    for (int i = 0; i < frag; i++) {
        EXPECT_EQ(out[static_cast<size_t>(i)], 0x80);  // silence at open
        EXPECT_EQ(out[static_cast<size_t>(2 * frag + i)], cases[i % 6].byte) << i;
        // After the data ends the last sample repeats: 255 % 6 = 3, so it is -1 and the byte is
        // 127.
        EXPECT_EQ(out[static_cast<size_t>(3 * frag + i)], cases[(frag - 1) % 6].byte);
    }
}

TEST_F(SbDevice, FullRingTimesOut)
{
    sounddev_sb_set_write_timeout_for_tests(50);
    const int frag = open(0x405);
    std::vector<int16_t> samples(static_cast<size_t>(frag * fragnr_), 100);
    // Four fragments of 256 samples fill the ring exactly, and this write must not block.
    ASSERT_EQ(sb_write(samples.data(), static_cast<int>(samples.size())), 0);
    EXPECT_EQ(sounddev_sb_buffer_status(0), frag * fragnr_);
    // Nobody plays: the next fragment waits in vain.
    EXPECT_EQ(sb_write(samples.data(), frag), -1);
    // Once the card takes one, there is room again.
    dossb_fake_advance(block_ns(frag));
    EXPECT_EQ(sb_write(samples.data(), frag), 0);
}

TEST_F(SbDevice, PartialFragmentIsDropped)
{
    const int frag = open(0x405);
    std::vector<int16_t> samples(static_cast<size_t>(frag + 100), 5);
    // The call still reports success: 256 of the 356 samples are queued, and the remaining 100 are
    // the 200 bytes named in the log.
    ASSERT_EQ(sb_write(samples.data(), frag + 100), 0);
    EXPECT_EQ(sounddev_sb_buffer_status(0), frag);
    EXPECT_NE(log_text().find("Error: sb_write: Argh, we have a problem!  total = 200"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(sb_write(samples.data(), 0), 0);
}

TEST_F(SbDevice, ClosedOrMissingCard)
{
    int16_t sample = 0;
    EXPECT_EQ(sb_write(&sample, 1), -1);
    const int frag = open(0x405);
    sounddev_sb_close();
    EXPECT_EQ(sb_write(&sample, 1), -1);
    EXPECT_EQ(dossb_output().active, 0);
    (void)frag;

    // Detection happens once per run: a card that was not there stays
    // missing.
    sounddev_sb_reset_for_tests();
    sbdrv_reset_for_tests();
    dossb_set_version(0);
    int rate = 22050, fragsize = 512, fragnr = 5;
    EXPECT_EQ(sounddev_sb_open(nullptr, &rate, &fragsize, &fragnr, 0.1), -1);
    dossb_set_version(0x405);
    EXPECT_EQ(sounddev_sb_open(nullptr, &rate, &fragsize, &fragnr, 0.1), -1);
}

TEST_F(SbDevice, RingKeepsToItsSize)
{
    // 2048-byte fragments: 100 of them would not fit the 131072-byte ring.
    open(0x405, 1024, 100);
    // 131072 / 2048 = 64, so the count is lowered while the fragment size stays.
    EXPECT_EQ(fragnr_, 64);
    sounddev_sb_close();
    open(0x405, 512, 5);
    EXPECT_EQ(fragnr_, 5);
}

TEST_F(SbDevice, DriverAdjustsRateAndFragment)
{
    // SB 1.0: 16129 Hz at most; old cards need 512-byte blocks.
    dossb_set_version(0x100);
    int rate = 44100, fragsize = 256, fragnr = 5;
    ASSERT_EQ(sounddev_sb_open(nullptr, &rate, &fragsize, &fragnr, 0.1), 0);
    EXPECT_EQ(rate, 16129);
    // Samples take one byte on this card, so 512 samples are the 512-byte block.
    EXPECT_EQ(fragsize, 512);
    EXPECT_EQ(sounddev_sb_buffer_status(0), 0);
}

TEST_F(SbDevice, RealClockPlaysTheRamp)
{
    // The base fixture turned the fake clock on, so it is switched off before the device opens.
    dossb_use_fake_clock(0);
    const int frag = open(0x405);
    std::vector<int16_t> ramp(static_cast<size_t>(frag * 3));
    for (size_t i = 0; i < ramp.size(); i++) {
        ramp[i] = static_cast<int16_t>(i * 10);
    }
    ASSERT_EQ(sb_write(ramp.data(), static_cast<int>(ramp.size())), 0);
    std::string out;
    // Stops once the ramp and four more fragments have been played, 3584 bytes in all. The 10000
    // polls of at least 1 ms each bound the wait if the card never plays.
    for (int i = 0; i < 10000 && out.size() < ramp.size() * 2 + 4 * frag * 2; i++) {
        usleep(1000);
        const std::vector<uint8_t> more = tap();
        out.append(more.begin(), more.end());
    }
    // Somewhere after the silent start the ramp comes out whole.
    std::string expected;
    for (int16_t s : ramp) {
        // Low byte first, matching the order in which the card's 16-bit output is tapped.
        expected.push_back(static_cast<char>(s & 0xff));
        expected.push_back(static_cast<char>(s >> 8));
    }
    // A search is used instead of a fixed offset because the amount of silence before the ramp
    // depends on real timing.
    EXPECT_NE(out.find(expected), std::string::npos);
    sounddev_sb_close();
}
