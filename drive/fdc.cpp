// The floppy controller of the IEEE-488 drives.
#include "drive/fdc.h"
#include "drive/fdc_internal.h"

#include <cstdio>
#include <cstring>

#include "core/alarm.h"
#include "core/clkguard.h"
#include "core/log.h"
#include "core/snapshot.h"
#include "drive/drive.h"
#include "peripherals/disk/diskimage.h"
#include "peripherals/disk/vdrive_bam.h"

namespace {

// Runs a state machine for each unit from an alarm on the drive clock. Each alarm moves the
// start-up handshake on or, once running, scans the job bytes in the shared RAM, and then sets the
// next alarm. Jobs work directly on the image of a record; on a dual drive the low bit of the job
// picks the record, so unit 8 may use both. Attach and detach change the records and raise a
// counter, which the running state works off to tell the DOS. fdc_init must hand over the RAM and
// ROM before the first alarm.
constexpr BYTE SNAP_MAJOR = 0;
constexpr BYTE SNAP_MINOR = 0;

constexpr int STATE_INACTIVE = 0;
// The values 2 and 3 between this and STATE_RUNNING are the two waits for an answer from the DOS.
constexpr int STATE_RESET = 1;
constexpr int STATE_RUNNING = 4;

struct fdc_t {
    int fdc_state;
    alarm_t job_alarm;
    // When the alarm is due. It is kept beside the alarm because fdc_alarm counts the next one
    // from it and the snapshot saves its distance from the clock.
    clk_t alarm_clk;
    // Borrowed from the caller of fdc_init, like iprom; nothing here frees either.
    BYTE *buffer;
    BYTE *iprom;
    int drive_type;
    int last_track;
    int last_sector;
    // Announcements still owed to the DOS: two for each attach or detach, one paid per running
    // pass. Swapping a disk gives 2 + 2 = 4, so the change flag is set on four passes.
    int image_change;
    // The disk the jobs work on, null while none is served.
    diskimage_t *image;
    // The disk the user attached, kept across type changes so that a later reset can serve it.
    diskimage_t *realimage;
};

fdc_t fdcs[2];
log_t fdc_log = LOG_ERR;

bool image_suits(int type, const diskimage_t *image)
{
    // Both formats pass for each double-density type, whatever its number of sides.
    if (drive_type_double_density(type)) {
        return image->type == DISK_IMAGE_TYPE_D80 || image->type == DISK_IMAGE_TYPE_D82;
    }
    return image->type == DISK_IMAGE_TYPE_X64 || image->type == DISK_IMAGE_TYPE_G64 ||
           image->type == DISK_IMAGE_TYPE_D64;
}

const char *image_type_name(const diskimage_t *image)
{
    switch (image->type) {
    case DISK_IMAGE_TYPE_D80: return "D80";
    case DISK_IMAGE_TYPE_D82: return "D82";
    case DISK_IMAGE_TYPE_D64: return "D64";
    case DISK_IMAGE_TYPE_G64: return "G64";
    default: return "X64";
    }
}

// The type an image of the unit is tested against: unit 9 goes by unit 8's
// while unit 8 holds a dual type.
int type_for_unit(unsigned int dnr)
{
    return drive_check_dual(fdcs[0].drive_type) ? fdcs[0].drive_type : fdcs[dnr].drive_type;
}

// Serves the image on record dnr (an attach or a disk change for the DOS).
int serve_image(unsigned int dnr, diskimage_t *image)
{
    const int type = type_for_unit(dnr);
    // Refused before the record is touched, so a failed serve leaves the earlier image and the
    // counter as they were.
    if (!image_suits(type, image)) {
        return -1;
    }
    fdc_t &f = fdcs[dnr];
    f.image = image;
    f.image_change += 2;
    log_message(fdc_log, "Unit %u (%d): %s disk image attached: %s.", dnr + 8, type,
                image_type_name(image), image->name);
    return 0;
}

// Takes the served image out; realimage (the user's disk) stays.
void unserve_image(unsigned int dnr)
{
    fdc_t &f = fdcs[dnr];
    // Must not be null, as the log line reads its type and name; the callers make sure of that.
    diskimage_t *image = f.image;
    f.image = nullptr;
    f.image_change += 2;
    log_message(fdc_log, "Unit %u: %s disk image detached: %s.", dnr + 8, image_type_name(image),
                image->name);
}

void set_alarm(fdc_t &f, clk_t clk)
{
    // Noted even when there is no alarm to set: a null context means that fdc_init has not run for
    // this record.
    f.alarm_clk = clk;
    if (f.job_alarm.context != nullptr) {
        alarm_set(&f.job_alarm, clk);
    }
}

void unset_alarm(fdc_t &f)
{
    if (f.job_alarm.context != nullptr) {
        alarm_unset(&f.job_alarm);
    }
}

bool id_matches(const BYTE *id, const BYTE *header) { return id[0] == header[0] && id[1] == header[1]; }

// Every sector of the disk written with zeros; false on a write failure.
bool format_disk(unsigned int served, int type, const BYTE *ram, diskimage_t *image)
{
    static const BYTE zeros[256] = {};
    int tracks;
    if (drive_type_double_density(type)) {
        tracks = ram[FDC_SIDES] > 1 ? 154 : 77;
    } else {
        tracks = 35;
    }
    static const int low_track[4] = {0, 17, 24, 30};
    int sectors = 0;
    for (int t = 1; t <= tracks; t++) {
        if (drive_type_double_density(type)) {
            // Four limits lie at 176 to 179 for tracks up to 77 and at 180 to 183 for those above.
            // The scan goes from k = 3 down to the first limit greater than t: with 40 at 179,
            // track 39 takes its sector count from ram[156].
            const int thresholds = t <= 77 ? 176 : 180;
            for (int k = 3; k >= 0; k--) {
                if (t < ram[thresholds + k]) {
                    sectors = ram[153 + k];
                    break;
                }
            }
        } else {
            // Track 18 is not above 30 or 24 but is above 17, so k is 1 and the count comes from
            // ram[155]. Tracks 1 to 17 use ram[156], tracks 31 to 35 use ram[153].
            for (int k = 3; k >= 0; k--) {
                if (t > low_track[k]) {
                    sectors = ram[156 - k];
                    break;
                }
            }
        }
        for (int s = 0; s < sectors; s++) {
            // Sectors go straight to the image, so a failure part way leaves the earlier ones
            // already zeroed.
            if (diskimage_write_sector(image, zeros, static_cast<unsigned int>(t),
                                       static_cast<unsigned int>(s)) != 0) {
                log_error(drive[served].log, "Could not update T:%d S:%d on disk image.", t, s);
                return false;
            }
        }
    }
    return true;
}

void fdc_alarm(unsigned int index)
{
    fdc_t &f = fdcs[index];
    BYTE *ram = f.buffer;
    const int type = f.drive_type;
    const bool big = drive_type_double_density(type);
    // The next alarm is counted from the time this one was due, not from the current clock, so a
    // late call does not shift the later passes.
    const clk_t t = f.alarm_clk;
    clk_t next = t + 2000;
    switch (f.fdc_state) {
    case 1:
        // Half tracks: 76 is track 38 and 36 is track 18.
        drive[index].current_half_track = big ? 76 : 36;
        ram[0] = big ? 2 : 0x3f;
        f.fdc_state = 2;
        break;
    case 2:
        if (big) {
            // Until the DOS has cleared the byte the state stays the same and the test is repeated
            // every 2000 cycles.
            if (ram[0] == 0) {
                ram[0] = 1;
                f.fdc_state = 3;
            }
        } else if (ram[3] == 0xd0) {
            // This is also the job byte of buffer 0. Here 0xd0 is an answer in the handshake and
            // is cleared, not run as a job.
            ram[3] = 0;
            f.fdc_state = 3;
        }
        break;
    case 3:
        if (ram[0] != 0) {
            break;
        }
        if (big) {
            ram[1] = 14;
            ram[2] = 45;
            // format_disk reads this byte back: 1 makes it write 77 tracks, 2 makes it write 154.
            ram[FDC_SIDES] = type == DRIVE_TYPE_8050 ? 1 : 2;
            ram[234] = 1;
            ram[238] = 5;
            ram[0] = 3;
        } else {
            // The 2040 is the 3040 for another market: the same handshake.
            ram[0] = 15;
        }
        f.fdc_state = STATE_RUNNING;
        next = t + 10000;
        break;
    case STATE_RUNNING: {
        // One pass announces one step of a disk change.
        if (f.image_change > 0) {
            ram[FDC_DISK_CHANGE_0] = 1;
            f.image_change--;
        }
        // The second mechanism's flag lies in unit 8's RAM, so unit 8 pays off the counter of
        // record 1 as well.
        if (index == 0 && drive_check_dual(type) && fdcs[1].image_change > 0) {
            ram[FDC_DISK_CHANGE_1] = 1;
            fdcs[1].image_change--;
        }
        for (int i = FDC_BUFFERS - 1; i >= 0; i--) {
            BYTE &job = ram[FDC_JOB_BASE + i];
            // Bit 7 marks a waiting job. The results are all below 0x80, so a finished job is not
            // run again. A 0x91 in ram[5] is code 0x90 for buffer 2 on mechanism 1, with its
            // header at 33 + 16 = 49.
            if (job & 0x80) {
                job = fdc_execute_jobs(index, i, job & 1, job & 0xfe, ram + FDC_HEADER_BASE + 8 * i);
            }
        }
        ram[161] = 0;
        ram[162] = 0;
        next = t + 30000;
        break;
    }
    default:
        break;
    }
    // Reached from every state, so the machine keeps itself going until a type without a
    // controller or a snapshot stops it.
    set_alarm(f, next);
}

void fdc0_alarm(clk_t, void *) { fdc_alarm(0); }
void fdc1_alarm(clk_t, void *) { fdc_alarm(1); }

// Moves alarm_clk back with the drive clock; otherwise the next alarm would be counted from a time
// far ahead. With 50000 due and 40000 taken off, it becomes 10000. An idle record needs nothing,
// since starting it sets a new time.
void clk_overflow(unsigned int index, clk_t amount)
{
    fdc_t &f = fdcs[index];
    if (f.fdc_state != STATE_INACTIVE) {
        f.alarm_clk = f.alarm_clk > amount ? f.alarm_clk - amount : 0;
    }
}

void fdc0_clk_overflow(clk_t amount, void *) { clk_overflow(0, amount); }
void fdc1_clk_overflow(clk_t amount, void *) { clk_overflow(1, amount); }

}  // namespace

void fdc_init(unsigned int index, BYTE *buffer, BYTE *rom)
{
    fdc_t &f = fdcs[index & 1];
    f.buffer = buffer;
    f.iprom = rom;
    if (fdc_log == LOG_ERR) {
        fdc_log = log_open("fdc");
    }
    // The pointers are renewed on each call, but the alarm and the clock callback are set up once.
    // A second callback would take the amount off alarm_clk twice.
    if (f.job_alarm.context != nullptr) {
        return;
    }
    drive_context_t &ctx = drive_context[index & 1];
    if (index == 0) {
        alarm_init(&f.job_alarm, &ctx.alarm_context, "fdc0", fdc0_alarm, nullptr);
        clk_guard_add_callback(&ctx.clk_guard, fdc0_clk_overflow, nullptr);
    } else {
        alarm_init(&f.job_alarm, &ctx.alarm_context, "fdc1", fdc1_alarm, nullptr);
        clk_guard_add_callback(&ctx.clk_guard, fdc1_clk_overflow, nullptr);
    }
}

void fdc_image_change(unsigned int index, int type)
{
    index &= 1;
    fdc_t &f = fdcs[index];
    // Read before drive_type is overwritten: when unit 8 leaves a dual type, the disk in its
    // second mechanism has to come out too.
    const bool old_dual = index == 0 && drive_check_dual(f.drive_type);
    if (f.image != nullptr) {
        // Older announcements are dropped, as the DOS starts afresh. It gets two for the removal
        // and two more if the disk is served again below.
        f.image_change = 0;
        unserve_image(index);
    }
    if (old_dual && fdcs[1].image != nullptr) {
        fdcs[1].image_change = 0;
        unserve_image(1);
    }
    if (drive_type_has_controller(type)) {
        f.drive_type = type;
        f.fdc_state = STATE_RESET;
        set_alarm(f, *drive_context[index].clk_ptr + 20);
    } else {
        f.drive_type = DRIVE_TYPE_NONE;
        unset_alarm(f);
        f.fdc_state = STATE_INACTIVE;
    }
    // While unit 8 holds a dual type this also holds for unit 9 without a controller of its own. A
    // refused disk simply stays in realimage.
    if (type_for_unit(index) != DRIVE_TYPE_NONE && f.realimage != nullptr) {
        serve_image(index, f.realimage);
    }
    // Unit 8's new type now decides what record 1 may hold, so that disk is tested against it.
    if (index == 0 && drive_check_dual(f.drive_type) && fdcs[1].realimage != nullptr) {
        serve_image(1, fdcs[1].realimage);
    }
}

int fdc_attach_image(diskimage_t *image, unsigned int unit)
{
    if (unit != 8 && unit != 9) {
        return -1;
    }
    const unsigned int dnr = unit - 8;
    // The image is kept even when the controller cannot take it: a new
    // drive type takes effect at the unit's next reset, which serves it then.
    const int result = type_for_unit(dnr) == DRIVE_TYPE_NONE ? 0 : serve_image(dnr, image);
    // Set after a refusal too, so even a caller that got -1 has to detach the image before freeing
    // it.
    fdcs[dnr].realimage = image;
    return result;
}

int fdc_detach_image(diskimage_t *image, unsigned int unit)
{
    if (unit != 8 && unit != 9) {
        return -1;
    }
    const unsigned int dnr = unit - 8;
    fdc_t &f = fdcs[dnr];
    if (f.realimage == image) {
        f.realimage = nullptr;
    }
    // The image was not being served. The result is then what an attach would give: 0 without a
    // controller or with a fitting type, otherwise -1.
    if (f.image != image) {
        const int type = type_for_unit(dnr);
        return type == DRIVE_TYPE_NONE || image_suits(type, image) ? 0 : -1;
    }
    unserve_image(dnr);
    return 0;
}

BYTE fdc_execute_jobs(unsigned int index, int buf, int mech, int code, BYTE *header)
{
    index &= 1;
    const int type = fdcs[index].drive_type;
    const bool dual = drive_check_dual(type);
    if (mech != 0 && !dual) {
        return FDC_NO_DISK;
    }
    // The record whose disk is used. The job, header and data stay in the RAM of index, which on a
    // dual drive may be another record.
    const unsigned int served = dual ? static_cast<unsigned int>(mech & 1) : index;
    fdc_t &f = fdcs[served];
    diskimage_t *image = f.image;
    if (image == nullptr || !image_suits(type, image)) {
        return FDC_NO_DISK;
    }
    const log_t log = drive[served].log;
    // The first page holds the job bytes and headers, so buffer 0 starts at 256 and buffer 2 at
    // 768.
    BYTE *data = fdcs[index].buffer + 256 * (buf + 1);
    // The ID the DOS keeps in its BAM; without one every header matches.
    BYTE id[2] = {header[0], header[1]};
    vdrive_bam_get_disk_id(served + 8, id);
    const unsigned int track = header[2];
    const unsigned int sector = header[3];
    // Stays true for jobs that name a track: the head goes there even when they fail.
    bool moved = true;
    BYTE result;
    switch (code) {
    case 0x80:
        if (!id_matches(id, header)) {
            result = FDC_ID_MISMATCH;
        } else if (diskimage_read_sector(image, data, track, sector) != 0) {
            log_error(log, "Cannot read T:%u S:%u from disk image.", track, sector);
            result = FDC_NOT_SERVED;
        } else {
            result = FDC_OK;
        }
        break;
    case 0x90:
        if (!id_matches(id, header)) {
            result = FDC_ID_MISMATCH;
        } else if (image->read_only) {
            result = FDC_WRITE_PROTECTED;
        } else if (diskimage_write_sector(image, data, track, sector) != 0) {
            log_error(log, "Could not update T:%u S:%u on disk image.", track, sector);
            result = FDC_NOT_SERVED;
        } else {
            result = FDC_OK;
        }
        break;
    case 0xa0: {
        // The sector is read into a local array, so a verify leaves the DOS's buffer unchanged.
        BYTE disk[256];
        if (!id_matches(id, header)) {
            result = FDC_ID_MISMATCH;
        } else if (diskimage_read_sector(image, disk, track, sector) != 0) {
            log_error(log, "Cannot read T:%u S:%u from disk image.", track, sector);
            result = FDC_NOT_SERVED;
        } else {
            result = std::memcmp(disk, data, 256) == 0 ? FDC_OK : FDC_VERIFY_ERROR;
        }
        break;
    }
    case 0xb0:
        header[0] = id[0];
        header[1] = id[1];
        // Reports where the head was left by the last job that moved it, with the sector given as
        // 1.
        header[2] = static_cast<BYTE>(f.last_track);
        header[3] = 1;
        result = FDC_OK;
        moved = false;
        break;
    case 0xc0:
        result = FDC_OK;
        moved = false;
        break;
    case 0xd0:
        result = FDC_NOT_SERVED;
        moved = false;
        break;
    case 0xe0: {
        const BYTE *ram = fdcs[index].buffer;
        const BYTE *rom = fdcs[index].iprom;
        // The buffer contents are not executed but compared with the ROM: 768 bytes from $C000 for
        // double density, 512 from $D000 for the others. A match formats the disk; anything else,
        // and every such job on the 2040, is answered FDC_OK with nothing done.
        const BYTE *buffer0 = ram + 256;
        bool wanted;
        if (type == DRIVE_TYPE_2040) {
            wanted = false;
        } else if (drive_type_double_density(type)) {
            wanted = std::memcmp(buffer0, rom, 768) == 0;
        } else {
            wanted = std::memcmp(buffer0, rom + 0x1000, 512) == 0;
        }
        if (!wanted) {
            result = FDC_OK;
        } else if (image->read_only) {
            result = FDC_WRITE_PROTECTED;
        } else if (!format_disk(served, type, ram, image)) {
            result = FDC_FORMAT_FAILED;
        } else {
            // Reached only after all sectors were written, so a failed format sets no new ID.
            vdrive_bam_set_disk_id(served + 8, header);
            result = FDC_OK;
        }
        moved = false;
        break;
    }
    case 0xf0:
        result = id_matches(id, header) ? FDC_OK : FDC_ID_MISMATCH;
        break;
    default:
        // An unknown code clears the job byte and leaves the head alone.
        return 0;
    }
    if (moved) {
        f.last_track = static_cast<int>(track);
        f.last_sector = static_cast<int>(sector);
    }
    drive[served].current_half_track = 2 * f.last_track;
    return result;
}

int fdc_snapshot_write_module(snapshot_t *s, unsigned int index)
{
    fdc_t &f = fdcs[index & 1];
    if (f.fdc_state == STATE_INACTIVE) {
        return 0;
    }
    char name[8];
    std::snprintf(name, sizeof name, "FDC%u", index & 1);
    snapshot_module_t *m = snapshot_module_create(s, name, SNAP_MAJOR, SNAP_MINOR);
    if (m == nullptr) {
        return -1;
    }
    const clk_t clk = *drive_context[index & 1].clk_ptr;
    // The alarm is saved as a distance from the drive clock: due at 51000 with the clock at 50000
    // gives 1000. Writing stops at the first failure, but the module is still closed.
    const bool ok = snapshot_module_write_byte(m, static_cast<BYTE>(f.fdc_state)) == 0 &&
                    snapshot_module_write_dword(m, f.alarm_clk - clk) == 0 &&
                    snapshot_module_write_byte(m, 1) == 0 &&
                    snapshot_module_write_byte(m, static_cast<BYTE>(f.last_track)) == 0 &&
                    snapshot_module_write_byte(m, static_cast<BYTE>(f.last_sector)) == 0;
    const int closed = snapshot_module_close(m);
    return ok && closed == 0 ? 0 : -1;
}

int fdc_snapshot_read_module(snapshot_t *s, unsigned int index)
{
    fdc_t &f = fdcs[index & 1];
    char name[8];
    std::snprintf(name, sizeof name, "FDC%u", index & 1);
    BYTE major = 0;
    BYTE minor = 0;
    snapshot_module_t *m = snapshot_module_open(s, name, &major, &minor);
    if (m == nullptr) {
        // Written only while the controller runs: none is an idle controller.
        f.fdc_state = STATE_INACTIVE;
        unset_alarm(f);
        return 0;
    }
    // Only the major number counts; any minor number is accepted.
    if (major != SNAP_MAJOR) {
        log_error(fdc_log, "Snapshot module version (%d.%d) newer than %d.%d.", major, minor,
                  SNAP_MAJOR, SNAP_MINOR);
        snapshot_module_close(m);
        return -1;
    }
    BYTE state = 0, mechanisms = 0, track = 0, sector = 0;
    DWORD offset = 0;
    bool ok = snapshot_module_read_byte(m, &state) == 0 &&
              snapshot_module_read_dword(m, &offset) == 0 &&
              snapshot_module_read_byte(m, &mechanisms) == 0 &&
              snapshot_module_read_byte(m, &track) == 0 &&
              snapshot_module_read_byte(m, &sector) == 0;
    // Modules with more than one mechanism carry two further bytes, which must be readable but are
    // dropped.
    if (ok && mechanisms > 1) {
        BYTE ignored[2];
        ok = snapshot_module_read_byte_array(m, ignored, 2) == 0;
    }
    const int closed = snapshot_module_close(m);
    // Everything is checked before the record is changed, so a bad module leaves the controller as
    // it was.
    if (!ok || closed != 0 || state > STATE_RUNNING) {
        return -1;
    }
    f.fdc_state = state;
    f.last_track = track;
    f.last_sector = sector;
    if (f.fdc_state != STATE_INACTIVE) {
        // The drive clock must already be restored, since the saved distance is added to it.
        set_alarm(f, *drive_context[index & 1].clk_ptr + offset);
    } else {
        unset_alarm(f);
    }
    return 0;
}

int fdc_state_for_tests(unsigned int index) { return fdcs[index & 1].fdc_state; }
diskimage_t *fdc_image_for_tests(unsigned int index) { return fdcs[index & 1].image; }
diskimage_t *fdc_realimage_for_tests(unsigned int index) { return fdcs[index & 1].realimage; }
int fdc_image_change_for_tests(unsigned int index) { return fdcs[index & 1].image_change; }
clk_t fdc_alarm_clk_for_tests(unsigned int index) { return fdcs[index & 1].alarm_clk; }

void fdc_reset_for_tests()
{
    for (fdc_t &f : fdcs) {
        // This clears the alarm context too, so the next fdc_init sets up the alarm and callback
        // again.
        f = fdc_t{};
    }
    if (fdc_log != LOG_ERR) {
        log_close(fdc_log);
    }
    fdc_log = LOG_ERR;
}
