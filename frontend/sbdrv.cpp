// Sound Blaster driver over the card's ports, the DMA controller and the
// interrupt controllers.
#include "frontend/sbdrv.h"
#include "frontend/sbdrv_internal.h"

#include <allegro.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "frontend/dos/dosdma.h"
#include "frontend/dos/dosirq.h"
#include "frontend/dos/dosmem.h"
#include "frontend/dos/dospic.h"
#include "frontend/dos/dossb.h"

// Plays sound by letting the DMA controller feed the card from two blocks of memory while the
// interrupt handler has the caller's fill function refill the block just played. sbdrv_detect
// settles port, version, IRQ and DMA channel; sbdrv_open needs that result, allocates the blocks,
// hooks the IRQ and starts the transfer, and sbdrv_close undoes this. Above DSP version 2.00 one
// transfer loops over both blocks; up to 2.00 the handler starts each block itself. Handler and
// main flow share sb, hence its atomic fields.
int sbdrv_sound_port = -1;
int sbdrv_sound_irq = -1;
int sbdrv_sound_dma = -1;
int sbdrv_sound_model = -1;

namespace {

// Bounds the waiting for the DSP, so that a port without a card gives -1 rather than an endless
// loop.
constexpr int dsp_polls = 65535;
constexpr int probe_ports[] = {0x210, 0x220, 0x230, 0x240, 0x250, 0x260};

struct card_model_t {
    int model;
    int version;  // the lowest DSP version of the model
    const char *name;
    int max_rate;
};
constexpr card_model_t card_models[] = {
    {2, 0x100, "SB 1.0", 16129}, {3, 0x200, "SB 1.5", 16129}, {4, 0x201, "SB 2.0", 45454},
    {5, 0x300, "SB Pro", 45454}, {6, 0x400, "SB 16", 45454},
};

struct sbdrv_state_t {
    // Read by the interrupt handler.
    std::atomic<int> port{0x220};
    std::atomic<int> version{0};
    std::atomic<int> is_16bit{0};
    std::atomic<int> dma{-1};
    std::atomic<int> block_size{0};
    std::atomic<unsigned long> phys[2] = {0, 0};
    // Index of the block to be filled at the next interrupt; the other one is playing by then.
    std::atomic<int> half{0};
    std::atomic<int> busy{0};
    std::atomic<int> interrupt_count{0};
    std::atomic<sbdrv_fill_t> fill{nullptr};

    int dma8 = 1, dma16 = 5;
    int vector = -1;
    int stereo = 0;
    int max_rate = 0;
    int rate = 0;
    // Handles of the two blocks, -1 for none. In the looping mode both hold the same handle,
    // because the blocks are halves of one allocation, and free_buffers must free it only once.
    int sel[2] = {-1, -1};
    int saved_master_mask = 0, saved_slave_mask = 0;
    int saved_master_volume = 0, saved_voice_volume = 0;
    int active = 0;
    log_t log = LOG_ERR;
    char description[128] = "not initialised";
};
sbdrv_state_t sb;

uint8_t inportb(uint16_t port)
{
    switch (port) {
    case DOSPIC_MASTER_COMMAND:
    case DOSPIC_MASTER_MASK:
    case DOSPIC_SLAVE_COMMAND:
    case DOSPIC_SLAVE_MASK:
        return dospic_inportb(port);
    default:
        return dossb_inportb(port);
    }
}

void outportb(uint16_t port, uint8_t value)
{
    switch (port) {
    case DOSPIC_MASTER_COMMAND:
    case DOSPIC_MASTER_MASK:
    case DOSPIC_SLAVE_COMMAND:
    case DOSPIC_SLAVE_MASK:
        dospic_outportb(port, value);
        break;
    default:
        dossb_outportb(port, value);
        break;
    }
}

uint16_t sb_port(int offset)
{
    return static_cast<uint16_t>(sb.port.load(std::memory_order_relaxed) + offset);
}

void set_error(const char *text)
{
    std::snprintf(allegro_error, ALLEGRO_ERROR_SIZE, "%s", text);
}

void open_log()
{
    if (sb.log == LOG_ERR) {
        sb.log = log_open("SB");
    }
}

const card_model_t &model_of_version(int version)
{
    if (version >= 0x400) {
        return card_models[4];
    }
    if (version >= 0x300) {
        return card_models[3];
    }
    if (version >= 0x201) {
        return card_models[2];
    }
    if (version == 0x200) {
        return card_models[1];
    }
    return card_models[0];
}

int dsp_write(uint8_t value)
{
    for (int i = 0; i < dsp_polls; i++) {
        if ((inportb(sb_port(DOSSB_DSP_WRITE)) & 0x80) == 0) {
            outportb(sb_port(DOSSB_DSP_WRITE), value);
            return 0;
        }
    }
    return -1;
}

// Bit 7 of the status port tells that a byte is waiting. A byte is returned as 0-255, so FFh stays
// distinct from the -1 of a timeout.
int dsp_read()
{
    for (int i = 0; i < dsp_polls; i++) {
        if (inportb(sb_port(DOSSB_DSP_STATUS)) & 0x80) {
            return inportb(sb_port(DOSSB_DSP_READ));
        }
    }
    return -1;
}

int mixer_read(int reg)
{
    outportb(sb_port(DOSSB_MIXER_INDEX), static_cast<uint8_t>(reg));
    return inportb(sb_port(DOSSB_MIXER_DATA));
}

void mixer_write(int reg, int value)
{
    outportb(sb_port(DOSSB_MIXER_INDEX), static_cast<uint8_t>(reg));
    outportb(sb_port(DOSSB_MIXER_DATA), static_cast<uint8_t>(value));
}

// The reset has to be held for a short time; the eight reads serve as the delay and their values
// are dropped. The answer AAh is taken from the DSP here, so the next read gets the reply to the
// next command.
int sbdrv_reset_dsp()
{
    outportb(sb_port(DOSSB_DSP_RESET), 1);
    for (int i = 0; i < 8; i++) {
        inportb(sb_port(DOSSB_DSP_RESET));
    }
    outportb(sb_port(DOSSB_DSP_RESET), 0);
    return dsp_read() == 0xaa ? 0 : -1;
}

// A version already known is returned without touching the card, which also keeps one lowered by
// sbdrv_detect; 0 and -1 lead to a new attempt. Bytes 3 and 2 give 3 * 256 + 2 = 302h.
int sbdrv_read_dsp_version()
{
    if (sb.version > 0) {
        return sb.version;
    }
    if (sb.port <= 0) {
        sb.port = 0x220;
    }
    if (sbdrv_reset_dsp() != 0) {
        sb.version = -1;
        return -1;
    }
    dsp_write(0xe1);
    const int major = dsp_read();
    const int minor = dsp_read();
    // A missing byte would make a wrong version (4.00 without its minor
    // byte reads as 3FFh): no answer at all.
    sb.version = major < 0 || minor < 0 ? -1 : major * 256 + minor;
    return sb.version;
}

// From version 3.00 on, switching on saves two mixer volumes and switching off writes them back,
// so a level set by sbdrv_set_voice_volume lasts only until the close.
void sbdrv_set_speaker(int on)
{
    dsp_write(on ? 0xd1 : 0xd3);
    if (sb.version >= 0x300) {
        if (on) {
            sb.saved_master_volume = mixer_read(0x22);
            sb.saved_voice_volume = mixer_read(0x04);
        } else {
            mixer_write(0x22, sb.saved_master_volume);
            mixer_write(0x04, sb.saved_voice_volume);
        }
    }
}

// 16-bit output takes the rate itself, high byte first: 44100 is AC44h, sent as ACh, 44h. 8-bit
// output takes 256 minus the microseconds per sample: 22050 gives 1000000 / 22050 = 45, so 211 is
// sent.
void sbdrv_set_sample_rate(int rate)
{
    if (sb.is_16bit) {
        dsp_write(0x41);
        dsp_write(static_cast<uint8_t>(rate >> 8));
        dsp_write(static_cast<uint8_t>(rate));
    } else {
        if (sb.stereo) {
            rate *= 2;
        }
        dsp_write(0x40);
        dsp_write(static_cast<uint8_t>(256 - 1000000 / rate));
    }
}

// The DSP is given the count minus one, low byte first: 512 bytes become 511, sent as FFh, 01h.
// From 4.00 on the count is in 16-bit samples, so 512 bytes become 255. Up to 2.00 this plays one
// block and has to be repeated by the handler; above that the DSP goes on by itself.
void sbdrv_start_dma_block(int size)
{
    const int version = sb.version;
    if (version <= 0x200) {
        dsp_write(0x14);
        dsp_write(static_cast<uint8_t>(size - 1));
        dsp_write(static_cast<uint8_t>((size - 1) >> 8));
    } else if (version < 0x400) {
        dsp_write(0x48);
        dsp_write(static_cast<uint8_t>(size - 1));
        dsp_write(static_cast<uint8_t>((size - 1) >> 8));
        dsp_write(0x90);
    } else {
        dsp_write(0xb6);
        dsp_write(0x10);
        dsp_write(static_cast<uint8_t>(size / 2 - 1));
        dsp_write(static_cast<uint8_t>((size / 2 - 1) >> 8));
    }
}

int sbdrv_interrupt()
{
    const int version = sb.version;
    const int block = sb.block_size;
    if (version > 0x200) {
        // half merely alternates, so a lost interrupt would leave the handler filling the block
        // being played. On every 17th call it is worked out anew from the DMA count: with blocks
        // of 512, 700 bytes to go mean that the first block is playing, so block 1 is filled; 300
        // to go give block 0.
        if (++sb.interrupt_count == 17) {
            sb.interrupt_count = 0;
            sb.half = dosdma_todo(sb.dma) > block ? 1 : 0;
        }
    } else {
        // The other block is started before the fill, so that the sound goes on while the finished
        // one is refilled.
        dosdma_start(sb.dma, sb.phys[1 - sb.half], block, 0, 0);
        sbdrv_start_dma_block(block);
    }
    // fill runs with interrupts enabled; busy keeps a nested call from entering it a second time.
    // Such a call still flips half and acknowledges its interrupt.
    if (!sb.busy) {
        sb.busy = 1;
        enable();
        sbdrv_fill_t fill = sb.fill;
        if (fill != nullptr) {
            fill(sb.phys[sb.half]);
        }
        disable();
        sb.busy = 0;
    }
    sb.half = 1 - sb.half;
    inportb(sb_port(sb.is_16bit ? DOSSB_DSP_ACK16 : DOSSB_DSP_STATUS));
    outportb(DOSPIC_MASTER_COMMAND, DOSPIC_EOI);
    outportb(DOSPIC_SLAVE_COMMAND, DOSPIC_EOI);
    return 0;
}

// Memory used at interrupt time must not be paged out, so this has to come before the IRQ is
// installed.
void sbdrv_lock_memory()
{
    dosirq_lock_data(&sb, sizeof sb);
    dosirq_lock_code(reinterpret_cast<const void *>(&sbdrv_interrupt), 4096);
}

void free_buffers()
{
    if (sb.sel[0] >= 0) {
        dosmem_free(static_cast<uint16_t>(sb.sel[0]));
    }
    if (sb.sel[1] >= 0 && sb.sel[1] != sb.sel[0]) {
        dosmem_free(static_cast<uint16_t>(sb.sel[1]));
    }
    sb.sel[0] = sb.sel[1] = -1;
}

// "BLASTER": words of a letter and a number, separated by blanks or tabs.
void parse_blaster()
{
    const char *p = std::getenv("BLASTER");
    while (p != nullptr && *p != 0) {
        while (*p == ' ' || *p == '\t') {
            p++;
        }
        if (*p == 0) {
            break;
        }
        const char letter = *p++;
        char *end = nullptr;
        // "A220 I5 D1 H5" gives port 220h, read as hexadecimal, and decimal values for the rest. A
        // port or IRQ already set wins over the variable; the two DMA channels are only noted,
        // since the DSP version decides later which one is used.
        switch (letter) {
        case 'A':
        case 'a': {
            const long value = std::strtol(p, &end, 16);
            if (end != p && sbdrv_sound_port == -1) {
                sbdrv_sound_port = static_cast<int>(value);
            }
            break;
        }
        case 'I':
        case 'i': {
            const long value = std::strtol(p, &end, 10);
            if (end != p && sbdrv_sound_irq == -1) {
                sbdrv_sound_irq = static_cast<int>(value);
            }
            break;
        }
        case 'D':
        case 'd': {
            const long value = std::strtol(p, &end, 10);
            if (end != p) {
                sb.dma8 = static_cast<int>(value);
            }
            break;
        }
        case 'H':
        case 'h': {
            const long value = std::strtol(p, &end, 10);
            if (end != p) {
                sb.dma16 = static_cast<int>(value);
            }
            break;
        }
        default:
            break;
        }
        while (*p != 0 && *p != ' ' && *p != '\t') {
            p++;
        }
    }
    if (sbdrv_sound_port == -1) {
        sbdrv_sound_port = 0x220;
    }
    if (sbdrv_sound_irq == -1) {
        sbdrv_sound_irq = 5;
    }
}

}  // namespace

// Returns -1 for a card found and 0 for none; *is_16bit is written only on success, with -1 for
// yes.
int sbdrv_detect(int *is_16bit)
{
    int required = -1;
    for (const card_model_t &m : card_models) {
        if (m.model == sbdrv_sound_model) {
            required = m.version;
        }
    }

    sb.dma8 = 1;
    sb.dma16 = 5;
    parse_blaster();
    sb.port = sbdrv_sound_port;

    // The port asked for is tried first, then the list in order up to the first answer. sb.port
    // has to hold the port under test, as the DSP accesses go through it.
    if (sbdrv_reset_dsp() != 0) {
        for (int port : probe_ports) {
            sb.port = port;
            if (sbdrv_reset_dsp() == 0) {
                break;
            }
        }
    }
    sbdrv_sound_port = sb.port;

    const int detected = sbdrv_read_dsp_version();
    if (detected < 0) {
        set_error("Sound Blaster not found");
        return 0;
    }
    // A newer card is run as the model asked for: DSP 4.05 with model 5 counts as 3.00 and so gets
    // 8-bit output. An older card is refused, and the version -1 keeps sbdrv_open from using it.
    if (required != -1) {
        if (detected < required) {
            sb.version = -1;
            set_error("Older SB version detected");
            return 0;
        }
        sb.version = required;
    }
    const int version = sb.version;

    sb.vector = dospic_irq_vector(sbdrv_sound_irq);
    const card_model_t &m = model_of_version(version);
    sb.max_rate = m.max_rate;
    if (sbdrv_sound_dma == -1) {
        sbdrv_sound_dma = version >= 0x400 ? sb.dma16 : sb.dma8;
    }
    sb.dma = sbdrv_sound_dma;
    sb.is_16bit = version >= 0x400 ? 1 : 0;
    sb.stereo = 0;

    std::snprintf(sb.description, sizeof sb.description,
                  "%s on port %X, using IRQ %d and DMA channel %d", m.name, sbdrv_sound_port,
                  sbdrv_sound_irq, sbdrv_sound_dma);
    open_log();
    log_message(sb.log, "%s", sb.description);
    *is_16bit = sb.is_16bit ? -1 : 0;
    return -1;
}

// Returns 1, or 0 on failure. *rate and *fragment_bytes may be changed, so the caller has to go by
// the values it finds there afterwards.
int sbdrv_open(int *rate, int *fragment_bytes, sbdrv_fill_t fill)
{
    if (sb.active) {
        sbdrv_close();
    }
    open_log();
    const int version = sb.version;
    if (version <= 0) {
        return 0;
    }
    if (sbdrv_sound_model == 1 || sbdrv_sound_model == -1) {
        sbdrv_sound_model = version <= 0x100 ? 2 : version <= 0x200 ? 3 : version <= 0x2ff ? 4
                            : version <= 0x3ff                    ? 5
                                                                  : 6;
    }

    if (*rate > sb.max_rate) {
        *rate = sb.max_rate;
    }
    sb.rate = *rate;

    log_message(sb.log, "Fixing DMA size; requested %d.", *fragment_bytes);
    const bool auto_init = version > 0x200;
    // The smallest block grows with the rate, which limits how often interrupts come. At 44100 a
    // looping transfer gets at least 128 << 2 = 512 bytes; without looping the rate is at most
    // 16129, so the step is 0 and the minimum 512.
    const int step = sb.rate <= 19999 ? 0 : sb.rate <= 39999 ? 1 : 2;
    const int smallest = (auto_init ? 128 : 512) << step;
    if (*fragment_bytes < smallest) {
        *fragment_bytes = smallest;
    }
    const int block = *fragment_bytes;
    sb.block_size = block;
    log_message(sb.log, "Fixing DMA size; given %d.", block);

    int sel;
    unsigned long phys;
    if (auto_init) {
        if (dosdma_allocate_mem(2 * block, &sel, &phys) != 0) {
            return 0;
        }
        sb.sel[0] = sb.sel[1] = sel;
        sb.phys[0] = phys;
        sb.phys[1] = phys + static_cast<unsigned long>(block);
    } else {
        for (int i = 0; i < 2; i++) {
            if (dosdma_allocate_mem(block, &sel, &phys) != 0) {
                free_buffers();
                return 0;
            }
            sb.sel[i] = sel;
            sb.phys[i] = phys;
        }
    }
    // Silence until the first fill: the middle value 80h for unsigned 8-bit samples, 0 for signed
    // 16-bit ones.
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < block; j++) {
            dosmem_pokeb(static_cast<uint32_t>(sb.phys[i] + j), sb.is_16bit ? 0x00 : 0x80);
        }
    }

    sbdrv_lock_memory();
    sb.half = 0;
    sb.busy = 0;
    sb.interrupt_count = 0;

    // The masks are kept for sbdrv_close. A clear bit lets an IRQ through: IRQ 5 clears bit 5 of
    // the master; IRQ 10 clears bit 2 of the slave and also bit 2 of the master, through which the
    // slave is connected.
    sb.saved_master_mask = inportb(DOSPIC_MASTER_MASK);
    sb.saved_slave_mask = inportb(DOSPIC_SLAVE_MASK);
    const int irq = sbdrv_sound_irq;
    if (irq < 8) {
        outportb(DOSPIC_MASTER_MASK, static_cast<uint8_t>(sb.saved_master_mask & ~(1 << irq)));
    } else {
        outportb(DOSPIC_MASTER_MASK, static_cast<uint8_t>(sb.saved_master_mask & ~(1 << 2)));
        outportb(DOSPIC_SLAVE_MASK, static_cast<uint8_t>(sb.saved_slave_mask & ~(1 << (irq - 8))));
    }

    if (dospic_install_irq(sb.vector, sbdrv_interrupt) != 0) {
        log_error(sb.log, "Cannot install IRQ %d.", irq);
        // Leave the controllers and the memory as they were.
        outportb(DOSPIC_MASTER_MASK, static_cast<uint8_t>(sb.saved_master_mask));
        outportb(DOSPIC_SLAVE_MASK, static_cast<uint8_t>(sb.saved_slave_mask));
        free_buffers();
        return 0;
    }

    // The handler is installed by now; it tests for a null fill, so an interrupt before this line
    // is acknowledged without one.
    sb.fill = fill;
    sbdrv_set_speaker(1);
    sbdrv_set_sample_rate(sb.rate);
    mixer_write(0x0e, 0);

    if (auto_init) {
        dosdma_start(sb.dma, sb.phys[0], 2 * block, 1, 0);
    } else {
        dosdma_start(sb.dma, sb.phys[0], block, 0, 0);
    }
    sbdrv_start_dma_block(block);

    sb.active = 1;
    return 1;
}

// DMA and DSP are stopped and the handler is removed before the blocks are freed, since they use
// that memory. The version stays known, so sbdrv_open may follow without a new detection.
void sbdrv_close()
{
    if (!sb.active) {
        return;
    }
    sbdrv_set_speaker(0);
    dosdma_stop(sb.dma);
    if (sb.version <= 0x200) {
        dsp_write(0xd0);
    }
    sbdrv_reset_dsp();
    dospic_remove_irq(sb.vector);
    outportb(DOSPIC_MASTER_MASK, static_cast<uint8_t>(sb.saved_master_mask));
    outportb(DOSPIC_SLAVE_MASK, static_cast<uint8_t>(sb.saved_slave_mask));
    free_buffers();
    sb.fill = nullptr;
    sb.active = 0;
}

// The register takes four bits for each channel, so the upper half of volume goes into both: 200
// is C8h and becomes CCh. A negative volume changes nothing and only asks whether the volume can
// be set.
int sbdrv_set_voice_volume(int volume)
{
    if (sb.version < 0x300) {
        return -1;
    }
    if (volume >= 0) {
        mixer_write(0x04, (volume & 0xf0) | (volume >> 4));
    }
    return 0;
}

int sbdrv_dsp_version()
{
    return sb.version;
}

const char *sbdrv_description()
{
    return sb.description;
}

void sbdrv_reset_for_tests()
{
    // Comes first, as it needs the port, version and vector that are cleared below.
    sbdrv_close();
    sbdrv_sound_port = sbdrv_sound_irq = sbdrv_sound_dma = sbdrv_sound_model = -1;
    sb.port = 0x220;
    sb.version = 0;
    sb.is_16bit = 0;
    sb.dma = -1;
    sb.block_size = 0;
    sb.phys[0] = sb.phys[1] = 0;
    sb.half = sb.busy = sb.interrupt_count = 0;
    sb.fill = nullptr;
    sb.dma8 = 1;
    sb.dma16 = 5;
    sb.vector = -1;
    sb.stereo = sb.max_rate = sb.rate = 0;
    sb.sel[0] = sb.sel[1] = -1;
    sb.log = LOG_ERR;
    std::snprintf(sb.description, sizeof sb.description, "not initialised");
}
