// The WD1770: registers with the timing the DOS polls for, and the 1581's job
// queue served directly on the D81 image (no data goes through the chip).
#include "drive/wd1770.h"
#include "drive/wd1770_internal.h"

#include <cstdint>
#include <cstring>

#include "core/clkguard.h"
#include "core/log.h"
#include "drive/drive.h"
#include "drive/drivecpu.h"
#include "peripherals/disk/diskimage.h"

// Answers drive-side register reads and writes with timed status bits, and serves the 1581's job
// queue by moving whole sectors between drive memory and the attached image. Register access
// arrives through wd1770_mem_store and wd1770_mem_read. Writes leave clock stamps in the unit's
// wd1770_t, and later status reads compare them with the drive clock. Jobs take a separate path
// through wd1770_job_trap, which needs an attached image to succeed. In every stamp 0 means not
// running, so code that moves or clears stamps must keep that meaning.
wd1770_t wd1770[2];

namespace {

constexpr BYTE STATUS_BUSY = 0x01;
constexpr BYTE STATUS_DRQ_INDEX = 0x02;
constexpr BYTE STATUS_SPUN_UP = 0x20;
constexpr BYTE STATUS_MOTOR = 0x80;

// The limits are in drive clock cycles and are compared with the time since a stamp.
constexpr clk_t BUSY_CYCLES = 99;
constexpr clk_t SPINUP_CYCLES = 50;
constexpr clk_t INDEX_CYCLES = 5000;
constexpr clk_t LED_CYCLES = 1000000;

constexpr int JOB_SLOTS = 9;
constexpr WORD JOB_CODES = 0x0002;
constexpr WORD JOB_HEADERS = 0x000b;
constexpr WORD JOB_BUFFERS = 0x0300;
constexpr BYTE JOB_READ = 0x80;
constexpr BYTE JOB_WRITE = 0x90;
constexpr BYTE JOB_JUMP = 0xd0;
constexpr BYTE JOB_EXECUTE = 0xe0;
constexpr BYTE JOB_OK = 0;
constexpr BYTE JOB_ERROR = 2;

// LOG_ERR marks the log as not opened yet; both units share the one log.
log_t wd1770_log = LOG_ERR;

// Job codes not served, already logged once since the unit's reset.
bool unserved_logged[2][128];

clk_t now(unsigned int dnr) { return drive_clk[dnr]; }

// Bit 3 of the command switches the motor on here, and a clear bit switches it off. The spin-up
// stamp is set only when the motor was off, so further commands to a running motor do not restart
// the wait.
void motor_rule(wd1770_t &w, BYTE command, clk_t clk)
{
    if (command & 0x08) {
        if (!(w.reg[0] & STATUS_MOTOR)) {
            w.spinup_clk = clk;
        }
        w.reg[0] |= STATUS_MOTOR;
    } else {
        w.spinup_clk = 0;
        w.reg[0] &= static_cast<BYTE>(~(STATUS_MOTOR | STATUS_SPUN_UP));
    }
}

// Bit 4 decides whether a step also changes the track register: 0x40 moves only the head, 0x50
// moves the head and copies its new track to reg[1].
void update_track_register(wd1770_t &w, BYTE command)
{
    if (command & 0x10) {
        w.reg[1] = static_cast<BYTE>(w.current_track);
    }
}

// The high nibble selects the command, and the low bits are left to the helpers. The command byte
// itself is never kept, because reg[0] holds the status.
void command(wd1770_t &w, BYTE value, clk_t clk)
{
    switch (value >> 4) {
    case 0x0:  // restore
        w.current_track = 0;
        w.reg[1] = 0;
        motor_rule(w, value, clk);
        break;
    case 0x1:  // seek
        // Starts the wait after which read_status reports one index pulse.
        w.index_clk = clk;
        break;
    case 0x4:
    case 0x5:  // step in
        // Stops the head at 79: a step from 78 still moves, a step from 79 does not.
        if (w.current_track <= 78) {
            w.current_track++;
        }
        update_track_register(w, value);
        motor_rule(w, value, clk);
        break;
    case 0x6:
    case 0x7:  // step out
        if (w.current_track > 0) {
            w.current_track--;
        }
        update_track_register(w, value);
        motor_rule(w, value, clk);
        break;
    case 0xc: {  // read address: track 0, side 0, sector 1, 512 bytes, CRC
        // The bytes are stored in reverse because data reads count buffer_index down. Six reads
        // from index 5 return 00 00 01 02 ff ff and leave the index at -1, which means empty.
        static constexpr BYTE id_field[6] = {0xff, 0xff, 0x02, 0x01, 0x00, 0x00};
        std::memcpy(w.buffer, id_field, sizeof id_field);
        w.buffer_index = 5;
        break;
    }
    case 0xd:  // force interrupt
        w.reg[0] = 0;
        break;
    default:  // step, read/write sector, read/write track: no transfer
        break;
    }
}

// Rebuilds the busy and DRQ/index bits on every read, while the motor and spun-up bits carry over
// in reg[0]. Reading has side effects: expired stamps are cleared and the result is stored back.
BYTE read_status(wd1770_t &w, clk_t clk)
{
    BYTE status = static_cast<BYTE>(w.reg[0] & ~(STATUS_BUSY | STATUS_DRQ_INDEX));
    if (w.buffer_index >= 0) {
        status |= STATUS_BUSY | STATUS_DRQ_INDEX;
    }
    if (w.clk != 0) {
        // After a register write at cycle 1000 the chip reads busy up to cycle 1099; a read at
        // 1100 clears the stamp. Bytes still waiting in the buffer keep it busy regardless.
        if (clk - w.clk <= BUSY_CYCLES) {
            status |= STATUS_BUSY;
        } else {
            w.clk = 0;
        }
    }
    // With the motor switched on at cycle 1000, a read at 1050 still shows it spinning up and one
    // at 1051 reports it as up to speed. Clearing the stamp then leaves the bit set for later
    // reads.
    if ((status & STATUS_MOTOR) && w.spinup_clk != 0) {
        if (clk - w.spinup_clk > SPINUP_CYCLES) {
            status |= STATUS_SPUN_UP;
            w.spinup_clk = 0;
        } else {
            status &= static_cast<BYTE>(~STATUS_SPUN_UP);
        }
    }
    // The pulse shows in a single read: the stamp is cleared here, and the next read strips the
    // bit again unless data is waiting.
    if (w.index_clk != 0 && clk - w.index_clk > INDEX_CYCLES) {
        status |= STATUS_DRQ_INDEX;
        w.index_clk = 0;
    }
    w.reg[0] = status;
    return status;
}

// Moves a stamp back with the clock but never to 0, which would turn a running timer off. With an
// amount of 1000, 1500 becomes 500, 800 becomes 1, and 0 stays 0.
void shift_clock(clk_t &c, clk_t amount)
{
    if (c != 0) {
        c = c > amount ? c - amount : 1;
    }
}

// A new clock stamp in wd1770_t must be shifted here too, or its elapsed time is wrong after the
// drive clock is set back.
void clk_overflow(unsigned int dnr, clk_t amount)
{
    wd1770_t &w = wd1770[dnr];
    shift_clock(w.clk, amount);
    shift_clock(w.spinup_clk, amount);
    shift_clock(w.led_clk, amount);
    shift_clock(w.index_clk, amount);
}

// One function per unit, because the callbacks are registered with a null data pointer and so
// cannot tell the units apart.
void wd1770d0_clk_overflow(clk_t amount, void *) { clk_overflow(0, amount); }
void wd1770d1_clk_overflow(clk_t amount, void *) { clk_overflow(1, amount); }

// Reads into a local buffer first, so a failed read leaves drive memory untouched. Each slot has
// its own 256-byte page: slot 2 uses 0x0500 to 0x05ff. The LED stamp is set before the read, so
// failed jobs light it as well.
BYTE read_job(drive_context_t *ctx, unsigned int dnr, int slot, unsigned int track,
              unsigned int sector)
{
    wd1770_t &w = wd1770[dnr];
    BYTE buf[256];
    const WORD buffer = static_cast<WORD>(JOB_BUFFERS + 256 * slot);
    w.led_clk = now(dnr);
    if (diskimage_read_sector(w.image, buf, track, sector) != 0) {
        log_error(wd1770_log, "Cannot read T:%d S:%d from disk image.", track, sector);
        return JOB_ERROR;
    }
    for (int i = 0; i < 256; i++) {
        drivecpu_store(ctx, static_cast<WORD>(buffer + i), buf[i]);
    }
    return JOB_OK;
}

BYTE write_job(drive_context_t *ctx, unsigned int dnr, int slot, unsigned int track,
               unsigned int sector)
{
    wd1770_t &w = wd1770[dnr];
    BYTE buf[256];
    const WORD buffer = static_cast<WORD>(JOB_BUFFERS + 256 * slot);
    w.led_clk = now(dnr);
    for (int i = 0; i < 256; i++) {
        buf[i] = drivecpu_read(ctx, static_cast<WORD>(buffer + i));
    }
    if (diskimage_write_sector(w.image, buf, track, sector) != 0) {
        log_error(wd1770_log, "Could not update T:%d S:%d on disk image.", track, sector);
        return JOB_ERROR;
    }
    return JOB_OK;
}

// Jobs without disk transfer. Code in a buffer cannot be run here, so those
// jobs fail; head, motor, verify and format jobs need nothing of an image.
BYTE other_job(unsigned int dnr, BYTE code)
{
    const bool runs_code = code == JOB_JUMP || code == JOB_EXECUTE;
    // Pending codes have bit 7 set, so masking it maps 0x80 to 0xff onto 0 to 127 without
    // collisions.
    bool &logged = unserved_logged[dnr][code & 0x7f];
    if (!logged) {
        logged = true;
        log_warning(wd1770_log, "Unit %u: job $%02X not emulated, reported %s.", dnr + 8, code,
                    runs_code ? "as failed" : "done");
    }
    return runs_code ? JOB_ERROR : JOB_OK;
}

bool valid_unit(unsigned int unit) { return unit == 8 || unit == 9; }

}  // namespace

void wd1770_init(drive_context_t *ctx)
{
    const auto dnr = static_cast<unsigned int>(ctx->mynumber);
    clk_guard_add_callback(&ctx->clk_guard, dnr == 0 ? wd1770d0_clk_overflow : wd1770d1_clk_overflow,
                           nullptr);
    if (dnr == 0 && wd1770_log == LOG_ERR) {
        wd1770_log = log_open("WD1770");
    }
    // A zeroed index would count as one byte waiting and hold the status at busy.
    wd1770[dnr].buffer_index = -1;
}

// Clears registers, timers and pending data but leaves the image pointer alone, so a disk stays
// attached across a drive reset.
void wd1770_reset(drive_context_t *ctx)
{
    const auto dnr = static_cast<unsigned int>(ctx->mynumber);
    wd1770_t &w = wd1770[dnr];
    w.current_track = 20;
    w.clk = w.spinup_clk = w.led_clk = w.index_clk = 0;
    w.buffer_index = -1;
    std::memset(w.reg, 0, sizeof w.reg);
    std::memset(unserved_logged[dnr], 0, sizeof unserved_logged[dnr]);
}

void wd1770_mem_store(drive_context_t *ctx, WORD addr, BYTE value)
{
    wd1770_store(addr & 3, value, static_cast<unsigned int>(ctx->mynumber));
}

BYTE wd1770_mem_read(drive_context_t *ctx, WORD addr)
{
    return wd1770_read(addr & 3, static_cast<unsigned int>(ctx->mynumber));
}

void wd1770_store(WORD reg, BYTE value, unsigned int dnr)
{
    wd1770_t &w = wd1770[dnr];
    const clk_t clk = now(dnr);
    // Stamped for all four registers, so a write to track, sector or data also makes the chip busy
    // for a while.
    w.clk = clk;
    if (reg == 0) {
        command(w, value, clk);
    } else {
        w.reg[reg & 3] = value;
    }
}

BYTE wd1770_read(WORD reg, unsigned int dnr)
{
    wd1770_t &w = wd1770[dnr];
    switch (reg & 3) {
    case 0:
        return read_status(w, now(dnr));
    case 3:
        // Buffered bytes take precedence over the data register; once they are used up, reads
        // return the last value written to it.
        if (w.buffer_index >= 0) {
            return w.buffer[w.buffer_index--];
        }
        return w.reg[3];
    default:
        return w.reg[reg & 3];
    }
}

// Walks all slots in order, with job codes from 0x0002 and track/sector pairs from 0x000b. Slot 3
// has its code at 0x0005, its track at 0x0011, its sector at 0x0012 and its data at 0x0600.
void wd1770_job_trap(unsigned int dnr)
{
    drive_context_t *ctx = &drive_context[dnr];
    wd1770_t &w = wd1770[dnr];
    for (int slot = 0; slot < JOB_SLOTS; slot++) {
        const auto code_addr = static_cast<WORD>(JOB_CODES + slot);
        const BYTE code = drivecpu_read(ctx, code_addr);
        if (!(code & 0x80)) {
            continue;
        }
        const unsigned int track = drivecpu_read(ctx, static_cast<WORD>(JOB_HEADERS + 2 * slot));
        const unsigned int sector = drivecpu_read(ctx, static_cast<WORD>(JOB_HEADERS + 2 * slot + 1));
        // Stays in force when no image is attached, so every pending job then fails, even one
        // without a transfer.
        BYTE result = JOB_ERROR;
        if (w.image != nullptr) {
            // Only a track the disk has moves the head on the display.
            if (track >= 1 && static_cast<int>(track) <= w.image->tracks) {
                drive[dnr].current_half_track = static_cast<int>(2 * track);
            }
            if (code == JOB_READ) {
                result = read_job(ctx, dnr, slot, track, sector);
            } else if (code == JOB_WRITE) {
                result = write_job(ctx, dnr, slot, track, sector);
            } else {
                result = other_job(dnr, code);
            }
        }
        // Both results have bit 7 clear, which marks the slot as finished and keeps it from being
        // served again.
        drivecpu_store(ctx, code_addr, result);
    }
}

// Keeps only the pointer, so the image must outlive its attachment. Refused calls leave the unit
// as it was.
int wd1770_attach_image(diskimage_t *image, unsigned int unit)
{
    if (!valid_unit(unit) || image == nullptr || image->type != DISK_IMAGE_TYPE_D81) {
        return -1;
    }
    log_message(wd1770_log, "Unit %u: D81 disk image attached: %s", unit, image->name);
    wd1770[unit - 8].image = image;
    return 0;
}

int wd1770_detach_image(diskimage_t *image, unsigned int unit)
{
    if (!valid_unit(unit) || image == nullptr || image->type != DISK_IMAGE_TYPE_D81) {
        return -1;
    }
    log_message(wd1770_log, "Unit %u: D81 disk image detached: %s", unit, image->name);
    wd1770[unit - 8].image = nullptr;
    return 0;
}

void wd1770_vsync_hook()
{
    for (unsigned int dnr = 0; dnr < 2; dnr++) {
        if (drive[dnr].type != DRIVE_TYPE_1581) {
            continue;
        }
        wd1770_t &w = wd1770[dnr];
        // Each read or write job renews the stamp, so the LED stays lit through a run of jobs and
        // goes out once more than LED_CYCLES pass without one.
        if (w.led_clk != 0 && now(dnr) - w.led_clk > LED_CYCLES) {
            w.led_clk = 0;
        }
        drive[dnr].led_status = w.led_clk != 0 ? 1 : 0;
    }
}

void wd1770_reset_for_tests()
{
    for (unsigned int dnr = 0; dnr < 2; dnr++) {
        std::memset(static_cast<void *>(&wd1770[dnr]), 0, sizeof wd1770[dnr]);
        wd1770[dnr].buffer_index = -1;
        std::memset(unserved_logged[dnr], 0, sizeof unserved_logged[dnr]);
    }
    if (wd1770_log != LOG_ERR) {
        log_close(wd1770_log);
    }
    wd1770_log = LOG_ERR;
}
