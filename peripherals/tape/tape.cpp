// The tape layer and the kernal's tape traps.
#include "peripherals/tape/tape.h"

#include "peripherals/tape/datasette.h"
#include "peripherals/tape/tap.h"
#include "peripherals/tape/tape_internal.h"

#include <cstdlib>

#include "c64/c64mem.h"
#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/log.h"
#include "core/util.h"
#include "frontend/statusbar.h"
#include "peripherals/serial/traps.h"
#include "peripherals/tape/t64.h"

// Holds the attached tape image and answers the kernal's tape calls from it. Attaching tries the
// file as a T64 first and then as a TAP through this table. For a T64, the header trap selects the
// next file and writes its header into the cassette buffer, and the receive trap then copies that
// file's data into RAM. A TAP is passed to the deck instead, and the traps are taken out until it
// is detached. All of this shares one state object, in which at most one of the two image pointers
// is set.
tape_tap_ops_t tape_tap_ops = {tap_open, tap_close, datasette_set_tape_image};

namespace {

constexpr int header_size = 21;  // type, start, end, 16 name bytes
constexpr BYTE header_program = 1;
constexpr BYTE header_end_of_tape = 5;
constexpr BYTE status_eof = 0x40;
constexpr BYTE status_short_block = 0x10;
constexpr BYTE kernal_load_request = 0x0e;
constexpr BYTE stop_code = 3;

struct tape_state_t {
    log_t log = LOG_ERR;
    tape_init_t addr{};
    const trap_t *traps = nullptr;
    bool traps_added = false;
    t64_t *t64 = nullptr;
    tap_t *tap = nullptr;
    char *name = nullptr;  // of the attached image
};

tape_state_t tape;

// The traps_added flag lets this and remove_traps be called in any state: a second call in a row
// does nothing, so no trap is entered twice.
void add_traps()
{
    if (!tape.traps_added && tape.traps != nullptr) {
        for (const trap_t *t = tape.traps; t->name != nullptr; t++) {
            traps_add(t);
        }
        tape.traps_added = true;
    }
}

void remove_traps()
{
    if (tape.traps_added && tape.traps != nullptr) {
        for (const trap_t *t = tape.traps; t->name != nullptr; t++) {
            traps_remove(t);
        }
        tape.traps_added = false;
    }
}

// The cast wraps the second address, so a word at $FFFF takes its high byte from $0000.
WORD ram_word(WORD addr)
{
    return static_cast<WORD>(mem_ram[addr] | (mem_ram[static_cast<WORD>(addr + 1)] << 8));
}

// Bytes that would lie past $FFFF are dropped.
void ram_store(unsigned int addr, BYTE value)
{
    if (addr <= 0xffff) {
        mem_ram[addr] = value;
    }
}

// A saved-vector address of 0 means there is nothing to restore.
void restore_irq()
{
    if (tape.addr.irqtmp != 0) {
        mem_ram[tape.addr.irqtmp] = static_cast<BYTE>(tape.addr.irqval & 0xff);
        mem_ram[static_cast<WORD>(tape.addr.irqtmp + 1)] = static_cast<BYTE>((tape.addr.irqval >> 8) & 0xff);
    }
}

}  // namespace

int tape_init(const tape_init_t *init, const trap_t *trap_list)
{
    if (tape.log == LOG_ERR) {
        tape.log = log_open("Tape");
    }
    // The old traps must go before the table pointer is replaced, since remove_traps walks the
    // table it finds in the state.
    remove_traps();
    tape.addr = *init;
    tape.traps = trap_list;
    add_traps();
    return 0;
}

void tape_deinit()
{
    if (tape.t64 != nullptr) {
        tape_image_detach();
    }
    remove_traps();
    tape.traps = nullptr;
}

int tape_image_attach(const char *name)
{
    if (name == nullptr || *name == '\0') {
        return -1;
    }
    // The new image is opened before the old one is detached, so a failure leaves the old tape in
    // place.
    if (t64_t *t64 = t64_open(name)) {
        tape_image_detach();
        tape.t64 = t64;
        util_string_set(&tape.name, name);
        log_message(tape.log, "T64 image '%s' attached.", name);
        machine_set_tape_sense(1);
        ui_display_tape_current_image(name);
        return 0;
    }
    tap_t *tap = tape_tap_ops.open != nullptr ? tape_tap_ops.open(name) : nullptr;
    if (tap == nullptr) {
        return -1;
    }
    tape_image_detach();
    tape.tap = tap;
    util_string_set(&tape.name, name);
    if (tape_tap_ops.set_tape_image != nullptr) {
        tape_tap_ops.set_tape_image(tap);
    }
    log_message(tape.log, "TAP image '%s' attached.", name);
    // Must follow the detach above: detaching a previous TAP puts the traps back in.
    remove_traps();
    ui_display_tape_current_image(name);
    return 0;
}

int tape_image_detach()
{
    int result = 0;
    if (tape.t64 != nullptr) {
        log_message(tape.log, "Detaching T64 image `%s'.", tape.name);
        result = t64_close(tape.t64);
        tape.t64 = nullptr;
        machine_set_tape_sense(0);
    } else if (tape.tap != nullptr) {
        log_message(tape.log, "Detaching TAP image `%s'.", tape.name);
        // The deck lets go of the image before it is closed.
        if (tape_tap_ops.set_tape_image != nullptr) {
            tape_tap_ops.set_tape_image(nullptr);
        }
        result = tape_tap_ops.close != nullptr ? tape_tap_ops.close(tape.tap) : 0;
        tape.tap = nullptr;
        // Undoes the removal made when the TAP was attached, so the kernal traps work again for a
        // T64.
        add_traps();
    } else {
        return 0;
    }
    std::free(tape.name);
    tape.name = nullptr;
    ui_display_tape_current_image("");
    return result;
}

const char *tape_get_file_name() { return tape.name; }

// Builds the 21-byte header the kernal expects in its cassette buffer. A file starting at $0801
// gives the bytes 1, $01, $08, then the end address and the 16 name bytes.
void tape_find_header_trap()
{
    const unsigned int buffer = ram_word(tape.addr.buffer_pointer_addr);
    const t64_file_record_t *rec = nullptr;
    // Wrapping is allowed, so a search after the last file begins again with the first. The seek
    // also sets the read position to 0, which tape_receive_trap relies on.
    if (tape.t64 != nullptr && t64_seek_to_next_file(tape.t64, 1) >= 0) {
        rec = t64_get_current_file_record(tape.t64);
    }
    if (rec != nullptr) {
        BYTE header[header_size];
        header[0] = header_program;
        header[1] = static_cast<BYTE>(rec->start_addr & 0xff);
        header[2] = static_cast<BYTE>(rec->start_addr >> 8);
        header[3] = static_cast<BYTE>(rec->end_addr & 0xff);
        header[4] = static_cast<BYTE>(rec->end_addr >> 8);
        for (int i = 0; i < T64_REC_CBMNAME_LEN; i++) {
            header[5 + i] = rec->cbm_name[i];
        }
        for (int i = 0; i < header_size; i++) {
            ram_store(buffer + static_cast<unsigned int>(i), header[i]);
        }
    } else {
        // Without a T64 or a used record only the type byte is written; the rest of the buffer
        // keeps its old content.
        ram_store(buffer, header_end_of_tape);
    }

    mem_ram[tape.addr.st_addr] = 0;
    mem_ram[tape.addr.verify_flag_addr] = 0;
    restore_irq();

    // Carry tells the caller that the stop key was pressed. It is cleared first and set only if
    // code 3 is among the pending keys.
    maincpu_regs.p = static_cast<BYTE>(maincpu_regs.p & ~P_CARRY);
    const int pending = mem_ram[tape.addr.kbd_buf_pending_addr];
    for (int i = 0; i < pending; i++) {
        if (mem_ram[static_cast<WORD>(tape.addr.kbd_buf_addr + i)] == stop_code) {
            maincpu_regs.p = static_cast<BYTE>(maincpu_regs.p | P_CARRY);
            break;
        }
    }
    maincpu_regs.z_source = 0;
}

// Loads the bytes between the kernal's start and end addresses from the file chosen by
// tape_find_header_trap.
void tape_receive_trap()
{
    const WORD start = ram_word(tape.addr.stal_addr);
    const WORD end = ram_word(tape.addr.eal_addr);
    BYTE st = status_eof;
    if (maincpu_regs.x == kernal_load_request) {
        const int wanted = static_cast<WORD>(end - start);
        // An end below the start would run past the top of RAM.
        const int room = 0x10000 - start;
        // With start $C000 and end $1000, wanted is $5000 but room only $4000. The read is cut to
        // $4000 so it stays inside mem_ram, and the shortfall is then reported as a short block.
        const int len = wanted < room ? wanted : room;
        int got = len > 0 ? t64_read(tape.t64, mem_ram + start, len) : 0;
        // t64_read gives -1 without a tape or at the end of the file. Counting that as 0 bytes
        // turns it into a short block too, unless nothing was wanted.
        if (got < 0) {
            got = 0;
        }
        if (got < wanted) {
            log_warning(tape.log, "Unexpected end of tape: file may be truncated.");
            st = status_short_block;
        }
    } else {
        log_error(tape.log, "Kernal command %x not supported.", maincpu_regs.x);
    }
    restore_irq();
    // The bits are added to the status, which tape_find_header_trap set to 0.
    mem_ram[tape.addr.st_addr] = static_cast<BYTE>(mem_ram[tape.addr.st_addr] | st);
    maincpu_regs.p = static_cast<BYTE>(maincpu_regs.p & ~(P_CARRY | P_INTERRUPT));
}

void tape_reset_for_tests()
{
    if (tape.t64 != nullptr) {
        t64_close(tape.t64);
    }
    if (tape.tap != nullptr && tape_tap_ops.close != nullptr) {
        tape_tap_ops.close(tape.tap);
    }
    std::free(tape.name);
    if (tape.log != LOG_ERR) {
        log_close(tape.log);
    }
    // A fresh state drops the closed image pointers and the freed name, so nothing can use them
    // again.
    tape = tape_state_t{};
    tape_tap_ops = {tap_open, tap_close, datasette_set_tape_image};
}
