/*
 * Plays small buffers through an emulated Sound Blaster and checks DSP replies, interrupts and the
 * bytes that come out. A transfer needs the whole chain: sample bytes in DOS memory, a DMA channel
 * pointing at them, a hooked and unmasked interrupt, then the DSP commands that start playback.
 * Each finished block raises an interrupt, and card_handler acknowledges it at the card and ends
 * it at the interrupt controller. Most tests move time by hand with the fake clock; the last three
 * let real time pace the card.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <vector>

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
#include "frontend/dos/vga.h"

namespace {

constexpr uint16_t base = 0x220;
// Atomic because with the real clock the handler runs on the playback thread while the test polls
// the counters.
std::atomic<int> acks_to_send{1000};
std::atomic<int> interrupts_seen{0};

// Reads both acknowledge ports, so it serves 8-bit and 16-bit transfers. The end of interrupt is
// sent even when the acknowledge is withheld; then only the card itself holds back further
// interrupts.
int card_handler()
{
    interrupts_seen++;
    if (acks_to_send > 0) {
        acks_to_send--;
        dossb_inportb(base + DOSSB_DSP_STATUS);
        dossb_inportb(base + DOSSB_DSP_ACK16);
    }
    dospic_outportb(DOSPIC_MASTER_COMMAND, DOSPIC_EOI);
    return 0;
}

class DosSb : public testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the reset, which reads BLASTER to place the card.
        unsetenv("BLASTER");
        dossb_reset_for_tests();
        dossb_use_fake_clock(1);
        acks_to_send = 1000;
        interrupts_seen = 0;
    }
    void TearDown() override
    {
        // The card goes first, since it uses the interrupt, DMA and memory modules reset after it.
        dossb_reset_for_tests();
        dospic_reset_for_tests();
        dosdma_reset_for_tests();
        dosmem_reset_for_tests();
        dosirq_reset_for_tests();
        unsetenv("BLASTER");
    }
    void out(int offset, uint8_t v) { dossb_outportb(static_cast<uint16_t>(base + offset), v); }
    uint8_t in(int offset) { return dossb_inportb(static_cast<uint16_t>(base + offset)); }
    // A 1 and then a 0 on the reset port make the DSP queue aah. Without a card the status reads
    // ffh, so bit 7 looks set and the result is ffh, not -1.
    int reset()
    {
        out(DOSSB_DSP_RESET, 1);
        out(DOSSB_DSP_RESET, 0);
        return (in(DOSSB_DSP_STATUS) & 0x80) ? in(DOSSB_DSP_READ) : -1;
    }
    // Needs a card that is present: an absent one always reads ffh, so bit 7 would never clear and
    // the loop would not end.
    std::vector<int> read_all()
    {
        std::vector<int> bytes;
        while (in(DOSSB_DSP_STATUS) & 0x80) {
            bytes.push_back(in(DOSSB_DSP_READ));
        }
        return bytes;
    }
    // A 16-bit auto-initialising transfer of two blocks of 8 samples.
    void start_16bit(unsigned long *phys_out)
    {
        int sel;
        unsigned long phys;
        // 32 bytes are 16 samples of 16 bits, two blocks. An ASSERT that fails here leaves only
        // this helper, not the test that called it.
        ASSERT_EQ(dosdma_allocate_mem(32, &sel, &phys), 0);
        for (int i = 0; i < 32; i++) {
            dosmem_pokeb(static_cast<uint32_t>(phys + i), static_cast<uint8_t>(i));
        }
        dosdma_start(5, phys, 32, 1, 0);
        ASSERT_EQ(dospic_install_irq(0x0d, card_handler), 0);
        dospic_outportb(DOSPIC_MASTER_MASK, 0x00);
        ASSERT_EQ(reset(), 0xaa);
        // The rate comes high byte first: 1fh 40h is 8000. The length comes low byte first and is
        // one less than the count: 07h 00h is 7, so 8 samples or 16 bytes.
        for (uint8_t b : {0x41, 0x1f, 0x40, 0xb6, 0x10, 0x07, 0x00}) {  // 8000 Hz, 8 samples
            out(DOSSB_DSP_WRITE, b);
        }
        *phys_out = phys;
    }
};

constexpr int64_t block_ns = 1000000;  // 8 samples at 8000 Hz

}  // namespace

TEST_F(DosSb, ResetAndVersionOfEachModel)
{
    for (int version : {0x100, 0x200, 0x201, 0x302, 0x405}) {
        dossb_set_version(version);
        EXPECT_EQ(reset(), 0xaa) << version;
        out(DOSSB_DSP_WRITE, 0xe1);
        // The major number is the high byte and comes first: 201h answers 2, then 1.
        EXPECT_EQ(read_all(), (std::vector<int>{version >> 8, version & 0xff})) << version;
    }
    uint8_t log[16];
    // One version command for each of the five models. The log survives DSP resets and model
    // changes, and resets are not logged.
    EXPECT_EQ(dossb_dsp_log(log, sizeof log), 5u);
}

TEST_F(DosSb, AbsentCardAndOtherPortsReadFF)
{
    EXPECT_EQ(dossb_inportb(0x230 + DOSSB_DSP_STATUS), 0xff);
    // Version 0 takes the card out.
    dossb_set_version(0);
    EXPECT_NE(reset(), 0xaa);
    EXPECT_EQ(in(DOSSB_DSP_STATUS), 0xff);
    EXPECT_EQ(in(DOSSB_DSP_READ), 0xff);
}

TEST_F(DosSb, BlasterPlacesTheCard)
{
    setenv("BLASTER", "A240 I7 D3 H7 T6", 1);
    dossb_reset_for_tests();
    EXPECT_EQ(dossb_port(), 0x240);
    EXPECT_EQ(dossb_irq(), 7);
    EXPECT_EQ(dossb_dma8(), 3);
    EXPECT_EQ(dossb_dma16(), 7);
    EXPECT_EQ(dossb_inportb(0x220 + DOSSB_DSP_STATUS), 0xff);
    // The reset port is base + 6 and the read port base + ah, so the DSP must answer at the moved
    // address.
    dossb_outportb(0x246, 1);
    dossb_outportb(0x246, 0);
    EXPECT_EQ(dossb_inportb(0x24a), 0xaa);

    setenv("BLASTER", "", 1);
    dossb_reset_for_tests();
    EXPECT_EQ(dossb_port(), 0x220);
    EXPECT_EQ(dossb_irq(), 5);
    EXPECT_EQ(dossb_dma8(), 1);
    EXPECT_EQ(dossb_dma16(), 5);
}

TEST_F(DosSb, MixerOnlyFromTheSbPro)
{
    dossb_set_version(0x201);
    reset();
    out(DOSSB_MIXER_INDEX, 0x04);
    out(DOSSB_MIXER_DATA, 0x12);
    // This model has no mixer: the port reads ffh and the write does not reach the register, which
    // keeps 99h.
    EXPECT_EQ(in(DOSSB_MIXER_DATA), 0xff);
    EXPECT_EQ(dossb_mixer(0x04), 0x99);

    dossb_set_version(0x300);
    reset();
    out(DOSSB_MIXER_INDEX, 0x04);
    out(DOSSB_MIXER_DATA, 0x12);
    EXPECT_EQ(in(DOSSB_MIXER_DATA), 0x12);
    // Writing to register 0 puts the others back to their defaults, so the 12h just stored becomes
    // 99h again.
    out(DOSSB_MIXER_INDEX, 0x00);  // mixer reset
    out(DOSSB_MIXER_DATA, 0x00);
    EXPECT_EQ(dossb_mixer(0x04), 0x99);
}

TEST_F(DosSb, PlaysBlocksAndRaisesOneInterruptEach)
{
    dossb_tap_enable(1);
    unsigned long phys;
    start_16bit(&phys);
    const dossb_output_t o = dossb_output();
    EXPECT_EQ(o.active, 1);
    EXPECT_EQ(o.bits, 16);
    EXPECT_EQ(o.rate, 8000);
    EXPECT_EQ(o.block_bytes, 16);
    EXPECT_EQ(o.auto_init, 1);

    // One nanosecond short of a block must not interrupt; the next nanosecond completes it.
    dossb_fake_advance(block_ns - 1);
    EXPECT_EQ(interrupts_seen, 0);
    dossb_fake_advance(1);
    EXPECT_EQ(interrupts_seen, 1);
    // One long step still gives a separate interrupt for each of its three blocks, because the
    // handler acknowledges each in turn.
    dossb_fake_advance(3 * block_ns);
    EXPECT_EQ(interrupts_seen, 4);
    std::vector<uint8_t> tap(100);
    tap.resize(dossb_tap_read(tap.data(), tap.size()));
    // Four blocks of 16 bytes. The buffer holds 32, so the values run 0 to 31 twice and show that
    // the DMA wrapped around.
    ASSERT_EQ(tap.size(), 64u);
    for (size_t i = 0; i < tap.size(); i++) {
        EXPECT_EQ(tap[i], i % 32) << i;
    }
}

TEST_F(DosSb, InterruptStaysUpUntilAcknowledged)
{
    acks_to_send = 0;
    unsigned long phys;
    start_16bit(&phys);
    // Five blocks end, but the first interrupt is never acknowledged and the later ones merge into
    // it.
    dossb_fake_advance(5 * block_ns);
    EXPECT_EQ(interrupts_seen, 1);
    // The 8-bit acknowledge does not end a 16-bit interrupt.
    in(DOSSB_DSP_STATUS);
    dossb_fake_advance(block_ns);
    EXPECT_EQ(interrupts_seen, 1);
    // This frees the card to interrupt at the next block end. The handler still withholds its own
    // acknowledge, so the count stops at 2.
    in(DOSSB_DSP_ACK16);
    dossb_fake_advance(block_ns);
    EXPECT_EQ(interrupts_seen, 2);
    EXPECT_EQ(dossb_interrupts(), 2);
}

TEST_F(DosSb, StallsWhileTheDmaCannotSupplyABlock)
{
    unsigned long phys;
    start_16bit(&phys);
    dosdma_stop(5);
    dossb_fake_advance(10 * block_ns);
    EXPECT_EQ(interrupts_seen, 0);
    // The ten blocks of stalled time are not made up: one more block gives exactly one interrupt.
    dosdma_start(5, phys, 32, 1, 0);
    dossb_fake_advance(block_ns);
    EXPECT_EQ(interrupts_seen, 1);
}

TEST_F(DosSb, ResetStopsPlayback)
{
    unsigned long phys;
    start_16bit(&phys);
    // Stops in the middle of a block, so the reset must also drop the part already played.
    dossb_fake_advance(block_ns / 2);
    reset();
    EXPECT_EQ(dossb_output().active, 0);
    dossb_fake_advance(10 * block_ns);
    EXPECT_EQ(interrupts_seen, 0);
}

TEST_F(DosSb, SpeakerOffSilencesEightBitCards)
{
    dossb_set_version(0x201);
    dossb_tap_enable(1);
    int sel;
    unsigned long phys;
    ASSERT_EQ(dosdma_allocate_mem(8, &sel, &phys), 0);
    for (int i = 0; i < 8; i++) {
        dosmem_pokeb(static_cast<uint32_t>(phys + i), static_cast<uint8_t>(0x10 + i));
    }
    dosdma_start(1, phys, 8, 1, 0);
    reset();
    // For this card 83h is a time constant: 1000000 / (256 - 131) = 8000 Hz. The length 07h 00h is
    // again one less than the count.
    for (uint8_t b : {0x40, 0x83, 0x48, 0x07, 0x00, 0x90}) {  // 8000 Hz, 8 bytes
        out(DOSSB_DSP_WRITE, b);
    }
    dossb_fake_advance(block_ns);
    // Turns the speaker on between the two blocks. The DSP reset had left it off.
    out(DOSSB_DSP_WRITE, 0xd1);
    dossb_fake_advance(block_ns);
    uint8_t tap[16];
    ASSERT_EQ(dossb_tap_read(tap, sizeof tap), 16u);
    for (int i = 0; i < 8; i++) {
        // 80h is the middle of unsigned 8-bit samples, so silence. The muted block still takes its
        // full time and its eight bytes in the tap.
        EXPECT_EQ(tap[i], 0x80);
        EXPECT_EQ(tap[8 + i], 0x10 + i);
    }
}

TEST_F(DosSb, ClockPacedThreadPlays)
{
    dossb_use_fake_clock(0);
    unsigned long phys;
    start_16bit(&phys);
    // Polls about once a millisecond and gives up after 10000 tries, so a card that never plays
    // fails the test and does not hang it.
    for (int i = 0; i < 10000 && interrupts_seen < 3; i++) {
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    EXPECT_GE(interrupts_seen, 3);
    dossb_reset_for_tests();
}

TEST_F(DosSb, PlaybackThreadStopsAtExit)
{
    // EXPECT_EXIT runs this in a child process, so the exit does not end the test program. Waiting
    // for two interrupts makes sure playback is under way when exit is called; code 3 then shows
    // that the shutdown neither crashed nor stuck.
    const auto play_then_exit = [this] {
        dossb_use_fake_clock(0);
        unsigned long phys;
        start_16bit(&phys);
        while (interrupts_seen < 2) {
            const timespec ts = {0, 1000000};
            nanosleep(&ts, nullptr);
        }
        std::exit(3);
    };
    EXPECT_EXIT(play_then_exit(), testing::ExitedWithCode(3), "");
}

TEST_F(DosSb, WithoutASoundDriverTheClockPaces)
{
    // The library up without a sound device (no display, no audio here):
    // the card falls back to the clock.
    vga_use_headless(1);
    // Has to precede the transfer, so that the library is already up when the card starts playing.
    ASSERT_EQ(vga_library_init(), 0);
    dossb_use_fake_clock(0);
    unsigned long phys;
    start_16bit(&phys);
    for (int i = 0; i < 10000 && interrupts_seen < 3; i++) {
        const timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    EXPECT_GE(interrupts_seen, 3);
    dossb_reset_for_tests();
}
