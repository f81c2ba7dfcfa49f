// The serial device table and the bus protocol of both buses.
#include "peripherals/serial/serial.h"
#include "peripherals/serial/serial_internal.h"

#include <cstdlib>
#include <cstring>

#include "c64/c64mem.h"
#include "c64/cpu6502core.h"
#include "c64/maincpu.h"
#include "core/log.h"
#include "core/util.h"
#include "drive/drive.h"
#include "peripherals/printer/printer.h"
#include "peripherals/serial/traps.h"

namespace {

// Kernal variables.
constexpr WORD kernal_status = 0x90;
// The attention and send traps take the byte to go out from here, while the receive trap leaves
// the byte it got in kernal_byte_in.
constexpr WORD kernal_byte_out = 0x95;
constexpr WORD kernal_byte_in = 0xa4;

// The one conversation both buses share. Later calls derive their target from device and
// secondary, so an attention byte has to set these before data moves. There is a single name
// buffer for all channels.
struct serial_bus_t {
    // The extra byte leaves room for the terminating zero behind a name of full length.
    BYTE name[SERIAL_NAMELENGTH + 1];
    int name_length;
    BYTE device;     // the last LISTEN/TALK byte
    BYTE secondary;  // the last SECOND, CLOSE or OPEN byte
    void (*eof_callback)();
    void (*attention_callback)();
};

serial_device_t serial_devices[SERIAL_MAXDEVICES];
serial_bus_t bus;
const trap_t *serial_traps = nullptr;
bool traps_installed = false;
vdrive_t *(*vdrive_lookup)(unsigned int unit) = nullptr;
log_t serial_log = LOG_ERR;

// The low nibble gives the unit for both directions: 0x28 (LISTEN) and 0x48 (TALK) both yield 8.
// It cannot exceed 15, so it is a valid index into the table.
unsigned int bus_unit() { return bus.device & 0x0f; }
unsigned int bus_sa() { return bus.secondary & 0x0f; }
serial_device_t *bus_device() { return &serial_devices[bus_unit()]; }

vdrive_t *unit_state(unsigned int unit)
{
    return unit >= 8 && unit <= 11 && vdrive_lookup != nullptr ? vdrive_lookup(unit) : nullptr;
}
vdrive_t *bus_state() { return unit_state(bus_unit()); }

// UNLISTEN runs the command still pending: an OPEN, or anything on channel 15.
bool unlisten_runs_command()
{
    // After OPEN 0xf2 the first test holds, after 0x6f the second. After 0x62 neither does, and
    // UNLISTEN then has nothing to run. A secondary of 0 means that nothing is pending.
    return (bus.secondary & 0xf0) == 0xf0 || (bus.secondary & 0x0f) == 0x0f;
}

void clear_channels(serial_device_t *p)
{
    // Only the bookkeeping is cleared: no close function is called, and bytes read ahead become
    // void through their valid flags.
    for (int i = 0; i < 16; i++) {
        p->channel_state[i] = SERIAL_CHANNEL_CLOSED;
        p->next_valid[i] = 0;
        p->last_valid[i] = 0;
    }
}

void set_free(serial_device_t *p)
{
    // The bus code calls read, write, open and close without a null test, so a free number needs
    // real functions there. A null flush is fine because run_command tests it.
    p->in_use = 0;
    p->read = serial_device_not_present;
    p->write = serial_device_not_present;
    p->open = serial_device_not_present;
    p->close = serial_device_not_present;
    p->flush = nullptr;
}

void store_status(int status)
{
    // The bits are ORed in, so a status of 0 leaves earlier errors standing.
    mem_ram[kernal_status] = static_cast<BYTE>(mem_ram[kernal_status] | status);
}

void clear_carry_and_interrupt()
{
    maincpu_regs.p = static_cast<BYTE>(maincpu_regs.p & ~(P_CARRY | P_INTERRUPT));
}

// Opens channel sa without a name, then hands it the collected name bytes.
int open_nameless(serial_device_t *p, vdrive_t *state, unsigned int sa)
{
    // The returned status is that of open alone. The name goes through write byte by byte, and its
    // length is reset so that the next name starts empty.
    p->channel_state[sa] = SERIAL_CHANNEL_OPEN;
    const int st = p->open(state, nullptr, 0, sa);
    for (int i = 0; i < bus.name_length; i++) {
        p->write(state, bus.name[i], sa);
    }
    bus.name_length = 0;
    return st;
}

// The OPEN at the end of a file name.
int open_named(serial_device_t *p, vdrive_t *state, unsigned int sa)
{
    if (p->channel_state[sa] == SERIAL_CHANNEL_CLOSED) {
        return 0;
    }
    if (p->channel_state[sa] == SERIAL_CHANNEL_OPEN) {
        log_warning(serial_log, "Bogus close?");
        p->close(state, sa);
    }
    p->channel_state[sa] = SERIAL_CHANNEL_OPEN;
    // append_name stops at 255 bytes, so this index stays within the 256-byte buffer.
    bus.name[bus.name_length] = 0;
    const int st = p->open(state, reinterpret_cast<const char *>(bus.name), bus.name_length, sa);
    bus.name_length = 0;
    // Any non-zero status counts as failure. The channel ends up closed, so a later OPEN on it
    // does not run into the "Bogus close?" branch.
    if (st != 0) {
        p->channel_state[sa] = SERIAL_CHANNEL_CLOSED;
        p->close(state, sa);
        log_error(serial_log, "Cannot open file. Status $%02x.", static_cast<unsigned>(st));
    }
    return st;
}

// The current command byte on either bus; ieee selects the IEEE-488 rules.
int run_command(bool ieee)
{
    // The target comes from the bus state alone. With device 0x28 and secondary 0xe2, this closes
    // channel 2 of unit 8: kind is 0xe0 and sa is 2.
    serial_device_t *p = bus_device();
    vdrive_t *state = bus_state();
    const unsigned int sa = bus_sa();
    const int kind = bus.secondary & 0xf0;
    int st = 0;

    // A 0x60 command continues a channel, so bytes already read ahead must survive it. The other
    // kinds start or end a stream and drop them; only the IEEE-488 side has the second stage to
    // drop as well.
    if (kind != 0x60) {
        p->next_valid[sa] = 0;
        if (ieee) {
            p->last_valid[sa] = 0;
        }
    }
    switch (kind) {
    case 0x60: {
        // On the serial bus, 0x60 opens a channel only if an OPEN has begun a name there. On the
        // IEEE-488 bus a closed channel is opened by its first use.
        const int wanted = ieee ? SERIAL_CHANNEL_CLOSED : SERIAL_CHANNEL_NAMING;
        if (p->channel_state[sa] == wanted) {
            st = open_nameless(p, state, sa);
        }
        // After TALK, a peek finds out early whether the channel can deliver. The byte stays in
        // the look-ahead for the next receive. The masks drop the device byte and the EOF bit, so
        // 0x4840 becomes 0: a stream of a single byte is no failure.
        if (ieee && st == 0 && (bus.device & 0xf0) == 0x40) {
            BYTE data;
            st = parallel_receive_byte(&data, 1) & 0xff & ~SERIAL_EOF;
        }
        break;
    }
    case 0xe0:
        // sa was taken before secondary is zeroed, so close still gets the right channel. The
        // direct return skips the flush below.
        p->channel_state[sa] = SERIAL_CHANNEL_CLOSED;
        bus.secondary = 0;  // the UNLISTEN that follows must not close again
        return p->close(state, sa);
    case 0xf0:
        st = open_named(p, state, sa);
        break;
    default:
        log_error(serial_log, "Unknown command %02X.", static_cast<unsigned>(bus.secondary));
        return 0;
    }
    // Reached after 0x60 and 0xf0 commands. An UNLISTEN on channel 15 after 0x6f comes through
    // here too, which tells the device that the bytes sent to it are complete.
    if (p->flush != nullptr) {
        p->flush(state, sa);
    }
    return st;
}

int serial_command()
{
    const int st = run_command(false);
    maincpu_regs.p = static_cast<BYTE>(maincpu_regs.p & ~P_INTERRUPT);
    return st;
}

// Starts collecting the name of an OPEN on channel sa.
void begin_open()
{
    serial_device_t *p = bus_device();
    const unsigned int sa = bus_sa();
    // A channel still open is closed before it is reused. NAMING then makes the send routines
    // collect bytes in bus.name instead of passing them to the device.
    if (p->channel_state[sa] == SERIAL_CHANNEL_OPEN) {
        p->close(bus_state(), sa);
    }
    p->channel_state[sa] = SERIAL_CHANNEL_NAMING;
}

void append_name(BYTE data)
{
    // Bytes beyond 255 are dropped silently, which keeps the last place free for the terminator.
    if (bus.name_length < SERIAL_NAMELENGTH) {
        bus.name[bus.name_length++] = data;
    }
}

// Status 0x40 while device is 0x48 gives 0x4840. Callers that want the status alone must mask with
// 0xff.
int ieee_result(int st) { return (st & 0xff) | (bus.device << 8); }

// Units 8 and 9 served by a hardware-level drive answer on the bus themselves.
bool ieee_hardware_unit()
{
    const unsigned int unit = bus.device & 0x0f;
    // The unit test comes first because it keeps the index into drive[] at 0 or 1.
    return (unit == 8 || unit == 9) && drive[unit - 8].enable;
}

}  // namespace

int serial_device_not_present(vdrive_t *, BYTE *, unsigned int) { return SERIAL_DEVICE_NOT_PRESENT; }
int serial_device_not_present(vdrive_t *, BYTE, unsigned int) { return SERIAL_DEVICE_NOT_PRESENT; }
int serial_device_not_present(vdrive_t *, const char *, int, unsigned int)
{
    return SERIAL_DEVICE_NOT_PRESENT;
}
int serial_device_not_present(vdrive_t *, unsigned int) { return SERIAL_DEVICE_NOT_PRESENT; }

int serial_init(const trap_t *trap_list)
{
    if (serial_log == LOG_ERR) {
        serial_log = log_open("Serial");
    }
    // The old traps must go before serial_traps is replaced, since removal walks the table
    // currently kept.
    serial_remove_traps();
    serial_traps = trap_list;
    serial_install_traps();
    for (serial_device_t &p : serial_devices) {
        set_free(&p);
        clear_channels(&p);
    }
    // Comes after the loop, which would otherwise wipe whatever is attached here.
    printer_init_serial();
    return 0;
}

int serial_install_traps()
{
    // The flag makes repeated calls harmless: no trap is added twice. The table ends at the entry
    // whose name is null.
    if (!traps_installed && serial_traps != nullptr) {
        for (const trap_t *t = serial_traps; t->name != nullptr; t++) {
            traps_add(t);
        }
        traps_installed = true;
    }
    return 0;
}

int serial_remove_traps()
{
    if (traps_installed && serial_traps != nullptr) {
        for (const trap_t *t = serial_traps; t->name != nullptr; t++) {
            traps_remove(t);
        }
        traps_installed = false;
    }
    return 0;
}

int serial_attach_device(unsigned int unit, const char *name, serial_read_func_t read,
                         serial_write_func_t write, serial_open_func_t open,
                         serial_close_func_t close, serial_flush_func_t flush)
{
    if (unit >= SERIAL_MAXDEVICES) {
        return -1;
    }
    serial_device_t *p = &serial_devices[unit];
    p->read = read;
    p->write = write;
    p->open = open;
    p->close = close;
    p->flush = flush;
    p->in_use = 1;
    util_string_set(&p->name, name);
    // A newly attached device starts with all channels closed and no bytes read ahead. Channels
    // left open by a former device on this number are not closed through its functions.
    for (int i = 0; i < 16; i++) {
        p->channel_state[i] = SERIAL_CHANNEL_CLOSED;
        p->next_valid[i] = 0;
        p->last_valid[i] = 0;
    }
    return 0;
}

int serial_detach_device(unsigned int unit)
{
    if (unit >= SERIAL_MAXDEVICES) {
        log_error(serial_log, "Illegal device number %d.", static_cast<int>(unit));
        return -1;
    }
    serial_device_t *p = &serial_devices[unit];
    // Detaching an empty unit is logged but still returns 0; only a number out of range gives -1.
    if (!p->in_use) {
        log_error(serial_log, "Attempting to remove empty device #%d.", static_cast<int>(unit));
    } else {
        p->in_use = 0;
    }
    return 0;
}

serial_device_t *serial_get_device(unsigned int unit)
{
    return unit < SERIAL_MAXDEVICES ? &serial_devices[unit] : nullptr;
}

void serial_reset()
{
    for (unsigned int unit = 0; unit < SERIAL_MAXDEVICES; unit++) {
        serial_device_t *p = &serial_devices[unit];
        if (!p->in_use) {
            continue;
        }
        for (unsigned int sa = 0; sa < 16; sa++) {
            // A channel still collecting a name counts as well, so its device gets a close without
            // having seen an open.
            if (p->channel_state[sa] != SERIAL_CHANNEL_CLOSED) {
                p->channel_state[sa] = SERIAL_CHANNEL_CLOSED;
                p->close(unit_state(unit), sa);
            }
        }
    }
}

void serial_set_eof_callback(void (*func)()) { bus.eof_callback = func; }
void serial_set_attention_callback(void (*func)()) { bus.attention_callback = func; }
void serial_set_vdrive_lookup(vdrive_t *(*lookup)(unsigned int unit)) { vdrive_lookup = lookup; }

void serial_trap_attention()
{
    const BYTE b = mem_ram[kernal_byte_out];

    // UNLISTEN is tested apart because its high nibble, 0x30, has no case below. UNTALK (0x5f)
    // falls into the default case and runs nothing.
    if (b == 0x3f) {
        if (unlisten_runs_command()) {
            const unsigned int sa = bus_sa();
            store_status(serial_command());
            // A byte read ahead before the command is stale now; dropping it makes the next
            // receive ask the device again.
            bus_device()->next_valid[sa] = 0;
            // Done with: a later bare UNLISTEN must not run it again.
            bus.secondary = 0;
        }
    } else {
        switch (b & 0xf0) {
        case 0x20:
        case 0x40:
            bus.device = b;
            break;
        case 0x60:
        // DATA and CLOSE act at once, whereas OPEN only starts the name and runs at UNLISTEN.
        case 0xe0:
            bus.secondary = b;
            store_status(serial_command());
            break;
        case 0xf0:
            bus.secondary = b;
            begin_open();
            break;
        default:
            break;
        }
    }
    // Checked after each attention byte, so a LISTEN or TALK to an unused number reports $80 at
    // once.
    if (!bus_device()->in_use) {
        store_status(SERIAL_DEVICE_NOT_PRESENT);
    }
    clear_carry_and_interrupt();
    if (bus.attention_callback != nullptr) {
        bus.attention_callback();
    }
}

void serial_trap_send()
{
    const BYTE data = mem_ram[kernal_byte_out];
    serial_device_t *p = bus_device();
    const unsigned int sa = bus_sa();

    if (!p->in_use) {
        store_status(SERIAL_SEND_NOT_PRESENT);
    } else if (p->channel_state[sa] == SERIAL_CHANNEL_NAMING) {
        append_name(data);
    } else {
        store_status(p->write(bus_state(), data, sa));
    }
    clear_carry_and_interrupt();
}

void serial_trap_receive()
{
    serial_device_t *p = bus_device();
    vdrive_t *state = bus_state();
    const unsigned int sa = bus_sa();

    int st = 0;
    // The status tells the computer that a byte is the last one, so one byte is read ahead. If
    // reads give A and B with 0 and then 0x40, the first call delivers A and holds B; the second
    // delivers B together with 0x40.
    if (!p->next_valid[sa]) {
        st = p->read(state, &p->next_byte[sa], sa);
    }
    // Copied before the second read, which overwrites next_byte.
    const BYTE data = p->next_byte[sa];
    p->next_valid[sa] = 0;
    if (st == 0) {
        st = p->read(state, &p->next_byte[sa], sa);
        if (st == 0) {
            p->next_valid[sa] = 1;
        }
    }
    store_status(st);

    mem_ram[kernal_byte_in] = data;
    maincpu_regs.a = data;
    maincpu_regs.n_source = data;
    maincpu_regs.z_source = data;
    clear_carry_and_interrupt();
    if ((st & SERIAL_EOF) && bus.eof_callback != nullptr) {
        bus.eof_callback();
    }
}

void serial_trap_ready()
{
    maincpu_regs.a = 1;
    maincpu_regs.n_source = 1;
    maincpu_regs.z_source = 1;
    maincpu_regs.p = static_cast<BYTE>(maincpu_regs.p & ~P_INTERRUPT);
}

int ParallelAttention(int b)
{
    // The device is set before the hardware test, so that the test judges the unit being addressed
    // now and not the one before.
    if ((b & 0xf0) == 0x20 || (b & 0xf0) == 0x40) {
        bus.device = static_cast<BYTE>(b);
    }
    if (ieee_hardware_unit()) {
        if (b == 0x3f || b == 0x5f) {
            bus.device = 0;
            bus.secondary = 0;
        }
        return ieee_result(SERIAL_SEND_NOT_PRESENT);
    }
    int st = 0;
    if (b == 0x3f) {
        if (unlisten_runs_command()) {
            st = run_command(true);
        }
    } else {
        switch (b & 0xf0) {
        case 0x20:
        case 0x40:
            bus.device = static_cast<BYTE>(b);
            break;
        case 0x60:
        case 0xe0:
            bus.secondary = static_cast<BYTE>(b);
            st = run_command(true);
            break;
        case 0xf0:
            bus.secondary = static_cast<BYTE>(b);
            begin_open();
            break;
        default:
            break;
        }
    }
    // Must precede the clearing below, after which bus_device() would mean unit 0.
    if (!bus_device()->in_use) {
        st |= SERIAL_DEVICE_NOT_PRESENT;
    }
    // Ends the conversation, so a second UNLISTEN finds no command to run. The high byte of the
    // result is 0 in this case.
    if (b == 0x3f || b == 0x5f) {
        bus.device = 0;
        bus.secondary = 0;
    }
    if (bus.attention_callback != nullptr) {
        bus.attention_callback();
    }
    return ieee_result(st);
}

int parallel_command()
{
    if (ieee_hardware_unit()) {
        return ieee_result(SERIAL_SEND_NOT_PRESENT);
    }
    return ieee_result(run_command(true));
}

int parallel_send_byte(BYTE data)
{
    if (ieee_hardware_unit()) {
        return ieee_result(SERIAL_SEND_NOT_PRESENT);
    }
    serial_device_t *p = bus_device();
    const unsigned int sa = bus_sa();
    int st = 0;
    if (!p->in_use) {
        st = SERIAL_SEND_NOT_PRESENT;
    } else if (p->channel_state[sa] == SERIAL_CHANNEL_NAMING) {
        append_name(data);
    } else {
        st = p->write(bus_state(), data, sa);
    }
    return ieee_result(st);
}

int parallel_receive_byte(BYTE *data, int peek)
{
    if (ieee_hardware_unit()) {
        return ieee_result(SERIAL_SEND_NOT_PRESENT);
    }
    serial_device_t *p = bus_device();
    vdrive_t *state = bus_state();
    const unsigned int sa = bus_sa();

    // The byte to deliver sits in last_*, the one behind it in next_*. An empty last stage is
    // refilled from next, or from the device if next is empty too.
    if (!p->last_valid[sa]) {
        p->last_byte[sa] = p->next_byte[sa];
        p->last_valid[sa] = p->next_valid[sa];
        p->last_status[sa] = p->next_status[sa];
        p->next_valid[sa] = 0;
        if (!p->last_valid[sa]) {
            p->last_status[sa] = p->read(state, &p->last_byte[sa], sa);
            p->last_valid[sa] = 1;
        }
    }
    // Reads ahead only behind a byte that came with status 0; after an end or an error the device
    // is not asked again.
    if (!p->next_valid[sa] && p->last_status[sa] == 0) {
        p->next_status[sa] = p->read(state, &p->next_byte[sa], sa);
        p->next_valid[sa] = 1;
    }
    *data = p->last_byte[sa];
    if (!peek) {
        p->last_valid[sa] = 0;
    }
    int st;
    // The status of the following read belongs to the byte delivered now: with A/0 and then 0x40,
    // A goes out with 0x40. Without look-ahead a peek reports the byte's own status, while a
    // consuming call has just cleared last_valid and reports a time-out.
    if (p->next_valid[sa]) {
        st = p->next_status[sa];
    } else if (p->last_valid[sa]) {
        st = p->last_status[sa];
    } else {
        st = SERIAL_ERROR;
    }
    // A read that ended the stream holds no byte to deliver, so it must not move into the last
    // stage on the next call.
    if (!peek && p->next_valid[sa] && p->next_status[sa] != 0) {
        p->next_valid[sa] = 0;
    }
    if ((st & SERIAL_EOF) && bus.eof_callback != nullptr) {
        bus.eof_callback();
    }
    return ieee_result(st);
}

void serial_reset_for_tests()
{
    for (serial_device_t &p : serial_devices) {
        std::free(p.name);
        p = serial_device_t{};
        set_free(&p);
    }
    bus = serial_bus_t{};
    serial_traps = nullptr;
    traps_installed = false;
    vdrive_lookup = nullptr;
    if (serial_log != LOG_ERR) {
        log_close(serial_log);
    }
    serial_log = LOG_ERR;
}
