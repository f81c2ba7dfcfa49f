// The virtual Sound Blaster of the DOS stand-in: the DSP and the mixer on
// I/O ports, playback from a DMA channel (dosdma.h) and an interrupt at the
// end of each block (dospic.h).
//
// The card sits at the port, IRQ and DMA channels that the environment
// variable "BLASTER" names (words "A" port in hex, "I" IRQ, "D" 8-bit and
// "H" 16-bit DMA channel; defaults 220h, 5, 1, 5), read when the card is
// first touched. It answers as the DSP version given by dossb_set_version
// (SB16, 4.05, by default), with the commands of that version:
//   14h   8-bit single-cycle output of (length + 1) bytes
//   40h   time constant; 41h output rate (4.00 on)
//   48h   block size of high-speed transfers; 90h 8-bit high-speed
//         auto-initialising output (2.01 on)
//   B6h   16-bit auto-initialising output, mode 10h signed mono,
//         (length + 1) samples per block (4.00 on)
//   D0h   halt 8-bit DMA, D4h continue; D5h/D6h the same for 16-bit
//   D1h   speaker on, D3h off (silences the 8-bit cards before 4.00)
//   E1h   version, two bytes
// Unknown commands are ignored. The mixer (3.00 on) keeps its registers;
// register 00h resets them.
//
// Playback: a thread of the card takes each block from the DMA channel,
// hands it to Allegro's audio stream (only once the library is up and has a
// sound driver; see vga.h) or else waits one block's time on the clock,
// then raises the card's IRQ, which stays up until the program acknowledges
// it (reading base+0Eh for 8-bit, base+0Fh for 16-bit transfers). A block
// the DMA cannot supply in full stalls the card until it can. Tests replace
// the clock with a fake one that moves only when they advance it.
//
// The thread and the stream stop at program exit (before the library's own
// exit handler, when the library was used).
#pragma once

#include <cstddef>
#include <cstdint>

// Port offsets from the base.
inline constexpr int DOSSB_MIXER_INDEX = 0x4;
inline constexpr int DOSSB_MIXER_DATA = 0x5;
inline constexpr int DOSSB_DSP_RESET = 0x6;
inline constexpr int DOSSB_DSP_READ = 0xa;
inline constexpr int DOSSB_DSP_WRITE = 0xc;
inline constexpr int DOSSB_DSP_STATUS = 0xe;
inline constexpr int DOSSB_DSP_ACK16 = 0xf;

// Port accesses; a port outside the card reads FFh and ignores writes.
uint8_t dossb_inportb(uint16_t port);
void dossb_outportb(uint16_t port, uint8_t value);

// The configuration the card took from "BLASTER".
int dossb_port();
int dossb_irq();
int dossb_dma8();
int dossb_dma16();

// The DSP version answered (major x 256 + minor); takes effect at the next
// DSP reset. 0 removes the card (its ports read FFh).
void dossb_set_version(int version);

// Output as the card plays it (the speaker applied).
struct dossb_output_t {
    int active;      // a transfer is running
    int bits;        // 8 (unsigned) or 16 (signed)
    int rate;        // samples per second
    int block_bytes; // bytes per block (one interrupt each)
    int auto_init;
    int speaker;
};
dossb_output_t dossb_output();
uint8_t dossb_mixer(int reg);
long dossb_interrupts();  // interrupts raised so far

// Fake clock (on: 1): the thread stops; dossb_fake_advance plays the blocks
// whose time has come, raising their interrupts from the calling thread.
void dossb_use_fake_clock(int on);
void dossb_fake_advance(int64_t ns);

// Test tap: every played block's bytes, in the card's format, are kept
// (up to 16 MiB) until read.
void dossb_tap_enable(int on);
size_t dossb_tap_read(void *buffer, size_t size);

// The DSP command and parameter bytes written since the last call.
size_t dossb_dsp_log(uint8_t *buffer, size_t size);

// Test fault: the next version query answers only its first n bytes.
void dossb_drop_version_bytes(int keep);
