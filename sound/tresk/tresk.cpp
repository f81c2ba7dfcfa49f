// The Tresk engine's adapter.

#include "sound/tresk/tresk.h"

#include "core/log.h"
#include "core/util.h"
#include "sound/sound.h"

namespace {

// Keeps the chip in step with the sound output. Time is held as a fractional cycle position, and
// the chip is run by the whole cycles it lags behind; the cut-off fraction stays in the position
// for the next call. Producing samples moves the position on, while register accesses only run the
// chip up to the moment of access, so the following sample clocks just the rest.
void clock_to(tresk_adapter_t *a, double position)
{
    const int64_t c = static_cast<int64_t>(position - a->cycles_clocked);
    if (c > 0) {
        tresk_sid_clock(&a->sid, c);
        a->cycles_clocked += static_cast<uint32_t>(c);
    }
}

int16_t saturate(int v)
{
    return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

}  // namespace

tresk_adapter_t *tresk_open(int sample_rate, int cycles_per_second, int filters,
                            const BYTE *registers, int is_8580)
{
    auto *a = new tresk_adapter_t{};
    // Brings the chip up as a 6581 with both filters on, so it has to precede the settings below.
    // The chip holds pointers into itself: never copy an adapter.
    tresk_sid_construct(&a->sid);
    tresk_sid_enable_filter(&a->sid, filters);
    tresk_sid_enable_external_filter(&a->sid, filters);
    a->cycles_clocked = 0;
    a->position = 0.0;
    // 985248 cycles and 44100 samples a second give about 22.34, so the first samples take 22, 22
    // and 23 cycles.
    a->cycles_per_sample = static_cast<double>(cycles_per_second) / sample_rate;
    if (is_8580) {
        tresk_sid_set_chip_model(&a->sid, TRESK_MODEL_8580);
        log_message(LOG_DEFAULT, "Tresk: Using MOS8580 emulation");
    } else {
        tresk_sid_set_chip_model(&a->sid, TRESK_MODEL_6581);
        log_message(LOG_DEFAULT, "Tresk: Using MOS6581 emulation");
    }
    for (int reg = 0; reg <= 24; reg++) {
        tresk_sid_write(&a->sid, reg, registers[reg]);
    }
    return a;
}

int tresk_calculate_samples(tresk_adapter_t *a, int16_t *buffer, int n)
{
    a->position += a->cycles_per_sample;
    clock_to(a, a->position);
    for (int i = 0; i < n; i++) {
        buffer[i] = saturate(tresk_sid_output(&a->sid));
        if (i + 1 < n) {
            a->position += a->cycles_per_sample;
            clock_to(a, a->position);
        }
    }
    // Both values drop by the same amount, so the next cycle count is unaffected and the 32-bit
    // counter is kept from wrapping: 0x70000010 becomes 0x1010.
    if (a->cycles_clocked > TRESK_REBASE_LIMIT) {
        a->cycles_clocked -= TRESK_REBASE_AMOUNT;
        a->position -= static_cast<double>(TRESK_REBASE_AMOUNT);
    }
    return 0;
}

void tresk_store(tresk_adapter_t *a, unsigned int reg, BYTE value)
{
    clock_to(a, a->cycles_per_sample * sound_sample_position() + a->position);
    tresk_sid_write(&a->sid, static_cast<int>(reg), value);
}

BYTE tresk_read(tresk_adapter_t *a, unsigned int reg)
{
    clock_to(a, a->cycles_per_sample * sound_sample_position() + a->position);
    return static_cast<BYTE>(tresk_sid_read(&a->sid, static_cast<int>(reg)));
}

void tresk_close(tresk_adapter_t *a)
{
    delete a;
}

char *tresk_dump_state(tresk_adapter_t *)
{
    return stralloc("");
}

void tresk_init()
{
}

void tresk_reset_clock(tresk_adapter_t *, clk_t)
{
}

void tresk_prevent_clk_overflow(tresk_adapter_t *, clk_t)
{
}
