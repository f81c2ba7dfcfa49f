/*
 * Runs the Sound Blaster driver against a simulated card, interrupt controller, DMA controller and
 * DOS memory, and checks the command bytes, mixer registers, interrupts and played samples that
 * come out. A test picks a DSP version, lets the driver detect it, then opens and closes the
 * driver, with record_fill in the place of the code that supplies sound. Detection has to succeed
 * before an open can. Time is a fake clock that a test moves forward by hand. The simulated
 * hardware keeps its state outside the fixture, so SetUp and TearDown reset it around each test.
 */
#include <gtest/gtest.h>

#include <allegro.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_internal.h"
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
#include "support/testenv.h"

namespace {

// The fill callback receives nothing but an address, so what it records and what it should write
// are kept in these globals.
std::vector<unsigned long> fills;
uint8_t fill_value = 0;
int fill_bytes = 0;

// With fill_bytes at 0 the call is only recorded and no memory is touched. Otherwise the whole
// block gets one value, and the value goes up by one per call, so a byte heard later tells which
// call wrote it.
void record_fill(unsigned long address)
{
    fills.push_back(address);
    for (int i = 0; i < fill_bytes; i++) {
        dosmem_pokeb(static_cast<uint32_t>(address + i), fill_value);
    }
    fill_value++;
}

class SbDriver : public testing::Test {
protected:
    void SetUp() override
    {
        // A BLASTER setting in the environment of the person running the tests would move the
        // port, IRQ and DMA channel away from the 220, 5 and 1 expected below.
        unsetenv("BLASTER");
        log_path = testenv_dir() + "/sb.log";
        log_file = std::fopen(log_path.c_str(), "w");
        ASSERT_NE(log_file, nullptr);
        log_set_file(log_file);
        dossb_reset_for_tests();
        dossb_use_fake_clock(1);
        fills.clear();
        fill_value = 0;
        fill_bytes = 0;
    }
    void TearDown() override
    {
        // A failed ASSERT can leave a test between open and close, so the driver is reset here
        // too, ahead of the hardware it works on.
        sbdrv_reset_for_tests();
        dossb_reset_for_tests();
        dospic_reset_for_tests();
        dosdma_reset_for_tests();
        dosmem_reset_for_tests();
        dosirq_reset_for_tests();
        log_reset_for_tests();
        unsetenv("BLASTER");
    }
    std::string log_text()
    {
        // The file is read back through its path while log_file is still open, so text waiting in
        // the stdio buffer would be missed without the flush.
        std::fflush(log_file);
        return testenv_read_file(log_path);
    }
    // Reading empties the card's log, so each call returns the bytes sent since the previous one.
    // Some callers use it only to discard what came before.
    std::vector<int> dsp_bytes()
    {
        uint8_t buffer[4096];
        const size_t n = dossb_dsp_log(buffer, sizeof buffer);
        return std::vector<int>(buffer, buffer + n);
    }
    // Detects a card of version; the DSP bytes of detection are dropped.
    int detect(int version, int *is_16bit)
    {
        dossb_set_version(version);
        // Makes the driver forget the card of the previous case, so one test can go through
        // several versions.
        sbdrv_reset_for_tests();
        const int found = sbdrv_detect(is_16bit);
        dsp_bytes();
        return found;
    }

    std::string log_path;
    FILE *log_file = nullptr;
};

}  // namespace

TEST_F(SbDriver, DetectionNamesEachModel)
{
    const struct {
        // The major number is in the high byte and the minor in the low byte: 0x201 is version
        // 2.01.
        int version;
        const char *description;
        int is_16bit;
    } cases[] = {
        {0x100, "SB 1.0 on port 220, using IRQ 5 and DMA channel 1", 0},
        {0x105, "SB 1.0 on port 220, using IRQ 5 and DMA channel 1", 0},
        {0x200, "SB 1.5 on port 220, using IRQ 5 and DMA channel 1", 0},
        {0x201, "SB 2.0 on port 220, using IRQ 5 and DMA channel 1", 0},
        {0x302, "SB Pro on port 220, using IRQ 5 and DMA channel 1", 0},
        {0x405, "SB 16 on port 220, using IRQ 5 and DMA channel 5", -1},
    };
    for (const auto &c : cases) {
        dossb_set_version(c.version);
        sbdrv_reset_for_tests();
        // Neither 0 nor -1, so the check below fails if detection leaves the variable alone.
        int is_16bit = 99;
        EXPECT_EQ(sbdrv_detect(&is_16bit), -1) << c.version;
        EXPECT_EQ(is_16bit, c.is_16bit) << c.version;
        EXPECT_STREQ(sbdrv_description(), c.description);
        EXPECT_EQ(sbdrv_dsp_version(), c.version);
        // Asking for the version is the single command detection sends.
        EXPECT_EQ(dsp_bytes(), (std::vector<int>{0xe1})) << c.version;
        EXPECT_NE(log_text().find(std::string("SB: ") + c.description), std::string::npos)
            << log_text();
    }
}

TEST_F(SbDriver, BlasterConfiguresCardAndDriver)
{
    setenv("BLASTER", "A240 I7 D3 H7", 1);
    const struct {
        int version;
        const char *description;
    } cases[] = {
        {0x300, "SB Pro on port 240, using IRQ 7 and DMA channel 3"},
        {0x400, "SB 16 on port 240, using IRQ 7 and DMA channel 7"},
    };
    for (const auto &c : cases) {
        dossb_reset_for_tests();
        dossb_use_fake_clock(1);
        int is_16bit;
        ASSERT_EQ(detect(c.version, &is_16bit), -1);
        EXPECT_STREQ(sbdrv_description(), c.description);
        EXPECT_EQ(sbdrv_sound_port, 0x240);
        EXPECT_EQ(sbdrv_sound_irq, 7);

        // IRQ 7 is vector 0Fh.
        int rate = 22050, bytes = 1024;
        ASSERT_NE(sbdrv_open(&rate, &bytes, record_fill), 0);
        EXPECT_EQ(dospic_irq_installed(0x0f), 1);
        // A clear bit in the mask register lets the interrupt through; bit 7 (0x80) belongs to IRQ
        // 7.
        EXPECT_EQ(dospic_inportb(DOSPIC_MASTER_MASK) & 0x80, 0);
        sbdrv_close();
    }
}

TEST_F(SbDriver, ProbesThePortsWhenBlasterIsWrong)
{
    // The card settles on port 230 first. The variable is then changed to 280, where nothing
    // answers, so the driver can find the card only by trying other ports.
    setenv("BLASTER", "A230", 1);
    EXPECT_EQ(dossb_port(), 0x230);  // the card reads it now
    setenv("BLASTER", "A280 I5", 1);
    int is_16bit;
    ASSERT_EQ(sbdrv_detect(&is_16bit), -1);
    EXPECT_EQ(sbdrv_sound_port, 0x230);
    EXPECT_STREQ(sbdrv_description(), "SB 16 on port 230, using IRQ 5 and DMA channel 5");
}

TEST_F(SbDriver, NoCardOrNoUsableAnswer)
{
    const struct {
        int version;
        int keep_version_bytes;  // -1: the whole answer
        int model;
        const char *error;
    } cases[] = {
        {0, -1, -1, "Sound Blaster not found"},
        {0x400, 1, -1, "Sound Blaster not found"},  // the minor byte is lost
        {0x400, 0, -1, "Sound Blaster not found"},
        {0x302, -1, 6, "Older SB version detected"},
        {0x100, -1, 3, "Older SB version detected"},
    };
    for (const auto &c : cases) {
        dossb_set_version(c.version);
        sbdrv_reset_for_tests();
        sbdrv_sound_model = c.model;
        dossb_drop_version_bytes(c.keep_version_bytes);
        // Several cases in a row expect the same message, so an old one must not be left to
        // satisfy the check.
        allegro_error[0] = 0;
        int is_16bit = 0;
        EXPECT_EQ(sbdrv_detect(&is_16bit), 0) << c.version;
        EXPECT_STREQ(allegro_error, c.error) << c.version;
        int rate = 22050, bytes = 512;
        // After a failed detection the driver must refuse to open as well.
        EXPECT_EQ(sbdrv_open(&rate, &bytes, record_fill), 0);
    }
}

// Model 5 holds a 4.05 card down to an SB Pro: the version reported becomes 3.00, output is 8-bit,
// and the DMA channel is 1 instead of 5.
TEST_F(SbDriver, RequestedModelBelowTheCardIsUsed)
{
    dossb_set_version(0x405);
    sbdrv_sound_model = 5;
    int is_16bit = 0;
    ASSERT_EQ(sbdrv_detect(&is_16bit), -1);
    EXPECT_EQ(is_16bit, 0);
    EXPECT_EQ(sbdrv_dsp_version(), 0x300);
    EXPECT_STREQ(sbdrv_description(), "SB Pro on port 220, using IRQ 5 and DMA channel 1");
}

TEST_F(SbDriver, OpenProgramsEachCardVersion)
{
    const struct {
        int version;
        int rate_asked, bytes_asked;
        // What sbdrv_open writes back through its two pointers. Small sizes are raised: on
        // auto-init cards to 128 bytes at 8000 Hz, 256 at 22050 and 512 at 44100, on single-cycle
        // cards to 512 even at 8000 Hz.
        int rate, bytes;
        // Lengths are sent as one less than the count, low byte first: 512 bytes become 511, or ff
        // 01. The SB 16 counts samples, so 256 bytes are 128 samples and go out as 7f 00. Its rate
        // goes high byte first: 22050 is 5622h, sent as 56 22.
        std::vector<int> dsp;
        // Cards before the SB 16 play at 1000000 divided by a whole number, so the real rate can
        // differ from the one reported. For 44100 the divisor is 22, the time constant 256 - 22 =
        // 234 (eah), and the card runs at 45454 Hz.
        int card_rate, card_block, auto_init;
    } cases[] = {
        // SB 1.0: the rate clamped to 16129, single-cycle blocks.
        {0x100, 44100, 512, 16129, 512, {0xd1, 0x40, 0xc2, 0x14, 0xff, 0x01}, 16129, 512, 0},
        {0x200, 22050, 100, 16129, 512, {0xd1, 0x40, 0xc2, 0x14, 0xff, 0x01}, 16129, 512, 0},
        // SB 2.0 at 22050 Hz: time constant 256 - 45 = 211.
        {0x201, 22050, 512, 22050, 512, {0xd1, 0x40, 0xd3, 0x48, 0xff, 0x01, 0x90}, 22222, 512, 1},
        {0x201, 22050, 100, 22050, 256, {0xd1, 0x40, 0xd3, 0x48, 0xff, 0x00, 0x90}, 22222, 256, 1},
        {0x302, 44100, 100, 44100, 512, {0xd1, 0x40, 0xea, 0x48, 0xff, 0x01, 0x90}, 45454, 512, 1},
        {0x201, 8000, 1, 8000, 128, {0xd1, 0x40, 0x83, 0x48, 0x7f, 0x00, 0x90}, 8000, 128, 1},
        {0x100, 8000, 1, 8000, 512, {0xd1, 0x40, 0x83, 0x14, 0xff, 0x01}, 8000, 512, 0},
        {0x100, 16129, 1000, 16129, 1000, {0xd1, 0x40, 0xc2, 0x14, 0xe7, 0x03}, 16129, 1000, 0},
        // SB16: 16-bit, the rate itself, the length in samples.
        {0x405, 22050, 100, 22050, 256, {0xd1, 0x41, 0x56, 0x22, 0xb6, 0x10, 0x7f, 0x00}, 22050,
         256, 1},
        {0x405, 48000, 2048, 45454, 2048, {0xd1, 0x41, 0xb1, 0x8e, 0xb6, 0x10, 0xff, 0x03}, 45454,
         2048, 1},
        {0x405, 30000, 100, 30000, 256, {0xd1, 0x41, 0x75, 0x30, 0xb6, 0x10, 0x7f, 0x00}, 30000,
         256, 1},
    };
    for (const auto &c : cases) {
        int is_16bit;
        ASSERT_EQ(detect(c.version, &is_16bit), -1);
        int rate = c.rate_asked, bytes = c.bytes_asked;
        ASSERT_NE(sbdrv_open(&rate, &bytes, record_fill), 0) << c.version;
        EXPECT_EQ(rate, c.rate) << c.version << " " << c.rate_asked;
        EXPECT_EQ(bytes, c.bytes) << c.version << " " << c.bytes_asked;
        EXPECT_EQ(dsp_bytes(), c.dsp) << c.version << " " << c.rate_asked;
        const dossb_output_t o = dossb_output();
        EXPECT_EQ(o.active, 1);
        EXPECT_EQ(o.rate, c.card_rate) << c.version;
        EXPECT_EQ(o.block_bytes, c.card_block) << c.version;
        EXPECT_EQ(o.auto_init, c.auto_init) << c.version;
        EXPECT_EQ(o.bits, c.version >= 0x400 ? 16 : 8);
        EXPECT_EQ(o.speaker, 1);
        // Closed before the next case, whose detect resets the driver.
        sbdrv_close();
        const std::string log = log_text();
        EXPECT_NE(log.find("SB: Fixing DMA size; requested " + std::to_string(c.bytes_asked) +
                           "."),
                  std::string::npos);
        EXPECT_NE(log.find("SB: Fixing DMA size; given " + std::to_string(c.bytes) + "."),
                  std::string::npos);
    }
}

TEST_F(SbDriver, InterruptsRefillTheHalvesInTurn)
{
    // One card of each kind: single-cycle 8-bit, auto-init 8-bit and auto-init 16-bit.
    for (int version : {0x200, 0x201, 0x405}) {
        int is_16bit;
        ASSERT_EQ(detect(version, &is_16bit), -1);
        dossb_tap_enable(1);
        int rate = 16000, bytes = 512;
        ASSERT_NE(sbdrv_open(&rate, &bytes, record_fill), 0);
        // Counting and writing start after the open, so the first recorded fill belongs to the
        // first interrupt and writes the value 1.
        fills.clear();
        fill_value = 1;
        fill_bytes = bytes;
        const long eoi_before = dospic_eoi_count(0);
        dsp_bytes();

        const int samples = version >= 0x400 ? bytes / 2 : bytes;
        const dossb_output_t o = dossb_output();
        // Uses the rate the card really runs at. For 16000 Hz an 8-bit card divides by 62 and
        // plays at 16129 Hz, so 512 samples last about 31.7 ms; the SB 16 plays 256 samples in
        // exactly 16 ms. The product needs 64 bits.
        const int64_t block_ns = int64_t{samples} * 1000000000 / o.rate;
        const int blocks = 40;  // past the re-synchronisation on the 17th
        dossb_fake_advance(blocks * block_ns);

        ASSERT_EQ(static_cast<int>(fills.size()), blocks) << version;
        // Even fills must all go to one half of the buffer and odd fills to the other.
        for (int i = 2; i < blocks; i++) {
            EXPECT_EQ(fills[i], fills[i % 2]) << version << " " << i;
        }
        EXPECT_NE(fills[0], fills[1]);
        // Each interrupt must be acknowledged exactly once. The count runs on over the versions,
        // so only the difference is compared.
        EXPECT_EQ(dospic_eoi_count(0) - eoi_before, blocks);
        EXPECT_EQ(dospic_in_service(), 0u);

        // The card plays the two silent halves, then what each fill wrote.
        std::vector<uint8_t> tap(static_cast<size_t>(blocks * bytes));
        ASSERT_EQ(dossb_tap_read(tap.data(), tap.size()), tap.size());
        // Silence is zero for signed 16-bit samples but the midpoint 0x80 for unsigned 8-bit ones.
        const uint8_t silence = version >= 0x400 ? 0x00 : 0x80;
        for (int b = 0; b < blocks; b++) {
            // The interrupt ending block 0 refills the half that plays again as block 2. Block b
            // thus carries fill b - 2, which wrote b - 1: block 2 plays 1 and block 39 plays 38.
            const uint8_t expected = b < 2 ? silence : static_cast<uint8_t>(b - 1);
            EXPECT_EQ(tap[static_cast<size_t>(b * bytes)], expected) << version << " " << b;
            EXPECT_EQ(tap[static_cast<size_t>(b * bytes + bytes - 1)], expected);
        }

        // Single-cycle cards get the block command again from every interrupt.
        const std::vector<int> dsp = dsp_bytes();
        if (version <= 0x200) {
            ASSERT_EQ(dsp.size(), static_cast<size_t>(3 * blocks));
            for (int i = 0; i < blocks; i++) {
                EXPECT_EQ(dsp[3 * i], 0x14);
                EXPECT_EQ(dsp[3 * i + 1] | dsp[3 * i + 2] << 8, bytes - 1);
            }
        } else {
            // Auto-init cards go on to the next block by themselves, so the interrupts send them
            // nothing.
            EXPECT_TRUE(dsp.empty());
        }
        sbdrv_close();
        dossb_tap_enable(0);
    }
}

TEST_F(SbDriver, CloseRestoresWhatOpenChanged)
{
    // One IRQ on each interrupt controller, since the second needs two mask registers changed and
    // restored.
    for (const char *blaster : {"A220 I5", "A220 I10 H5"}) {
        setenv("BLASTER", blaster, 1);
        dossb_reset_for_tests();
        dossb_use_fake_clock(1);
        int is_16bit;
        ASSERT_EQ(detect(0x405, &is_16bit), -1);
        // Mixer volumes of the user's choice.
        dossb_outportb(0x224, 0x22);
        // Port 224 selects a mixer register and 225 holds its value.
        dossb_outportb(0x225, 0x35);
        dossb_outportb(0x224, 0x04);
        dossb_outportb(0x225, 0x57);
        const uint8_t master_mask = dospic_inportb(DOSPIC_MASTER_MASK);
        const uint8_t slave_mask = dospic_inportb(DOSPIC_SLAVE_MASK);
        const uint32_t free_before = dosmem_largest_free();
        // IRQs 0 to 7 start at vector 08h, so IRQ 5 is 0Dh. IRQs 8 to 15 start at 70h, so IRQ 10
        // is 72h.
        const int vector = std::string(blaster).find("I10") != std::string::npos ? 0x72 : 0x0d;

        int rate = 22050, bytes = 1024;
        ASSERT_NE(sbdrv_open(&rate, &bytes, record_fill), 0);
        EXPECT_EQ(sbdrv_set_voice_volume(255), 0);
        EXPECT_EQ(dossb_mixer(0x04), 0xff);
        EXPECT_EQ(dossb_mixer(0x0e), 0x00);
        EXPECT_EQ(dospic_irq_installed(vector), 1);
        if (vector == 0x72) {
            EXPECT_EQ(dospic_inportb(DOSPIC_SLAVE_MASK) & 0x04, 0);
            EXPECT_EQ(dospic_inportb(DOSPIC_MASTER_MASK) & 0x04, 0);
        } else {
            EXPECT_EQ(dospic_inportb(DOSPIC_MASTER_MASK) & 0x20, 0);
        }
        EXPECT_LT(dosmem_largest_free(), free_before);

        sbdrv_close();
        EXPECT_EQ(dossb_mixer(0x22), 0x35) << blaster;
        EXPECT_EQ(dossb_mixer(0x04), 0x57) << blaster;
        EXPECT_EQ(dospic_inportb(DOSPIC_MASTER_MASK), master_mask) << blaster;
        EXPECT_EQ(dospic_inportb(DOSPIC_SLAVE_MASK), slave_mask) << blaster;
        EXPECT_EQ(dospic_irq_installed(vector), 0);
        EXPECT_EQ(dosmem_largest_free(), free_before);
        EXPECT_EQ(dossb_output().active, 0);
        EXPECT_EQ(dossb_output().speaker, 0);
        const long before = dossb_interrupts();
        // A whole second passes without another interrupt, which shows that the card has stopped
        // and not merely been unhooked.
        dossb_fake_advance(1000000000);
        EXPECT_EQ(dossb_interrupts(), before);
    }
}

// Register 04h holds left and right in four bits each, and both get the top four bits of the
// volume: 0x9c gives 99h and 0x3f gives 33h. SB 2.0 is refused. A volume of -1 is accepted, and
// the register then reads 99h.
TEST_F(SbDriver, VoiceVolumeNeedsAMixer)
{
    const int cases[][3] = {
        // version, volume, register 04h afterwards (-1: refused)
        {0x201, 255, -1}, {0x302, 255, 0xff}, {0x302, 0x9c, 0x99}, {0x405, 0x3f, 0x33},
        {0x405, -1, 0x99},
    };
    for (const auto &c : cases) {
        // Returns the mixer to its starting values, so a volume set by the previous case cannot be
        // read back here.
        dossb_reset_for_tests();
        dossb_use_fake_clock(1);
        int is_16bit;
        ASSERT_EQ(detect(c[0], &is_16bit), -1);
        EXPECT_EQ(sbdrv_set_voice_volume(c[1]), c[2] < 0 ? -1 : 0) << c[0];
        if (c[2] >= 0) {
            EXPECT_EQ(dossb_mixer(0x04), c[2]) << c[0] << " " << c[1];
        }
    }
}

// When the vector already has a handler, the open must fail and give back all it took on the way:
// the mask bit, the DOS memory and the running output.
TEST_F(SbDriver, HookedVectorFailsOpenAndLeavesNothingBehind)
{
    int is_16bit;
    ASSERT_EQ(detect(0x405, &is_16bit), -1);
    ASSERT_EQ(dospic_install_irq(0x0d, [] { return 0; }), 0);
    // Taken after the foreign handler went in, so the comparison at the end shows only what
    // sbdrv_open changed.
    const uint8_t master_mask = dospic_inportb(DOSPIC_MASTER_MASK);
    const uint32_t free_before = dosmem_largest_free();
    int rate = 22050, bytes = 1024;
    EXPECT_EQ(sbdrv_open(&rate, &bytes, record_fill), 0);
    EXPECT_NE(log_text().find("SB: Error: Cannot install IRQ 5."), std::string::npos) << log_text();
    EXPECT_EQ(dospic_inportb(DOSPIC_MASTER_MASK), master_mask);
    EXPECT_EQ(dosmem_largest_free(), free_before);
    EXPECT_EQ(dossb_output().active, 0);
}
