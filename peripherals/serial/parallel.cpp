// The IEEE-488 bus and the bus emulation's state machine.

#include "peripherals/serial/parallel.h"
#include "peripherals/serial/parallel_internal.h"

#include "c64/maincpu.h"
#include "core/log.h"
#include "drive/drive.h"
#include "drive/drivecpu.h"
#include "peripherals/serial/serial.h"

// Models the IEEE-488 lines and a state machine that acts as a device on them. Each control line
// is a byte in which every party holds its own bits; nonzero means pulled low, so a line goes high
// only when the last party lets go. The set and clr functions turn such level changes into events,
// which run the handler listed for the current state. Handlers pass bytes to and from the serial
// layer and answer on the emulation's own bits. ATN changes also go to the enabled drives.
BYTE parallel_eoi;
BYTE parallel_ndac;
BYTE parallel_nrfd;
BYTE parallel_dav;
BYTE parallel_atn;
BYTE parallel_bus = 0xff;
int parallel_state = PARALLEL_WAIT_ATN;

namespace {

// The order is that of the columns in states and of event_names; LO means that the line was
// pulled.
enum event_t { ATN_LO, ATN_HI, DAV_LO, DAV_HI, NDAC_LO, NDAC_HI, NRFD_LO, NRFD_HI, EVENT_COUNT };

const char *const event_names[EVENT_COUNT] = {"ATNlo",  "ATNhi",  "DAVlo",  "DAVhi",
                                              "NDAClo", "NDAChi", "NRFDlo", "NRFDhi"};

// The data byte of each party.
BYTE bus_traps = 0xff;
BYTE bus_cpu = 0xff;
BYTE bus_drv0 = 0xff;
BYTE bus_drv1 = 0xff;

int enabled = 1;
// Status in the low byte, LISTEN/TALK byte in the high byte.
int last_status;
BYTE byte_in;
BYTE byte_out;

// A data line is low as soon as one party pulls it, hence the AND: 0xfe from the CPU and 0xfd from
// a drive give 0xfc. Run it after every change to a party's byte.
void update_bus() { parallel_bus = static_cast<BYTE>(bus_traps & bus_cpu & bus_drv0 & bus_drv1); }

// The bus emulation's own line changes fire no events.
void emu_pull(BYTE &line) { line = static_cast<BYTE>(line | PARALLEL_EMU); }
void emu_release(BYTE &line) { line = static_cast<BYTE>(line & ~PARALLEL_EMU); }
void emu_data(BYTE data)
{
    bus_traps = data;
    update_bus();
}

// Drops only the emulation's own pulls, so a line held by another party stays low. The caller sets
// the next state.
void release_all()
{
    emu_release(parallel_dav);
    emu_release(parallel_eoi);
    emu_release(parallel_nrfd);
    emu_release(parallel_ndac);
    emu_data(0xff);
}

using handler_t = void (*)(int event);

// A row is picked by parallel_state, so the rows of states must follow the values of the PARALLEL_
// states.
struct state_info_t {
    const char *name;
    handler_t on[EVENT_COUNT];
};

extern const state_info_t states[];

void ignore(int) {}

// ATN interrupts any state, even a transfer under way. The emulation stops talking, holds NDAC and
// frees NRFD to show that it is ready for a command byte.
void any_atn_low(int)
{
    emu_pull(parallel_ndac);
    emu_release(parallel_dav);
    emu_release(parallel_eoi);
    emu_data(0xff);
    emu_release(parallel_nrfd);
    parallel_state = PARALLEL_IN1;
}

// NRFD is pulled before the byte is taken, so the sender holds the next one back. Data is inverted
// on the bus: 0xd7 reads as 0x28, LISTEN for unit 8. ATN decides whether the byte is a command or
// data.
void in1_dav_low(int)
{
    emu_pull(parallel_nrfd);
    byte_in = static_cast<BYTE>(~parallel_bus);
    emu_release(parallel_ndac);
    if (parallel_atn) {
        last_status = ParallelAttention(byte_in);
    } else {
        last_status = parallel_send_byte(byte_in);
    }
    parallel_state = PARALLEL_IN2;
}

void in2_dav_high(int)
{
    emu_pull(parallel_ndac);
    emu_release(parallel_nrfd);
    parallel_state = PARALLEL_IN1;
}

// ATN ended with DAV still low, so the transfer is given up.
void in2_atn_high(int)
{
    release_all();
    parallel_state = PARALLEL_WAIT_ATN;
}

// The listener is ready. Data and EOI must be in place before DAV is pulled, because DAV tells the
// listener to read them.
void out1_nrfd_high(int)
{
    last_status = parallel_receive_byte(&byte_out, 1);
    emu_data(static_cast<BYTE>(~byte_out));
    if (last_status & SERIAL_EOF) {
        emu_pull(parallel_eoi);
    } else {
        emu_release(parallel_eoi);
    }
    emu_pull(parallel_dav);
    parallel_state = PARALLEL_OUT1A;
}

void oldpet_ndac_low(int event)
{
    // While NRFD is held the listener is not ready, so Out1 waits for its release; otherwise the
    // first byte goes out at once.
    if (parallel_nrfd) {
        parallel_state = PARALLEL_OUT1;
    } else {
        out1_nrfd_high(event);
    }
}

void oldpet_nrfd_low(int event) { out1_nrfd_high(event); }

// The ATN phase ended. The status counts first; a bus left unaddressed by
// UNLISTEN or UNTALK is the ordinary end of a phase.
void in1_atn_high(int event)
{
    // A last_status of 0x2800 has status 0 and address byte 0x28: stay in In1 and receive data.
    // With 0x4800 the emulation becomes the talker.
    const int st = last_status & 0xff;
    const int addressed = (last_status >> 8) & 0xff;
    if (st != 0) {
        release_all();
        parallel_state = PARALLEL_WAIT_ATN;
    } else if ((addressed & 0xf0) == 0x20) {
        parallel_state = PARALLEL_IN1;
    } else if ((addressed & 0xf0) == 0x40) {
        // The emulation's own NDAC pull must go first, so that the test below sees only the other
        // parties.
        release_all();
        last_status = 0;
        if (parallel_ndac) {
            oldpet_ndac_low(event);
        } else {
            parallel_state = PARALLEL_OLD_PET;
        }
    } else if (addressed == 0) {
        release_all();
        parallel_state = PARALLEL_WAIT_ATN;
    } else {
        log_warning(LOG_DEFAULT, "IEEE488: Ouch, something weird happened: %s got %s",
                    states[parallel_state].name, event_names[event]);
        release_all();
        parallel_state = PARALLEL_WAIT_ATN;
    }
}

void out1a_nrfd_low(int) { parallel_state = PARALLEL_OUT2; }

// NDAC rose before NRFD was pulled, so the handshake is broken off.
void out1a_ndac_high(int)
{
    release_all();
    parallel_state = PARALLEL_WAIT_ATN;
}

// The listener has the byte. Only now is the receive call made with 0 instead of 1; a nonzero
// status, such as end of file, ends the talk, otherwise Out1 offers the next byte.
void out2_ndac_high(int)
{
    emu_release(parallel_dav);
    emu_release(parallel_eoi);
    emu_data(0xff);
    last_status = parallel_receive_byte(&byte_out, 0);
    if (last_status & 0xff) {
        release_all();
        parallel_state = PARALLEL_WAIT_ATN;
    } else {
        parallel_state = PARALLEL_OUT1;
    }
}

// Per state: ATN low, ATN high, DAV low, DAV high, NDAC low, NDAC high,
// NRFD low, NRFD high.
const state_info_t states[] = {
    {"WaitATN", {any_atn_low, ignore, ignore, ignore, ignore, ignore, ignore, ignore}},
    {"In1", {any_atn_low, in1_atn_high, in1_dav_low, ignore, ignore, ignore, ignore, ignore}},
    {"In2", {any_atn_low, in2_atn_high, ignore, in2_dav_high, ignore, ignore, ignore, ignore}},
    {"OldPet",
     {any_atn_low, ignore, ignore, ignore, oldpet_ndac_low, ignore, oldpet_nrfd_low, ignore}},
    {"Out1", {any_atn_low, ignore, ignore, ignore, ignore, ignore, ignore, out1_nrfd_high}},
    {"Out1a",
     {any_atn_low, ignore, ignore, ignore, ignore, out1a_ndac_high, out1a_nrfd_low, ignore}},
    {"Out2", {any_atn_low, ignore, ignore, ignore, ignore, out2_ndac_high, ignore, ignore}},
};

void fire(int event)
{
    // With the emulation off the lines still change, but no handler runs.
    if (enabled) {
        states[parallel_state].on[event](event);
    }
}

// An event fires only when the first party pulls the line. The line is stored before that, so
// handlers see the new level.
void pull(BYTE &line, BYTE mask, int low_event)
{
    const BYTE old = line;
    line = static_cast<BYTE>(line | mask);
    if (old == 0 && line != 0) {
        fire(low_event);
    }
}

// keep names the bits to leave alone, so callers pass the inverted mask of the party that lets go.
void release(BYTE &line, BYTE keep, int high_event)
{
    const BYTE old = line;
    line = static_cast<BYTE>(line & keep);
    if (old != 0 && line == 0) {
        fire(high_event);
    }
}

void tell_drives_atn(int state)
{
    if (drive[0].enable) {
        drive0_parallel_set_atn(state);
    }
    if (drive[1].enable) {
        drive1_parallel_set_atn(state);
    }
}

}  // namespace

// EOI fires no events; no state waits for it.
void set_eoi(BYTE mask) { parallel_eoi = static_cast<BYTE>(parallel_eoi | mask); }
void clr_eoi(BYTE keep) { parallel_eoi = static_cast<BYTE>(parallel_eoi & keep); }
void set_ndac(BYTE mask) { pull(parallel_ndac, mask, NDAC_LO); }
void clr_ndac(BYTE keep) { release(parallel_ndac, keep, NDAC_HI); }
void set_nrfd(BYTE mask) { pull(parallel_nrfd, mask, NRFD_LO); }
void clr_nrfd(BYTE keep) { release(parallel_nrfd, keep, NRFD_HI); }
void set_dav(BYTE mask) { pull(parallel_dav, mask, DAV_LO); }
void clr_dav(BYTE keep) { release(parallel_dav, keep, DAV_HI); }

void set_atn(BYTE mask)
{
    const BYTE old = parallel_atn;
    parallel_atn = static_cast<BYTE>(parallel_atn | mask);
    if (old == 0 && parallel_atn != 0) {
        // The emulation answers ATN before the drives are told.
        fire(ATN_LO);
        tell_drives_atn(1);
    }
}

void clr_atn(BYTE keep)
{
    const BYTE old = parallel_atn;
    parallel_atn = static_cast<BYTE>(parallel_atn & keep);
    if (old != 0 && parallel_atn == 0) {
        fire(ATN_HI);
        tell_drives_atn(0);
    }
}

// These two change ATN without an event and without telling the drives.
void set_atn_bit(BYTE mask) { parallel_atn = static_cast<BYTE>(parallel_atn | mask); }
void clr_atn_bit(BYTE keep) { parallel_atn = static_cast<BYTE>(parallel_atn & keep); }

void parallel_set_bus_traps(BYTE data)
{
    bus_traps = data;
    update_bus();
}

void parallel_set_bus_cpu(BYTE data)
{
    bus_cpu = data;
    update_bus();
}

void parallel_drive0_set_bus(BYTE data)
{
    bus_drv0 = data;
    update_bus();
}

void parallel_drive1_set_bus(BYTE data)
{
    bus_drv1 = data;
    update_bus();
}

void parallel_cpu_set_atn(int state)
{
    // The drives first catch up with the CPU clock, so they meet the change at the right time.
    parallel_sync_drives(maincpu_clk);
    if (state) {
        set_atn(PARALLEL_CPU);
    } else {
        clr_atn(static_cast<BYTE>(~PARALLEL_CPU));
    }
}

// Sets only the CPU's bits and fires nothing, so restoring the lines cannot move the state
// machine.
void parallel_cpu_restore_lines(int atn, int dav, int eoi, int nrfd, int ndac)
{
    auto put = [](BYTE &line, int pulled) {
        line = static_cast<BYTE>(pulled ? (line | PARALLEL_CPU) : (line & ~PARALLEL_CPU));
    };
    put(parallel_atn, atn);
    put(parallel_dav, dav);
    put(parallel_eoi, eoi);
    put(parallel_nrfd, nrfd);
    put(parallel_ndac, ndac);
}

void parallel_set_enabled(int on)
{
    // Pulls still held must be dropped here, since no handler will run to release them once events
    // are off.
    if (enabled && !on) {
        release_all();
        parallel_state = PARALLEL_WAIT_ATN;
    }
    enabled = on ? 1 : 0;
}

int parallel_get_enabled() { return enabled; }

void parallel_sync_drives(clk_t clk)
{
    for (int i = 0; i < 2; i++) {
        if (drive[i].enable) {
            drivecpu_execute(&drive_context[i], clk);
        }
    }
}

void parallel_reset_for_tests()
{
    parallel_eoi = parallel_ndac = parallel_nrfd = parallel_dav = parallel_atn = 0;
    bus_traps = bus_cpu = bus_drv0 = bus_drv1 = 0xff;
    update_bus();
    parallel_state = PARALLEL_WAIT_ATN;
    enabled = 1;
    last_status = 0;
    byte_in = byte_out = 0;
}
