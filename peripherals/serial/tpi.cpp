// The 6525 TPI of the IEEE-488 cartridge.

#include "peripherals/serial/tpi.h"
#include "peripherals/serial/tpi_internal.h"

#include "c64/c64mem.h"
#include "c64/maincpu.h"
#include "core/log.h"
#include "core/snapshot.h"
#include "peripherals/serial/parallel.h"

namespace {

constexpr BYTE SNAP_MAJOR = 1;
constexpr BYTE SNAP_MINOR = 0;
constexpr const char *snap_module_name = "TPI";

// Port A bits; a line is asserted by a 0 bit.
constexpr BYTE PA_DC = 0x01;  // ATN output disabled, ATN readable
// TE decides which handshake lines the computer drives: DAV and EOI while it is set, NRFD and NDAC
// while it is clear.
constexpr BYTE PA_TE = 0x02;  // talk enable
constexpr BYTE PA_ATN = 0x08;
constexpr BYTE PA_DAV = 0x10;
constexpr BYTE PA_EOI = 0x20;
constexpr BYTE PA_NDAC = 0x40;
constexpr BYTE PA_NRFD = 0x80;

// Control register bits.
constexpr BYTE CR_INT_MODE = 0x01;
constexpr BYTE CR_PRIORITY = 0x02;

// The old* fields hold the level at the pins, where a bit not set as output counts as 1. Their
// start value of 0xff therefore means that nothing is driven, and dc and te of 1 match it.
struct tpi_state_t {
    BYTE reg[8];
    BYTE irq_stack;
    BYTE oldpa = 0xff;
    BYTE oldpb = 0xff;
    BYTE oldpc = 0xff;
    int ca_state;
    int cb_state;
    BYTE irq_previous = 0xff;
    BYTE pc_input = 0xff;
    int dc = 1;
    int te = 1;
    // Kept for read-modify-write instructions, which write this value back before the new one.
    BYTE last_read;
    log_t log = LOG_ERR;
    void (*store_observer)(int reg, BYTE value, clk_t clk);
};

tpi_state_t tpi;

bool interrupt_mode() { return (tpi.reg[TPI_CR] & CR_INT_MODE) != 0; }
bool priority() { return (tpi.reg[TPI_CR] & CR_PRIORITY) != 0; }

BYTE highest_bit(BYTE value)
{
    // Starts at 0x10 because there are five interrupt inputs: 0x0a gives 0x08, and 0 gives 0.
    for (BYTE bit = 0x10; bit != 0; bit = static_cast<BYTE>(bit >> 1)) {
        if (value & bit) {
            return bit;
        }
    }
    return 0;
}

// A latched and enabled interrupt comes forward.
void raise_interrupt(BYTE bit)
{
    if (priority()) {
        const BYTE enabled = static_cast<BYTE>(tpi.reg[TPI_PC] & tpi.reg[TPI_DDRC] & 0x1f);
        // Masks the bits above this one: for 0x04 it is 0xf8. A latched and enabled interrupt
        // among them keeps the active register, and the new one waits in irq_stack.
        const BYTE higher = static_cast<BYTE>(~((bit << 1) - 1));
        if (!(enabled & higher)) {
            tpi.reg[TPI_AIR] = bit;
        }
    } else if (tpi.reg[TPI_AIR] == 0) {
        tpi.reg[TPI_AIR] = bit;
    }
    tpi.irq_stack = static_cast<BYTE>(tpi.irq_stack | bit);
}

// The computer's handshake lines and data byte from the port A output.
void drive_port_a(BYTE out)
{
    tpi.dc = (out & PA_DC) ? 1 : 0;
    tpi.te = (out & PA_TE) ? 1 : 0;
    // The data byte goes out before DAV can fall below, because the falling line is an event at
    // which the bus emulation may take the byte.
    parallel_set_bus_cpu(tpi.te ? tpi.oldpb : 0xff);
    // The complement of the computer's bit: ANDed in, it releases the computer's hold and leaves
    // the other parties' bits alone.
    constexpr BYTE keep = static_cast<BYTE>(~PARALLEL_CPU);
    if (tpi.te) {
        clr_ndac(keep);
        clr_nrfd(keep);
        if (out & PA_DAV) {
            clr_dav(keep);
        } else {
            set_dav(PARALLEL_CPU);
        }
        if (out & PA_EOI) {
            clr_eoi(keep);
        } else {
            set_eoi(PARALLEL_CPU);
        }
    } else {
        if (out & PA_NRFD) {
            clr_nrfd(keep);
        } else {
            set_nrfd(PARALLEL_CPU);
        }
        if (out & PA_NDAC) {
            clr_ndac(keep);
        } else {
            set_ndac(PARALLEL_CPU);
        }
        // A listener must not hold the talker's lines, so a switch from talking to listening
        // releases them.
        clr_dav(keep);
        clr_eoi(keep);
    }
    // ATN is pulled only with DC and the ATN bit both 0, as with an output of 0xf6.
    parallel_cpu_set_atn(tpi.dc ? 0 : !(out & PA_ATN));
}

void store_reg(int reg, BYTE byte)
{
    if (tpi.store_observer != nullptr) {
        tpi.store_observer(reg, byte, maincpu_clk);
    }
    switch (reg) {
    case TPI_PA:
    case TPI_DDRA: {
        tpi.reg[reg] = byte;
        // Input bits count as 1, which is released. PA 0x00 with DDRA 0x10 gives 0xef, so DAV
        // alone is low. Changing the direction can therefore move a line just as changing the data
        // does.
        const BYTE out = static_cast<BYTE>(tpi.reg[TPI_PA] | ~tpi.reg[TPI_DDRA]);
        if (out != tpi.oldpa) {
            tpi.oldpa = out;
            drive_port_a(out);
        }
        break;
    }
    case TPI_PB:
    case TPI_DDRB: {
        tpi.reg[reg] = byte;
        const BYTE out = static_cast<BYTE>(tpi.reg[TPI_PB] | ~tpi.reg[TPI_DDRB]);
        // Remembered even while listening, so that drive_port_a can put the byte out once TE is
        // set.
        tpi.oldpb = out;
        parallel_set_bus_cpu(tpi.te ? out : 0xff);
        // With CR bit 7 clear, a port B access lowers CB. If bit 6 is set it returns to 1 at once,
        // otherwise it stays 0.
        if (!(tpi.reg[TPI_CR] & 0x80)) {
            tpi.cb_state = 0;
            if ((tpi.reg[TPI_CR] & 0xc0) == 0x40) {
                tpi.cb_state = 1;
            }
        }
        break;
    }
    case TPI_PC:
        if (interrupt_mode()) {
            // In interrupt mode port C holds the latches: a 0 bit clears one, while a 1 bit leaves
            // it and cannot set it.
            tpi.reg[TPI_PC] = static_cast<BYTE>(tpi.reg[TPI_PC] & byte);
            break;
        }
        [[fallthrough]];
    case TPI_DDRC:
        tpi.reg[reg] = byte;
        if (interrupt_mode()) {
            // Enabling an interrupt already latched raises it now. Going from the highest bit down
            // lets the highest take the active register when there is no priority.
            for (BYTE bit = 0x10; bit != 0; bit = static_cast<BYTE>(bit >> 1)) {
                if (tpi.reg[TPI_PC] & byte & bit) {
                    raise_interrupt(bit);
                }
            }
        } else {
            tpi.oldpc = static_cast<BYTE>(tpi.reg[TPI_PC] | ~tpi.reg[TPI_DDRC]);
            mem_set_exrom_line((tpi.oldpc & 0x08) ? 0 : 1);
        }
        break;
    case TPI_CR:
        tpi.reg[TPI_CR] = byte;
        // With bit 5 set, bit 4 is the level of CA: 0x20 gives 0 and 0x30 gives 1. With bit 5
        // clear, bit 4 can only raise CA, and 0x00 leaves it as it is. Bits 7 and 6 do the same
        // for CB.
        if (byte & 0x20) {
            tpi.ca_state = (byte >> 4) & 1;
        } else if (byte & 0x10) {
            tpi.ca_state = 1;
        }
        if (byte & 0x80) {
            tpi.cb_state = (byte >> 6) & 1;
        } else if (byte & 0x40) {
            tpi.cb_state = 1;
        }
        break;
    case TPI_AIR:
        // The byte written does not matter. Under priority the write brings the highest waiting
        // interrupt forward: a stack of 0x05 makes 0x04 active.
        if (priority() && tpi.irq_stack) {
            tpi.reg[TPI_AIR] = highest_bit(tpi.irq_stack);
        }
        break;
    default:
        break;
    }
}

BYTE port_a_input()
{
    BYTE in = 0xff;
    // The computer sees the lines that the other side drives: a talker reads NRFD and NDAC, a
    // listener DAV and EOI. A line that is low reads as 0.
    if (tpi.te) {
        in = static_cast<BYTE>(in & ~((parallel_nrfd ? PA_NRFD : 0) | (parallel_ndac ? PA_NDAC : 0)));
    } else {
        in = static_cast<BYTE>(in & ~((parallel_dav ? PA_DAV : 0) | (parallel_eoi ? PA_EOI : 0)));
    }
    if (tpi.dc && parallel_atn) {
        in = static_cast<BYTE>(in & ~PA_ATN);
    }
    return in;
}

BYTE mix(BYTE in, int reg, int ddr)
{
    // Output bits return the register, input bits the pins: in 0xf0, register 0x0a and direction
    // 0x0f give 0xfa.
    return static_cast<BYTE>((in & ~tpi.reg[ddr]) | (tpi.reg[reg] & tpi.reg[ddr]));
}

BYTE port_c_value()
{
    if (interrupt_mode()) {
        // Shows the five latches, bit 5 while an interrupt is active, and the top two bits as 1.
        // Latch 0x04 with that interrupt active reads 0xe4.
        return static_cast<BYTE>((tpi.reg[TPI_PC] & 0x1f) | (tpi.reg[TPI_AIR] ? 0x20 : 0) | 0xc0);
    }
    return mix(tpi.pc_input, TPI_PC, TPI_DDRC);
}

BYTE read_reg(int reg, bool peek)
{
    switch (reg) {
    case TPI_PA:
        if (!peek) {
            // The drives must catch up before the lines are sampled, or the computer would see
            // their state of an earlier cycle. A peek skips this and the CA handshake to leave the
            // machine unchanged.
            parallel_sync_drives(maincpu_clk);
        }
        {
            const BYTE value = mix(port_a_input(), TPI_PA, TPI_DDRA);
            if (!peek && !(tpi.reg[TPI_CR] & 0x20)) {
                tpi.ca_state = 0;
                if ((tpi.reg[TPI_CR] & 0x30) == 0x10) {
                    tpi.ca_state = 1;
                }
            }
            return value;
        }
    case TPI_PB:
        if (!peek) {
            parallel_sync_drives(maincpu_clk);
        }
        return mix(tpi.te ? 0xff : parallel_bus, TPI_PB, TPI_DDRB);
    case TPI_PC:
        return port_c_value();
    case TPI_AIR: {
        const BYTE active = tpi.reg[TPI_AIR];
        if (peek) {
            return active;
        }
        // Reading acknowledges the active interrupt, so its latch is cleared along with its place
        // in the stack.
        if (interrupt_mode()) {
            tpi.reg[TPI_PC] = static_cast<BYTE>(tpi.reg[TPI_PC] & ~active);
        }
        tpi.irq_stack = static_cast<BYTE>(tpi.irq_stack & ~active);
        tpi.reg[TPI_AIR] = 0;
        // Without priority all waiting interrupts become active together: active 0x01 and stack
        // 0x07 return 0x01 and leave 0x06 active. With priority the register stays 0 until it is
        // written or a new interrupt arrives.
        if (!priority()) {
            tpi.reg[TPI_AIR] = tpi.irq_stack;
            tpi.irq_stack = 0;
        }
        return active;
    }
    default:
        return tpi.reg[reg];
    }
}

}  // namespace

void tpi_init()
{
    if (tpi.log == LOG_ERR) {
        tpi.log = log_open("TPI");
    }
}

void tpi_reset()
{
    for (BYTE &r : tpi.reg) {
        r = 0;
    }
    tpi.irq_stack = 0;
    tpi.irq_previous = 0xff;
    tpi.oldpa = tpi.oldpb = tpi.oldpc = 0xff;
    tpi.ca_state = tpi.cb_state = 0;
    // Releases what the computer held on the bus, since clearing the registers alone would leave
    // the lines pulled.
    parallel_cpu_set_atn(0);
    constexpr BYTE keep = static_cast<BYTE>(~PARALLEL_CPU);
    clr_ndac(keep);
    clr_nrfd(keep);
    clr_dav(keep);
    clr_eoi(keep);
    parallel_set_bus_cpu(0xff);
    tpi.dc = tpi.te = 1;
}

void tpi_store(WORD addr, BYTE byte)
{
    const int reg = addr & 7;
    if (maincpu_rmw_flag) {
        // The unmodified value goes out one cycle before the new one.
        maincpu_rmw_flag = 0;
        // The clock is set back around the first store, so that the observer and the drives see it
        // at its own cycle.
        maincpu_clk--;
        store_reg(reg, tpi.last_read);
        maincpu_clk++;
    }
    store_reg(reg, byte);
}

BYTE tpi_read(WORD addr)
{
    tpi.last_read = read_reg(addr & 7, false);
    return tpi.last_read;
}

BYTE tpi_peek(WORD addr) { return read_reg(addr & 7, true); }

void tpi_set_interrupt_input(int input, int level)
{
    if (input < 0 || input > 4) {
        return;
    }
    const BYTE bit = static_cast<BYTE>(1 << input);
    const bool was_high = (tpi.irq_previous & bit) != 0;
    const bool high = level != 0;
    // Tracked outside interrupt mode too, so that an old level is not taken for an edge once the
    // mode is switched on.
    tpi.irq_previous = static_cast<BYTE>(high ? (tpi.irq_previous | bit) : (tpi.irq_previous & ~bit));
    // Outside interrupt mode port C is a plain port: nothing latches.
    if (was_high == high || !interrupt_mode()) {
        return;
    }
    // Inputs 0 to 2 react to the falling edge. CR bit 0x04 selects the rising edge for input 3,
    // and 0x08 for input 4.
    const bool rising_edge_wanted = input >= 3 && (tpi.reg[TPI_CR] & (input == 3 ? 0x04 : 0x08));
    if (high != rising_edge_wanted) {
        return;
    }
    // The latch is set even when the input is disabled; enabling it later through DDRC raises the
    // interrupt then.
    tpi.reg[TPI_PC] = static_cast<BYTE>(tpi.reg[TPI_PC] | bit);
    if (tpi.reg[TPI_DDRC] & bit) {
        raise_interrupt(bit);
    }
}

void tpi_set_input_bit(int bit, int level)
{
    if (bit < 0 || bit > 7) {
        return;
    }
    const BYTE mask = static_cast<BYTE>(1 << bit);
    // Only stored here; port_c_value shows it on the input bits outside interrupt mode.
    tpi.pc_input = static_cast<BYTE>(level ? (tpi.pc_input | mask) : (tpi.pc_input & ~mask));
}

int tpi_snapshot_write(snapshot_t *s)
{
    snapshot_module_t *m = snapshot_module_create(s, snap_module_name, SNAP_MAJOR, SNAP_MINOR);
    if (m == nullptr) {
        return -1;
    }
    bool ok = true;
    for (int reg = TPI_PA; reg <= TPI_AIR; reg++) {
        // After a failed write the remaining ones are skipped, but the module is still closed.
        ok = ok && snapshot_module_write_byte(m, tpi.reg[reg]) == 0;
    }
    const BYTE lines = static_cast<BYTE>((tpi.ca_state ? 0x80 : 0) | (tpi.cb_state ? 0x40 : 0));
    ok = ok && snapshot_module_write_byte(m, tpi.irq_stack) == 0 &&
         snapshot_module_write_byte(m, lines) == 0;
    const int closed = snapshot_module_close(m);
    return ok && closed == 0 ? 0 : -1;
}

int tpi_snapshot_read(snapshot_t *s)
{
    BYTE major = 0;
    BYTE minor = 0;
    snapshot_module_t *m = snapshot_module_open(s, snap_module_name, &major, &minor);
    if (m == nullptr) {
        return -1;
    }
    if (major != SNAP_MAJOR) {
        log_error(tpi.log, "Snapshot module version (%d.%d) newer than %d.%d.", major, minor,
                  SNAP_MAJOR, SNAP_MINOR);
        snapshot_module_close(m);
        return -1;
    }
    // Read into locals first, so a truncated module returns -1 with the chip's state untouched.
    BYTE regs[8] = {};
    BYTE stack = 0;
    BYTE lines = 0;
    bool ok = true;
    for (BYTE &r : regs) {
        ok = ok && snapshot_module_read_byte(m, &r) == 0;
    }
    ok = ok && snapshot_module_read_byte(m, &stack) == 0 &&
         snapshot_module_read_byte(m, &lines) == 0;
    const int closed = snapshot_module_close(m);
    if (!ok || closed != 0) {
        return -1;
    }
    for (int reg = 0; reg < 8; reg++) {
        tpi.reg[reg] = regs[reg];
    }
    tpi.irq_stack = stack;
    tpi.ca_state = (lines & 0x80) ? 1 : 0;
    tpi.cb_state = (lines & 0x40) ? 1 : 0;

    // The bus lines as the ports drive them, without line events.
    tpi.oldpa = static_cast<BYTE>(tpi.reg[TPI_PA] | ~tpi.reg[TPI_DDRA]);
    tpi.oldpb = static_cast<BYTE>(tpi.reg[TPI_PB] | ~tpi.reg[TPI_DDRB]);
    tpi.oldpc = static_cast<BYTE>(tpi.reg[TPI_PC] | ~tpi.reg[TPI_DDRC]);
    const BYTE out = tpi.oldpa;
    tpi.dc = (out & PA_DC) ? 1 : 0;
    tpi.te = (out & PA_TE) ? 1 : 0;
    // Follows drive_port_a, except that the handshake lines and ATN are set in one call that
    // raises no events. The arguments are 1 for a low line, hence the inverted bits.
    parallel_set_bus_cpu(tpi.te ? tpi.oldpb : 0xff);
    const int atn = !tpi.dc && !(out & PA_ATN);
    if (tpi.te) {
        parallel_cpu_restore_lines(atn, !(out & PA_DAV), !(out & PA_EOI), 0, 0);
    } else {
        parallel_cpu_restore_lines(atn, 0, 0, !(out & PA_NRFD), !(out & PA_NDAC));
    }
    return 0;
}

int tpi_ca_state_for_tests() { return tpi.ca_state; }
int tpi_cb_state_for_tests() { return tpi.cb_state; }
BYTE tpi_irq_stack_for_tests() { return tpi.irq_stack; }

void tpi_set_store_observer_for_tests(void (*observer)(int reg, BYTE value, clk_t clk))
{
    tpi.store_observer = observer;
}

void tpi_reset_for_tests()
{
    if (tpi.log != LOG_ERR) {
        log_close(tpi.log);
    }
    tpi = tpi_state_t{};
}
