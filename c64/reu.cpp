// The RAM expansion unit.
#include "c64/reu.h"
#include "c64/reu_internal.h"

#include <cstdlib>
#include <cstring>

#include "c64/c64mem.h"
#include "c64/c64rom.h"
#include "c64/maincpu.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/snapshot.h"
#include "core/util.h"

// Emulates a RAM expansion unit that copies, swaps or compares blocks between C64 memory and its
// own RAM. reu_init hooks the unit into the memory map; a command written through reu_store
// reaches reu_transfer, which runs it at once or leaves it pending for a later call. reu_run does
// the work from the register file and leaves the outcome in the status register, raising an
// interrupt if the mask allows it. Registers and RAM are set up on first use, and disabling the
// unit keeps both.
int reu_size = REU_MAX_SIZE;
BYTE *reu_ram = nullptr;
int reu_enabled = 0;

namespace {

constexpr char snap_module_name[] = "REU1764";
constexpr BYTE snap_major = 0;
constexpr BYTE snap_minor = 0;

// Status bits.
constexpr BYTE status_irq = 0x80;
constexpr BYTE status_end_of_block = 0x40;
constexpr BYTE status_verify_error = 0x20;
constexpr BYTE status_size = 0x10;
// Command bits.
constexpr BYTE command_execute = 0x80;
constexpr BYTE command_autoload = 0x20;
constexpr BYTE command_immediate = 0x10;
// Interrupt mask and address control bits.
constexpr BYTE mask_enable = 0x80;
constexpr BYTE mask_end_of_block = 0x40;
constexpr BYTE mask_verify_error = 0x20;
constexpr BYTE control_fix_c64 = 0x80;
constexpr BYTE control_fix_exp = 0x40;

// LOG_ERR marks the log as not yet opened. "pending" is a command waiting for its start.
struct reu_state_t {
    BYTE regs[REU_REGISTERS] = {};
    int pending = 0;
    bool busy = false;  // a transfer is running
    log_t log = LOG_ERR;
};

reu_state_t reu;

void reu_activate(int kb)
{
    // 0 keeps the present size, which is how reu_activate_once uses it.
    if (kb > 0) {
        reu_size = kb * 1024;
    }
    std::memset(reu.regs, 0, sizeof reu.regs);
    // The size bit is set from 256 KB (262144 bytes) upwards.
    reu.regs[REU_STATUS] = reu_size > 262143 ? status_end_of_block | status_size
                                             : status_end_of_block;
    reu.regs[REU_COMMAND] = 0x4a;
    reu.pending = 0;
    // The RAM is allocated once; a later activation resets the registers but leaves its contents.
    if (reu_ram == nullptr) {
        // Always the largest size, so that no snapshot needs more.
        reu_ram = static_cast<BYTE *>(xcalloc(REU_MAX_SIZE, 1));
        log_message(reu.log, "%dKB unit installed.", reu_size / 1024);
    }
}

void reu_activate_once()
{
    if (reu_ram == nullptr) {
        reu_activate(0);
    }
}

// Sets the status bit and the interrupt line together; reading the status register clears both.
void reu_raise_irq()
{
    reu.regs[REU_STATUS] |= status_irq;
    interrupt_set_irq(&maincpu_int_status, REU_INT_SOURCE, 1, maincpu_clk);
}

bool reu_mask_has(BYTE bit)
{
    // Both the general enable bit and the bit for this cause must be set: a mask of $40 alone
    // gives no end-of-block interrupt, $C0 does.
    return (reu.regs[REU_IRQ_MASK] & (mask_enable | bit)) == (mask_enable | bit);
}

void reu_run()
{
    BYTE *const r = reu.regs;
    uint32_t h = r[REU_C64_ADDR_LO] | (r[REU_C64_ADDR_HI] << 8);
    // Three bank bits above a 16-bit address make 19 bits, enough for 512 KB.
    uint32_t e = r[REU_EXP_ADDR_LO] | (r[REU_EXP_ADDR_HI] << 8) | ((r[REU_EXP_BANK] & 7) << 16);
    uint32_t n = r[REU_LENGTH_LO] | (r[REU_LENGTH_HI] << 8);
    // A length of 0 stands for the full 65536 bytes.
    if (n == 0) {
        n = 0x10000;
    }
    const uint32_t h_step = (r[REU_ADDR_CONTROL] & control_fix_c64) ? 0 : 1;
    const uint32_t e_step = (r[REU_ADDR_CONTROL] & control_fix_exp) ? 0 : 1;
    const uint32_t size = static_cast<uint32_t>(reu_size);

    // C64 addresses go through the memory map, so a transfer may hit the unit's own registers;
    // this flag makes reu_store and reu_transfer ignore that.
    reu.busy = true;
    switch (r[REU_COMMAND] & 3) {
    case 0:
        for (uint32_t i = 0; i < n; i++, h += h_step, e += e_step) {
            // Each side wraps separately: the C64 address at 64 KB through the cast, the expansion
            // address at the unit's size.
            reu_ram[e % size] = mem_read(static_cast<WORD>(h));
        }
        r[REU_STATUS] |= status_end_of_block;
        break;
    case 1:
        for (uint32_t i = 0; i < n; i++, h += h_step, e += e_step) {
            mem_store(static_cast<WORD>(h), reu_ram[e % size]);
        }
        r[REU_STATUS] |= status_end_of_block;
        break;
    case 2:
        for (uint32_t i = 0; i < n; i++, h += h_step, e += e_step) {
            // Saved first, because the next line overwrites it.
            const BYTE old = reu_ram[e % size];
            reu_ram[e % size] = mem_read(static_cast<WORD>(h));
            mem_store(static_cast<WORD>(h), old);
        }
        r[REU_STATUS] |= status_end_of_block;
        break;
    default: {
        // Cleared before comparing, since the verify bit decides below whether the end was
        // reached; an old error would look like a new mismatch.
        r[REU_STATUS] &= static_cast<BYTE>(~(status_verify_error | status_end_of_block));
        uint32_t left = 1;  // the length registers when every byte matches
        for (uint32_t i = 0; i < n; i++) {
            const bool same = mem_read(static_cast<WORD>(h)) == reu_ram[e % size];
            // Stepped before the result is examined, so after a mismatch the addresses point past
            // the differing byte.
            h += h_step;
            e += e_step;
            if (!same) {
                r[REU_STATUS] |= status_verify_error;
                if (reu_mask_has(mask_verify_error)) {
                    reu_raise_irq();
                }
                // A mismatch at index 3 of a 16-byte block leaves 16 - 4 = 12.
                left = n - (i + 1);
                break;
            }
        }
        if (!(r[REU_STATUS] & status_verify_error)) {
            r[REU_STATUS] |= status_end_of_block;
        }
        r[REU_LENGTH_LO] = static_cast<BYTE>(left);
        r[REU_LENGTH_HI] = static_cast<BYTE>(left >> 8);
        break;
    }
    }
    reu.busy = false;

    // With autoload the address registers keep their starting values, so the same transfer can be
    // repeated. Otherwise they continue where it ended, and a fixed address needs no update.
    if (!(r[REU_COMMAND] & command_autoload)) {
        if (h_step) {
            r[REU_C64_ADDR_LO] = static_cast<BYTE>(h);
            r[REU_C64_ADDR_HI] = static_cast<BYTE>(h >> 8);
        }
        if (e_step) {
            r[REU_EXP_ADDR_LO] = static_cast<BYTE>(e);
            r[REU_EXP_ADDR_HI] = static_cast<BYTE>(e >> 8);
            // Going past $7FFFF gives 8 here; just the low three bits are used by the next
            // transfer.
            r[REU_EXP_BANK] = static_cast<BYTE>(e >> 16);
        }
    }
    r[REU_COMMAND] &= static_cast<BYTE>(~command_execute);
    // A verify stopped by a mismatch does not reach the end of the block.
    if ((r[REU_STATUS] & status_end_of_block) && reu_mask_has(mask_end_of_block)) {
        reu_raise_irq();
    }
}

}  // namespace

void reu_init()
{
    // A second call keeps the log that is already open.
    if (reu.log == LOG_ERR) {
        reu.log = log_open("REU");
    }
    mem_reu_hooks.read = reu_read;
    mem_reu_hooks.store = reu_store;
    mem_reu_hooks.transfer = reu_transfer;
    mem_reu_hooks.enable = reu_enable;
    mem_reu_hooks.disable = reu_disable;
    mem_reu_hooks.snapshot_write = reu_snapshot_write_module;
    mem_reu_hooks.snapshot_read = reu_snapshot_read_module;
    // The setting may have been switched on before the hooks existed, so the enabling is made up
    // for here.
    if (mem_reu_enabled) {
        reu_enable();
    }
}

void reu_enable()
{
    reu_enabled = 1;
    reu_activate_once();
}

void reu_disable() { reu_enabled = 0; }

BYTE reu_read(WORD reg)
{
    reu_activate_once();
    BYTE *const r = reu.regs;
    switch (reg & 0x0f) {
    case REU_STATUS: {
        const BYTE value = r[REU_STATUS];
        // Reading acknowledges: the three top bits (interrupt, end of block, verify error) are
        // cleared after the value was taken, while the size bit stays.
        r[REU_STATUS] &= 0x1f;
        interrupt_set_irq(&maincpu_int_status, REU_INT_SOURCE, 0, maincpu_clk);
        return value;
    }
    case REU_EXP_BANK:
        // Bits that a register lacks read as 1: a stored bank of 2 reads as $FA. The same holds
        // for the next two cases.
        return r[REU_EXP_BANK] | 0xf8;
    case REU_IRQ_MASK:
        return r[REU_IRQ_MASK] | 0x1f;
    case REU_ADDR_CONTROL:
        return r[REU_ADDR_CONTROL] | 0x3f;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        return 0xff;
    default:
        return r[reg & 0x0f];
    }
}

void reu_store(WORD reg, BYTE value)
{
    reu_activate_once();
    if (reu.busy) {
        return;  // the unit's own DMA does not reach its registers
    }
    // Stored as written; the missing bits are forced to 1 on reading.
    reu.regs[reg & 0x0f] = value;
    if ((reg & 0x0f) == REU_COMMAND && (value & command_execute)) {
        reu_transfer(value & command_immediate);
    }
}

// A positive start runs the command now, 0 leaves it pending, and a negative one runs it only if
// one is pending. A disabled unit ignores all three.
void reu_transfer(int start)
{
    if (!reu_enabled || reu.busy) {
        return;
    }
    if (start == 0) {
        reu.pending = 1;
        return;
    }
    if (start < 0 && !reu.pending) {
        return;
    }
    reu.pending = 0;
    reu_activate_once();
    reu_run();
}

int reu_snapshot_write_module(snapshot_t *snapshot)
{
    reu_activate_once();
    snapshot_module_t *m = snapshot_module_create(snapshot, snap_module_name, snap_major, snap_minor);
    if (m == nullptr) {
        return -1;
    }
    const bool ok =
        snapshot_module_write_dword(m, static_cast<DWORD>(reu_size / 1024)) >= 0 &&
        snapshot_module_write_byte_array(m, reu.regs, sizeof reu.regs) >= 0 &&
        snapshot_module_write_byte_array(m, reu_ram, static_cast<size_t>(reu_size)) >= 0;
    // The close comes first in the test, so that the module is closed even when a write has
    // failed.
    if (snapshot_module_close(m) < 0 || !ok) {
        return -1;
    }
    return 0;
}

int reu_snapshot_read_module(snapshot_t *snapshot)
{
    BYTE major = 0, minor = 0;
    snapshot_module_t *m = snapshot_module_open(snapshot, snap_module_name, &major, &minor);
    if (m == nullptr) {
        // 1 tells a snapshot without this module from a damaged one, which gives -1.
        return 1;
    }
    if (major != snap_major) {
        log_error(reu.log, "Major version %d not valid; should be %d.", major, snap_major);
        snapshot_module_close(m);
        return -1;
    }
    DWORD kb = 0;
    // Read into a local copy, because reu_activate resets the live registers before they are
    // restored.
    BYTE regs[REU_REGISTERS];
    if (snapshot_module_read_dword(m, &kb) < 0) {
        snapshot_module_close(m);
        return -1;
    }
    // The upper bound is the size of the allocated RAM, which the read below must not exceed.
    if (kb == 0 || kb > REU_MAX_SIZE / 1024) {
        log_error(reu.log, "Size %ld in snapshot not supported.", static_cast<long>(kb));
        snapshot_module_close(m);
        return -1;
    }
    if (snapshot_module_read_byte_array(m, regs, sizeof regs) < 0) {
        snapshot_module_close(m);
        return -1;
    }
    reu_activate(static_cast<int>(kb));
    std::memcpy(reu.regs, regs, sizeof regs);
    const bool ok = snapshot_module_read_byte_array(m, reu_ram, static_cast<size_t>(reu_size)) >= 0;
    snapshot_module_close(m);
    if (!ok) {
        return -1;
    }
    // The memory layer switches "REU" on for a module read; the unit follows.
    reu_enabled = 1;
    // The interrupt line is not stored in this module; it is derived from bit 7 of the restored
    // status.
    interrupt_set_irq_noclk(&maincpu_int_status, REU_INT_SOURCE,
                            (reu.regs[REU_STATUS] & status_irq) ? 1 : 0);
    return 0;
}

// Shows the raw register, without the side effects of reu_read.
BYTE reu_peek_register(int reg) { return reu.regs[reg & 0x0f]; }

void reu_reset_for_tests()
{
    if (reu.log != LOG_ERR) {
        log_close(reu.log);
    }
    std::free(reu_ram);
    reu_ram = nullptr;
    reu_size = REU_MAX_SIZE;
    reu_enabled = 0;
    // This also sets the log back to LOG_ERR, so the next reu_init opens a new one.
    reu = reu_state_t{};
}
