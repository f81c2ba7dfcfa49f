// Snapshot modules of the hardware-level drives.
#include "drive/drivesnapshot.h"
#include "drive/drivesnapshot_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "c64/machine.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/snapshot.h"
#include "core/zfile.h"
#include "drive/cia1571.h"
#include "drive/cia1581.h"
#include "drive/drive.h"
#include "drive/drivecpu.h"
#include "drive/fdc.h"
#include "drive/iecbus.h"
#include "drive/parcable.h"
#include "drive/riot1d.h"
#include "drive/riot2d.h"
#include "drive/via1d.h"
#include "drive/via2d.h"
#include "drive/viacore.h"
#include "peripherals/disk/attach.h"
#include "peripherals/disk/diskimage.h"
#include "peripherals/disk/gcr.h"
#include "peripherals/disk/vdrive.h"
#include "peripherals/disk/vdrive_bam.h"
#include "peripherals/disk/vdrive_snapshot.h"

namespace {

// Saves and restores the hardware-level drives as a set of snapshot modules: one "DRIVE" module
// with the state of both units, then chip, disk and ROM modules per unit. Writing flushes pending
// tracks first and then saves the live drive state. Reading parses and checks both units before it
// changes anything, installs the drive types, loads the chips, lays the saved fields over the
// reset state, and only then reads disks and ROMs, which depend on the restored type, half-track
// and head offset. A snapshot without a "DRIVE" module stands for emulation switched off. The
// saved fields have no tags, so the write and read sequences must stay in step.
constexpr BYTE drive_major = 1, drive_minor = 0;
constexpr BYTE gcr_major = 1, gcr_minor = 0;
constexpr BYTE image_major = 1, image_minor = 0;
constexpr BYTE rom_major = 1, rom_minor = 0;

// A rotation position is saved as a distance from the start of rotation_table[0] and may run
// through four tables laid end to end, so the limit is four table lengths.
constexpr DWORD rotation_positions = 4 * DRIVE_ROTATION_TABLE_SIZE;
// Plain sum of the 0x4000 saved bytes of the 1541 ROM. A different sum only brings a warning, so
// replacement ROMs still load.
constexpr unsigned long rom1541_sum = 1988651UL;

// LOG_ERR doubles as the mark for "not opened yet".
log_t snap_log = LOG_ERR;

// Opens the log on first use and keeps the handle. If opening fails and gives LOG_ERR, the next
// call tries again.
log_t drive_snap_log()
{
    if (snap_log == LOG_ERR) {
        snap_log = log_open("DriveSnapshot");
    }
    return snap_log;
}

// Compares the major number first and the minor only on a tie: against 1.0, both 1.1 and 2.0 are
// newer, while 0.9 is not.
bool version_newer(BYTE major, BYTE minor, BYTE our_major, BYTE our_minor)
{
    return major > our_major || (major == our_major && minor > our_minor);
}

// Only logs. The callers go on reading a newer module, and fail later only if its contents do not
// fit.
void note_version(BYTE major, BYTE minor, BYTE our_major, BYTE our_minor)
{
    if (version_newer(major, minor, our_major, our_minor)) {
        log_message(drive_snap_log(), "Snapshot module version (%d.%d) newer than %d.%d.", major, minor, our_major,
                    our_minor);
    }
}

// A failed lookup of the setting counts as off.
int true_emulation()
{
    resource_value_t value;
    return resources_get_value("DriveTrueEmulation", &value) == 0 && value.to_int() != 0;
}

// The types named here are the ones without a disk controller of their own;
// drive_type_has_controller decides for the rest.
bool known_type(int type)
{
    switch (type) {
    case DRIVE_TYPE_1541:
    case DRIVE_TYPE_1541II:
    case DRIVE_TYPE_1571:
    case DRIVE_TYPE_1581:
    case DRIVE_TYPE_2031:
        return true;
    default:
        return drive_type_has_controller(type);
    }
}

// The default branch also serves DRIVE_TYPE_NONE, because check_unit tests the half-track of an
// empty unit too.
int max_half_track(int type)
{
    switch (type) {
    case DRIVE_TYPE_1541:
    case DRIVE_TYPE_1541II:
    case DRIVE_TYPE_2031:
        return DRIVE_HALF_TRACKS_1541;
    default:
        return DRIVE_HALF_TRACKS_1571;
    }
}

// Where the saved part of the ROM copy starts (element 0 is $8000) and its size.
bool rom_area(int type, size_t *offset, size_t *size)
{
    // Offset and size add up to 0x8000 in each case, so the saved part runs to the end of the
    // address space: offset 0x4000 is $C000, 0x5000 is $D000 and 0x6000 is $E000. An unknown type
    // leaves both outputs unset, so callers must test the result first.
    switch (type) {
    case DRIVE_TYPE_1541:
    case DRIVE_TYPE_1541II:
    case DRIVE_TYPE_2031:
    case DRIVE_TYPE_1001:
    case DRIVE_TYPE_8050:
    case DRIVE_TYPE_8250:
        *offset = 0x4000, *size = 0x4000;
        return true;
    case DRIVE_TYPE_1571:
    case DRIVE_TYPE_1581:
        *offset = 0, *size = 0x8000;
        return true;
    case DRIVE_TYPE_2040:
        *offset = 0x6000, *size = 0x2000;
        return true;
    case DRIVE_TYPE_3040:
    case DRIVE_TYPE_4040:
        *offset = 0x5000, *size = 0x3000;
        return true;
    default:
        return false;
    }
}

// Processor addresses of the ROM bytes that the idle trap replaces in a 1541. Subtracting 0x8000
// gives the index into the ROM copy, and the order here is also the order of rom_idle_orig.
constexpr int idle_addrs[5] = {0xec9b, 0xeae4, 0xeae5, 0xeae8, 0xeae9};

// The image a unit's type holds without a GCR form: a D81 in a 1581, a D80 or
// D82 in the IEEE-488 controllers.
diskimage_t *held_image(unsigned int dnr)
{
    // Drives are numbered 0 and 1 here, but the attach functions take unit numbers 8 and 9.
    vdrive_t *vdrive = attach_get_vdrive(dnr + 8);
    if (vdrive == nullptr || vdrive->image == nullptr) {
        return nullptr;
    }
    diskimage_t *image = vdrive->image;
    const int type = drive[dnr].type;
    // The image must also match the drive type. A null result means that there is no sector image
    // to save, so a 1541 disk can be saved only through its GCR form.
    if (type == DRIVE_TYPE_1581) {
        return image->type == DISK_IMAGE_TYPE_D81 ? image : nullptr;
    }
    if (drive_type_double_density(type)) {
        return image->type == DISK_IMAGE_TYPE_D80 || image->type == DISK_IMAGE_TYPE_D82 ? image : nullptr;
    }
    return nullptr;
}

// The current track of the unit from its half-track, keeping the head offset.
void select_track(drive_t *drv)
{
    // Two half-tracks share one slot: half-tracks 2 and 3 give slot 0, 36 gives slot 17. A
    // half-track below 2 would point before the data, which is why check_unit refuses it.
    const int slot = drv->current_half_track / 2 - 1;
    drv->GCR_track_start_ptr = drv->gcr->data + slot * GCR_MAX_TRACK_SIZE;
    drv->GCR_current_track_size = static_cast<int>(drv->gcr->track_size[slot]);
}

// ---------------------------------------------------------------------------
// "DRIVE"

struct unit_fields_t {
    // Listed in the order in which they lie in the module. The values wait here in their stored
    // widths until both units have passed check_unit; only then does apply_unit convert them.
    DWORD accum, attach_clk, bits_moved;
    BYTE byte_ready, cpu_mhz;
    WORD half_track;
    DWORD detach_clk;
    BYTE id1, id2, extend_policy, mode_change_pending;
    DWORD head_offset;
    BYTE gcr_read, gcr_write_value, idling_method, read_mode, parallel_cable, read_only;
    DWORD rotation_last_clk, rotation_pos, type;
};

// The sequence of writes is the file format: read_unit has to fetch the same fields in the same
// order and widths. The chain stops at the first write that fails.
int write_unit(snapshot_module_t *m, const drive_t &d)
{
    // A pointer means nothing in another session, so its distance from the first table is stored.
    // A drive whose tables were not set up yet stores 0.
    const DWORD pos = static_cast<DWORD>(d.rotation_table_ptr != nullptr ? d.rotation_table_ptr - d.rotation_table[0] : 0);
    const bool ok =
        snapshot_module_write_dword(m, static_cast<DWORD>(d.accum)) == 0 &&
        snapshot_module_write_dword(m, d.attach_clk) == 0 &&
        snapshot_module_write_dword(m, static_cast<DWORD>(d.bits_moved)) == 0 &&
        snapshot_module_write_byte(m, static_cast<BYTE>(d.byte_ready)) == 0 &&
        snapshot_module_write_byte(m, static_cast<BYTE>(d.cpu_mhz)) == 0 &&
        snapshot_module_write_word(m, static_cast<WORD>(d.current_half_track)) == 0 &&
        snapshot_module_write_dword(m, d.detach_clk) == 0 && snapshot_module_write_byte(m, d.diskID1) == 0 &&
        snapshot_module_write_byte(m, d.diskID2) == 0 &&
        snapshot_module_write_byte(m, static_cast<BYTE>(d.extend_image_policy)) == 0 &&
        snapshot_module_write_byte(m, static_cast<BYTE>(d.mode_change_pending)) == 0 &&
        snapshot_module_write_dword(m, static_cast<DWORD>(d.GCR_head_offset)) == 0 &&
        snapshot_module_write_byte(m, d.GCR_read) == 0 && snapshot_module_write_byte(m, d.GCR_write_value) == 0 &&
        snapshot_module_write_byte(m, static_cast<BYTE>(d.idling_method)) == 0 &&
        snapshot_module_write_byte(m, static_cast<BYTE>(d.current_read_mode)) == 0 &&
        snapshot_module_write_byte(m, static_cast<BYTE>(d.parallel_cable_enabled)) == 0 &&
        snapshot_module_write_byte(m, static_cast<BYTE>(d.read_only)) == 0 &&
        snapshot_module_write_dword(m, d.rotation_last_clk) == 0 && snapshot_module_write_dword(m, pos) == 0 &&
        snapshot_module_write_dword(m, static_cast<DWORD>(d.type)) == 0;
    return ok ? 0 : -1;
}

// Stops at the first failed read and leaves the later fields as they were, so the contents may be
// used only after a true result.
bool read_unit(snapshot_module_t *m, unit_fields_t *f)
{
    return snapshot_module_read_dword(m, &f->accum) == 0 && snapshot_module_read_dword(m, &f->attach_clk) == 0 &&
           snapshot_module_read_dword(m, &f->bits_moved) == 0 && snapshot_module_read_byte(m, &f->byte_ready) == 0 &&
           snapshot_module_read_byte(m, &f->cpu_mhz) == 0 && snapshot_module_read_word(m, &f->half_track) == 0 &&
           snapshot_module_read_dword(m, &f->detach_clk) == 0 && snapshot_module_read_byte(m, &f->id1) == 0 &&
           snapshot_module_read_byte(m, &f->id2) == 0 && snapshot_module_read_byte(m, &f->extend_policy) == 0 &&
           snapshot_module_read_byte(m, &f->mode_change_pending) == 0 &&
           snapshot_module_read_dword(m, &f->head_offset) == 0 && snapshot_module_read_byte(m, &f->gcr_read) == 0 &&
           snapshot_module_read_byte(m, &f->gcr_write_value) == 0 &&
           snapshot_module_read_byte(m, &f->idling_method) == 0 && snapshot_module_read_byte(m, &f->read_mode) == 0 &&
           snapshot_module_read_byte(m, &f->parallel_cable) == 0 && snapshot_module_read_byte(m, &f->read_only) == 0 &&
           snapshot_module_read_dword(m, &f->rotation_last_clk) == 0 &&
           snapshot_module_read_dword(m, &f->rotation_pos) == 0 && snapshot_module_read_dword(m, &f->type) == 0;
}

// Every index-like field of unit dnr before anything uses it.
bool check_unit(const unit_fields_t &f, unsigned int dnr)
{
    const int type = static_cast<int>(f.type);
    bool type_ok;
    // Unit 8 may be any known type. For unit 9 the list is shorter and leaves out the 2040, 3040
    // and 4040; a listed type that drive_check_dual reports is still turned off later by set_type.
    if (dnr == 0) {
        type_ok = f.type == DRIVE_TYPE_NONE || known_type(type);
    } else {
        type_ok = f.type == DRIVE_TYPE_NONE || f.type == DRIVE_TYPE_8050 || f.type == DRIVE_TYPE_8250 ||
                  f.type == DRIVE_TYPE_1001 || f.type == DRIVE_TYPE_1541 || f.type == DRIVE_TYPE_1541II ||
                  f.type == DRIVE_TYPE_1571 || f.type == DRIVE_TYPE_1581 || f.type == DRIVE_TYPE_2031;
    }
    if (!type_ok) {
        log_error(drive_snap_log(), "Unit %u: unknown drive type %lu.", dnr + 8, static_cast<unsigned long>(f.type));
        return false;
    }
    // The remaining checks run for an empty unit as well, because apply_unit copies the fields and
    // selects a track whatever the type is.
    const int top = max_half_track(type);
    if (f.half_track < 2 || f.half_track > top) {
        log_error(drive_snap_log(), "Unit %u: half-track %u outside 2..%d.", dnr + 8, f.half_track, top);
        return false;
    }
    if (f.rotation_pos >= rotation_positions) {
        log_error(drive_snap_log(), "Unit %u: rotation position %lu past the tables.", dnr + 8,
                  static_cast<unsigned long>(f.rotation_pos));
        return false;
    }
    // This is only the upper bound for any track. The real length of the current track is known
    // after the disk has been read, and the offset is compared with it then.
    if (f.head_offset >= GCR_MAX_TRACK_SIZE) {
        log_error(drive_snap_log(), "Unit %u: head offset %lu past the track.", dnr + 8,
                  static_cast<unsigned long>(f.head_offset));
        return false;
    }
    // The clock also picks the rotation table of a 1571 in apply_unit, so no third value may get
    // through.
    if (f.cpu_mhz != 1 && f.cpu_mhz != 2) {
        log_error(drive_snap_log(), "Unit %u: processor clock of %u MHz.", dnr + 8, f.cpu_mhz);
        return false;
    }
    if (f.extend_policy > DRIVE_EXTEND_ACCESS || f.idling_method > DRIVE_IDLE_TRAP_IDLE) {
        log_error(drive_snap_log(), "Unit %u: unknown extension policy or idle method.", dnr + 8);
        return false;
    }
    // Both counters are held as int in the drive but stored as unsigned. A negative value would
    // come back as a huge one, -1 as 0xffffffff, and is refused here along with other values above
    // 0xffff.
    if (f.bits_moved > 0xffff || f.accum > 0xffff) {
        log_error(drive_snap_log(), "Unit %u: rotation counters out of range.", dnr + 8);
        return false;
    }
    return true;
}

// Whether the type can run: its ROM file loaded, or the snapshot brings its ROM.
bool rom_available(snapshot_t *s, int type, unsigned int dnr)
{
    // An empty unit needs no ROM. For a type whose file is not loaded, the presence of the module
    // is enough here; its contents are read near the end of the restore.
    if (type == DRIVE_TYPE_NONE || drive_type_rom_loaded(type)) {
        return true;
    }
    char name[16];
    std::snprintf(name, sizeof name, "DRIVEROM%u", dnr);
    BYTE major, minor;
    snapshot_module_t *m = snapshot_module_open(s, name, &major, &minor);
    if (m == nullptr) {
        log_error(drive_snap_log(), "Unit %u: no ROM for drive type %d.", dnr + 8, type);
        return false;
    }
    // Opened only to see whether it exists; drive_snapshot_read_rom_module opens it again to read
    // it.
    snapshot_module_close(m);
    return true;
}

// Brings the unit to the wanted type in a freshly reset state. It has to run before read_chips,
// since a later reset would wipe what the chip modules restored.
void set_type(int type, unsigned int dnr)
{
    // The second unit cannot be a dual drive, so such a type is treated like an empty unit:
    // setting, drive and type field all go to none.
    if (type == DRIVE_TYPE_NONE || (dnr == 1 && drive_check_dual(type))) {
        resources_set_value(dnr == 0 ? "Drive8Type" : "Drive9Type", resource_value_t(DRIVE_TYPE_NONE));
        drive_disable(dnr);
        drive[dnr].type = DRIVE_TYPE_NONE;
        return;
    }
    // Installing is needed only for a change of type. If the type is already right, a reset of the
    // processor gives the same kind of clean start.
    if (drive[dnr].type != type) {
        drive_install_type(type, dnr);
    } else {
        drivecpu_reset(&drive_context[dnr], type);
    }
    // The idle method follows the setting of this session, not the value stored in the snapshot.
    // If the setting cannot be read, the current method stays.
    resource_value_t idle;
    const char *setting = dnr == 0 ? "Drive8IdleMethod" : "Drive9IdleMethod";
    if (resources_get_value(setting, &idle) == 0) {
        drive_set_idling_method(idle.to_int(), dnr);
    }
    drive_set_led_color(type, dnr);
}

// Copies checked fields into the drive and rebuilds what follows from them. It must come after
// set_type and read_chips, so that their resets and side effects do not overwrite the restored
// values.
void apply_unit(const unit_fields_t &f, unsigned int dnr)
{
    drive_t *d = &drive[dnr];
    d->accum = static_cast<int>(f.accum);
    d->attach_clk = f.attach_clk;
    d->bits_moved = static_cast<int>(f.bits_moved);
    d->byte_ready = f.byte_ready;
    d->cpu_mhz = f.cpu_mhz;
    d->current_half_track = f.half_track;
    d->detach_clk = f.detach_clk;
    d->diskID1 = f.id1;
    d->diskID2 = f.id2;
    d->extend_image_policy = f.extend_policy;
    d->mode_change_pending = f.mode_change_pending;
    d->GCR_head_offset = static_cast<int>(f.head_offset);
    d->GCR_read = f.gcr_read;
    d->GCR_write_value = f.gcr_write_value;
    d->current_read_mode = f.read_mode;
    d->parallel_cable_enabled = f.parallel_cable;
    d->read_only = f.read_only;
    d->rotation_last_clk = f.rotation_last_clk;
    // Not stored on its own; it starts from the same count as bits_moved.
    d->rotation_bits_left = d->bits_moved;
    // These three are not in the snapshot either. Leftovers of the running session would refer to
    // a disk change or a track that has nothing to do with the restored state.
    d->attach_detach_clk = 0;
    d->wp_toggle_pending = 0;
    d->GCR_dirty_track = 0;
    const int type = static_cast<int>(f.type);
    if (type == DRIVE_TYPE_1571) {
        // The half-tracks of a 1571 run through both sides in one sequence, so the upper half of
        // the range is the second side.
        d->side = d->current_half_track > DRIVE_HALF_TRACKS_1571 / 2 ? 1 : 0;
        // The 1571 can run at either clock, and its table must match the restored one. The 1581
        // below takes the fast table regardless of cpu_mhz, and the other types take the slow one.
        drive_build_rotation_table(d->cpu_mhz == 2 ? 1 : 0, dnr);
    } else {
        if (type != DRIVE_TYPE_1581) {
            d->side = 0;
        }
        drive_build_rotation_table(type == DRIVE_TYPE_1581 ? 1 : 0, dnr);
    }
    // Set after the tables are built. check_unit has limited the position to the four tables, so
    // the pointer stays inside them.
    d->rotation_table_ptr = d->rotation_table[0] + f.rotation_pos;
    select_track(d);
}

// Tells which types need apply_via2_lines after their chips have been restored.
bool drive_has_vias(int type)
{
    return type == DRIVE_TYPE_1541 || type == DRIVE_TYPE_1541II || type == DRIVE_TYPE_2031 ||
           type == DRIVE_TYPE_1571;
}

// The disk-side lines VIA2 drives: motor, byte-ready enable, read/write mode, LED.
void apply_via2_lines(unsigned int dnr)
{
    drive_t *d = &drive[dnr];
    const via_context_t &v = drive_context[dnr].via2;
    // In the 6522's control register, bits 2 and 3 both set mean that CA2 is driven by hand with
    // bit 1 as its level; bits 6 and 7 do the same for CB2 with bit 5. In other modes the line is
    // taken as high. So 0xee gives read mode, 0xce gives write mode, and 0x00 becomes 0x22.
    int mode = v.via[VIA_PCR];
    if ((mode & 0x0c) != 0x0c) {
        mode |= 0x02;
    }
    if ((mode & 0xc0) != 0xc0) {
        mode |= 0x20;
    }
    d->read_write_mode = mode & 0x20;
    // Keeps two separate conditions in one value: 0x02 from the CA2 level and 0x04 from port B.
    // With both present it is 0x06. The restored port value is needed, so the VIA modules must
    // have been read already.
    d->byte_ready_active = (mode & 0x02) | (v.oldpb & 0x04);
    d->led_status = (v.oldpb & 0x08) ? 1 : 0;
}

// The processor module comes first, followed by the chips that the type has. read_chips picks by
// the same types and must be changed together with this. A type outside the list saves the
// processor alone.
int write_chips(snapshot_t *s, unsigned int dnr)
{
    drive_context_t *ctx = &drive_context[dnr];
    if (drivecpu_snapshot_write_module(ctx, s) < 0) {
        return -1;
    }
    switch (drive[dnr].type) {
    case DRIVE_TYPE_1541:
    case DRIVE_TYPE_1541II:
    case DRIVE_TYPE_2031:
        return via1d_snapshot_write_module(ctx, s) < 0 || via2d_snapshot_write_module(ctx, s) < 0 ? -1 : 0;
    case DRIVE_TYPE_1571:
        return via1d_snapshot_write_module(ctx, s) < 0 || via2d_snapshot_write_module(ctx, s) < 0 ||
                       cia1571_snapshot_write_module(s, ctx) < 0
                   ? -1
                   : 0;
    case DRIVE_TYPE_1581:
        return cia1581_snapshot_write_module(s, ctx) < 0 ? -1 : 0;
    case DRIVE_TYPE_1001:
    case DRIVE_TYPE_2040:
    case DRIVE_TYPE_3040:
    case DRIVE_TYPE_4040:
    case DRIVE_TYPE_8050:
    case DRIVE_TYPE_8250:
        return riot1d_snapshot_write_module(ctx, s) < 0 || riot2d_snapshot_write_module(ctx, s) < 0 ||
                       fdc_snapshot_write_module(s, dnr) < 0
                   ? -1
                   : 0;
    default:
        return 0;
    }
}

// Chooses the chips by the type now installed, so set_type must have run. Modules are applied as
// they are read: after a failure the unit may be partly restored, and the caller gives up the
// whole restore.
int read_chips(snapshot_t *s, unsigned int dnr)
{
    drive_context_t *ctx = &drive_context[dnr];
    if (drivecpu_snapshot_read_module(ctx, s) < 0) {
        log_error(drive_snap_log(), "Unit %u: cannot read the processor module.", dnr + 8);
        return -1;
    }
    int rc = 0;
    switch (drive[dnr].type) {
    case DRIVE_TYPE_1541:
    case DRIVE_TYPE_1541II:
    case DRIVE_TYPE_2031:
        rc = via1d_snapshot_read_module(ctx, s) < 0 || via2d_snapshot_read_module(ctx, s) < 0 ? -1 : 0;
        break;
    case DRIVE_TYPE_1571:
        rc = via1d_snapshot_read_module(ctx, s) < 0 || via2d_snapshot_read_module(ctx, s) < 0 ||
                     cia1571_snapshot_read_module(s, ctx) < 0
                 ? -1
                 : 0;
        break;
    case DRIVE_TYPE_1581:
        rc = cia1581_snapshot_read_module(s, ctx) < 0 ? -1 : 0;
        break;
    case DRIVE_TYPE_1001:
    case DRIVE_TYPE_2040:
    case DRIVE_TYPE_3040:
    case DRIVE_TYPE_4040:
    case DRIVE_TYPE_8050:
    case DRIVE_TYPE_8250:
        rc = riot1d_snapshot_read_module(ctx, s) < 0 || riot2d_snapshot_read_module(ctx, s) < 0 ||
                     fdc_snapshot_read_module(s, dnr) < 0
                 ? -1
                 : 0;
        break;
    default:
        break;
    }
    if (rc < 0) {
        log_error(drive_snap_log(), "Unit %u: cannot read the chip modules.", dnr + 8);
        return -1;
    }
    return 0;
}

// The format must hold exactly one %u. Returning a string keeps the name alive while the caller
// passes its c_str() on.
std::string module_name(const char *format, unsigned int dnr)
{
    char name[24];
    std::snprintf(name, sizeof name, format, dnr);
    return name;
}

}  // namespace

// ---------------------------------------------------------------------------

int drive_snapshot_write_module(snapshot_t *s, int save_disks, int save_roms)
{
    const int te = true_emulation();
    // The second argument must match the one used when reading back: 10 goes with hardware-level
    // drives, 8 with their absence.
    if (vdrive_snapshot_write_module(s, te ? 10 : 8) < 0) {
        return -1;
    }
    // No "DRIVE" module is written in this case, and its absence is what tells the reader to
    // switch the emulation off.
    if (!te) {
        return 0;
    }
    // The module has no field for a track that still waits to be written back, and the restore
    // clears that flag, so pending changes are settled before anything is saved.
    for (unsigned int dnr = 0; dnr < 2; dnr++) {
        drive_gcr_flush_track(dnr);
    }
    snapshot_module_t *m = snapshot_module_create(s, "DRIVE", drive_major, drive_minor);
    if (m == nullptr) {
        return -1;
    }
    resource_value_t standard;
    // Falls back to PAL if the setting cannot be read, since the module always carries a video
    // standard.
    const DWORD video = resources_get_value("VideoStandard", &standard) == 0
                            ? static_cast<DWORD>(standard.to_int())
                            : static_cast<DWORD>(MACHINE_SYNC_PAL);
    const bool ok = snapshot_module_write_dword(m, video) == 0 && write_unit(m, drive[0]) == 0 &&
                    write_unit(m, drive[1]) == 0;
    // The close comes first in the condition so that the module is closed even when one of the
    // writes has failed.
    if (snapshot_module_close(m) < 0 || !ok) {
        return -1;
    }
    for (unsigned int dnr = 0; dnr < 2; dnr++) {
        if (drive[dnr].enable && write_chips(s, dnr) < 0) {
            return -1;
        }
    }
    if (save_disks) {
        for (unsigned int dnr = 0; dnr < 2; dnr++) {
            // A loaded GCR form takes precedence, and the sector image is saved only without one.
            // A unit that has neither gets no disk module, which the reader accepts.
            if (drive[dnr].GCR_image_loaded) {
                if (drive_snapshot_write_gcrimage_module(s, dnr) < 0) {
                    return -1;
                }
            } else if (held_image(dnr) != nullptr && drive_snapshot_write_image_module(s, dnr) < 0) {
                return -1;
            }
        }
    }
    if (save_roms) {
        for (unsigned int dnr = 0; dnr < 2; dnr++) {
            if (drive[dnr].enable && drive_snapshot_write_rom_module(s, dnr) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

// The order of the steps matters: check, set types, read chips, apply fields, then disks and ROMs,
// and last enable the drives. A failure after the checks returns -1 without putting the former
// session back.
int drive_snapshot_read_module(snapshot_t *s)
{
    BYTE major, minor;
    snapshot_module_t *m = snapshot_module_open(s, "DRIVE", &major, &minor);
    // The snapshot was taken with the emulation off, so it is switched off here too and the
    // matching 8 is passed on.
    if (m == nullptr) {
        resources_set_value("DriveTrueEmulation", resource_value_t(0));
        return vdrive_snapshot_read_module(s, 8);
    }
    note_version(major, minor, drive_major, drive_minor);
    DWORD video = 0;
    unit_fields_t f[2] = {};
    bool ok = snapshot_module_read_dword(m, &video) == 0 && read_unit(m, &f[0]) && read_unit(m, &f[1]);
    snapshot_module_close(m);
    if (!ok) {
        log_error(drive_snap_log(), "Cannot read the drive module.");
        return -1;
    }
    // Both units are checked before the first setting changes, so a snapshot refused here leaves
    // the running drives as they were.
    for (unsigned int dnr = 0; dnr < 2; dnr++) {
        if (!check_unit(f[dnr], dnr) || !rom_available(s, static_cast<int>(f[dnr].type), dnr)) {
            return -1;
        }
    }
    // A dual drive as unit 8 takes the place of both units, so whatever was stored for unit 9 is
    // dropped.
    if (drive_check_dual(static_cast<int>(f[0].type))) {
        f[1].type = DRIVE_TYPE_NONE;
    }
    if (resources_set_value("DriveTrueEmulation", resource_value_t(1)) < 0) {
        log_error(drive_snap_log(), "Cannot switch hardware-level emulation on.");
        return -1;
    }
    for (unsigned int dnr = 0; dnr < 2; dnr++) {
        set_type(static_cast<int>(f[dnr].type), dnr);
        drive[dnr].byte_ready_active = 0;  // nothing turns while the chips are reset
    }
    // Both ends of the parallel cable go to 0xff before any chip is restored, so no level from the
    // running session is left on it.
    parcable_drive0_write(0xff, 0);
    parcable_drive1_write(0xff, 0);
    for (unsigned int dnr = 0; dnr < 2; dnr++) {
        if (drive[dnr].type != DRIVE_TYPE_NONE && read_chips(s, dnr) < 0) {
            return -1;
        }
    }
    // A separate pass after all chips are read: the saved fields win over anything that loading
    // the chips changed, and the VIA2 registers are in place for the lines derived from them.
    for (unsigned int dnr = 0; dnr < 2; dnr++) {
        apply_unit(f[dnr], dnr);
        if (drive_has_vias(drive[dnr].type)) {
            apply_via2_lines(dnr);
        }
    }
    // The machine applies a new standard without a reset while it reads a snapshot.
    if (resources_set_value("VideoStandard", resource_value_t(static_cast<int>(video))) < 0) {
        log_error(drive_snap_log(), "Unknown video standard %d.", static_cast<int>(video));
        return -1;
    }
    // Needs the half-track and head offset that apply_unit has set, because the GCR reader checks
    // them against the new track lengths. A missing disk module is no error.
    for (unsigned int dnr = 0; dnr < 2; dnr++) {
        if (drive_snapshot_read_image_module(s, dnr) < 0 || drive_snapshot_read_gcrimage_module(s, dnr) < 0) {
            return -1;
        }
    }
    for (unsigned int dnr = 0; dnr < 2; dnr++) {
        if (drive_snapshot_read_rom_module(s, dnr) < 0) {
            return -1;
        }
    }
    for (unsigned int dnr = 0; dnr < 2; dnr++) {
        drive_t *d = &drive[dnr];
        if (d->type == DRIVE_TYPE_NONE) {
            continue;
        }
        // A disk of this session, not of the snapshot, may hold a shorter track.
        if (d->GCR_head_offset >= d->GCR_current_track_size) {
            d->GCR_head_offset = d->GCR_current_track_size > 0 ? d->GCR_head_offset % d->GCR_current_track_size : 0;
        }
        // The unit's disk stays as restored: no new GCR form from its file.
        diskimage_t *image = d->image;
        // drive_enable must find no image, or it could build the GCR data again from the file and
        // replace what was just restored. The pointer is put back right after the call.
        d->image = nullptr;
        d->enable = 1;
        drive_enable(dnr);
        d->image = image;
    }
    // Bus and status display depend on which units are enabled, so they are refreshed once both
    // are done.
    iecbus_update_drive_mask();
    iecbus_update_ports();
    drive_update_ui_status();
    // The same 10 that the writer passes when the emulation is on.
    return vdrive_snapshot_read_module(s, 10);
}

// ---------------------------------------------------------------------------

int drive_snapshot_write_gcrimage_module(snapshot_t *s, unsigned int dnr)
{
    const gcr_image_t *gcr = drive[dnr].gcr;
    if (gcr == nullptr) {
        return -1;
    }
    snapshot_module_t *m = snapshot_module_create(s, module_name("GCRIMAGE%u", dnr).c_str(), gcr_major, gcr_minor);
    if (m == nullptr) {
        return -1;
    }
    // The data and zone arrays go out whole at their full size, whatever the tracks really use.
    // The track lengths follow one by one as dwords, so their byte order is left to the snapshot
    // functions.
    bool ok = snapshot_module_write_byte_array(m, gcr->data, sizeof gcr->data) == 0 &&
              snapshot_module_write_byte_array(m, gcr->speed_zone, sizeof gcr->speed_zone) == 0;
    for (unsigned int i = 0; ok && i < GCR_MAX_TRACKS; i++) {
        ok = snapshot_module_write_dword(m, gcr->track_size[i]) == 0;
    }
    return snapshot_module_close(m) < 0 || !ok ? -1 : 0;
}

int drive_snapshot_read_gcrimage_module(snapshot_t *s, unsigned int dnr)
{
    BYTE major, minor;
    snapshot_module_t *m = snapshot_module_open(s, module_name("GCRIMAGE%u", dnr).c_str(), &major, &minor);
    // A missing module means that no GCR form was saved, which is a normal case and leaves the
    // drive's disk alone.
    if (m == nullptr) {
        return 0;
    }
    note_version(major, minor, gcr_major, gcr_minor);
    drive_t *d = &drive[dnr];
    // Reads into a buffer of its own, so that a short or invalid module does not spoil the GCR
    // data in use. The pointer frees it on each way out.
    std::unique_ptr<gcr_image_t, void (*)(gcr_image_t *)> in(gcr_create_image(), gcr_destroy_image);
    bool ok = snapshot_module_read_byte_array(m, in->data, sizeof in->data) == 0 &&
              snapshot_module_read_byte_array(m, in->speed_zone, sizeof in->speed_zone) == 0;
    for (unsigned int i = 0; ok && i < GCR_MAX_TRACKS; i++) {
        ok = snapshot_module_read_dword(m, &in->track_size[i]) == 0;
    }
    snapshot_module_close(m);
    if (!ok) {
        log_error(drive_snap_log(), "Unit %u: cannot read the GCR image.", dnr + 8);
        return -1;
    }
    // Each length is checked, not just that of the current track, because select_track uses them
    // later as the head moves. A length of zero is refused as well.
    for (unsigned int i = 0; i < GCR_MAX_TRACKS; i++) {
        if (in->track_size[i] < 1 || in->track_size[i] > GCR_MAX_TRACK_SIZE) {
            log_error(drive_snap_log(), "Unit %u: track %u of the GCR image has %lu bytes.", dnr + 8, i + 1,
                      static_cast<unsigned long>(in->track_size[i]));
            return -1;
        }
    }
    // Same slot rule as in select_track. The head must lie within the new track: with a length of
    // 7142, offsets 0 to 7141 pass.
    const unsigned int slot = static_cast<unsigned int>(d->current_half_track / 2 - 1);
    if (static_cast<DWORD>(d->GCR_head_offset) >= in->track_size[slot]) {
        log_error(drive_snap_log(), "Unit %u: head offset %d past track %u.", dnr + 8, d->GCR_head_offset, slot + 1);
        return -1;
    }
    // The disk of the session leaves the drive: written back, then forgotten.
    if (d->image != nullptr) {
        // Has to happen before the copy below, or the old disk file would receive the track of the
        // snapshot.
        drive_gcr_flush_track(dnr);
        // The image may share the drive's GCR buffer. That link is cut so the old image no longer
        // refers to memory that is about to hold another disk.
        if (d->image->gcr == d->gcr) {
            d->image->gcr = nullptr;
        }
        d->image = nullptr;
    }
    // Copies the contents and keeps the buffer, so d->gcr stays valid for everyone who holds it.
    // The track length may have changed, hence the select_track call after it.
    std::memcpy(d->gcr, in.get(), sizeof *d->gcr);
    d->GCR_image_loaded = 1;
    d->GCR_dirty_track = 0;
    select_track(d);
    return 0;
}

// ---------------------------------------------------------------------------

int drive_snapshot_write_image_module(snapshot_t *s, unsigned int dnr)
{
    diskimage_t *image = held_image(dnr);
    if (image == nullptr) {
        return -1;
    }
    snapshot_module_t *m = snapshot_module_create(s, module_name("IMAGE%u", dnr).c_str(), image_major, image_minor);
    if (m == nullptr) {
        return -1;
    }
    // The type is the only header. Track and sector numbers are not stored; the reader works them
    // out again from the geometry of the type.
    bool ok = snapshot_module_write_word(m, static_cast<WORD>(image->type)) == 0;
    BYTE sector[256];
    // The geometry is found by trying: a failed read ends the track, and a track whose sector 0
    // cannot be read ends the disk. Tracks count from 1, sectors from 0.
    for (unsigned int t = 1; ok; t++) {
        unsigned int n = 0;
        while (ok && diskimage_read_sector(image, sector, t, n) == 0) {
            ok = snapshot_module_write_byte_array(m, sector, sizeof sector) == 0;
            n++;
        }
        if (n == 0) {
            break;
        }
    }
    return snapshot_module_close(m) < 0 || !ok ? -1 : 0;
}

int drive_snapshot_read_image_module(snapshot_t *s, unsigned int dnr)
{
    BYTE major, minor;
    snapshot_module_t *m = snapshot_module_open(s, module_name("IMAGE%u", dnr).c_str(), &major, &minor);
    if (m == nullptr) {
        return 0;
    }
    note_version(major, minor, image_major, image_minor);
    WORD type = 0;
    if (snapshot_module_read_word(m, &type) < 0) {
        snapshot_module_close(m);
        log_error(drive_snap_log(), "Unit %u: cannot read the disk image.", dnr + 8);
        return -1;
    }
    off_t size;
    // Sizes in bytes of 256-byte sectors: a D81 has 80 tracks of 40 sectors, 3200 in all, which
    // makes 819200. The D80 has 2083 sectors and the D82 twice that, 4166.
    switch (type) {
    case DISK_IMAGE_TYPE_D81: size = 819200; break;
    case DISK_IMAGE_TYPE_D80: size = 533248; break;
    case DISK_IMAGE_TYPE_D82: size = 1066496; break;
    default:
        snapshot_module_close(m);
        log_error(drive_snap_log(), "Snapshot of disk image unknown (type %d)", type);
        return -1;
    }
    const char *dir = std::getenv("TMPDIR");
    // mkstemp replaces the six X characters in place, so the string must be writable and
    // afterwards holds the real file name.
    std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zekoimageXXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        snapshot_module_close(m);
        log_error(drive_snap_log(), "Could not create temporary file");
        log_error(drive_snap_log(), "filename=%s", name.c_str());
        return -1;
    }
    const BYTE zero = 0;
    // Writing a single byte at the last position gives the file its full length, with the gap
    // reading as zeros: for a D81 the byte goes to offset 819199.
    const bool sized = lseek(fd, size - 1, SEEK_SET) == size - 1 && write(fd, &zero, 1) == 1;
    close(fd);
    if (!sized) {
        snapshot_module_close(m);
        unlink(name.c_str());
        log_error(drive_snap_log(), "Could not create large temporary file");
        return -1;
    }
    const unsigned int unit = dnr + 8;
    vdrive_t *vdrive = nullptr;
    // The image is attached while still blank and then filled through the normal sector writes.
    // Until zfile_close_action is called below, each failure has to remove the file itself.
    if (attach_disk_image(unit, name.c_str()) < 0 || (vdrive = attach_get_vdrive(unit)) == nullptr ||
        vdrive->image == nullptr) {
        snapshot_module_close(m);
        unlink(name.c_str());
        log_error(drive_snap_log(), "Invalid Disk Image");
        return -1;
    }
    char request[64];
    std::snprintf(request, sizeof request, "Disk image unit #%u imported from snapshot", unit);
    // From here on the temporary file is deleted when the image is closed, so the remaining code
    // does not unlink it.
    zfile_close_action(name.c_str(), ZFILE_DEL, request);
    diskimage_t *image = vdrive->image;
    BYTE sector[256];
    unsigned int t = 1, n = 0;
    // No sector count is stored, so a failed read is taken as the end of the data. The loop
    // therefore cannot tell a short module from a complete one.
    while (snapshot_module_read_byte_array(m, sector, sizeof sector) == 0) {
        if (diskimage_write_sector(image, sector, t, n) < 0) {
            // Past the last sector of the track: the first of the next one.
            t++, n = 0;
            // The sector already read is tried again at the new place. On a D81, sector 40 of
            // track 1 is refused and the same bytes go to track 2, sector 0. A second refusal
            // means that the disk is full.
            if (diskimage_write_sector(image, sector, t, n) < 0) {
                break;
            }
        }
        n++;
    }
    snapshot_module_close(m);
    // The block map was read when the file was attached and still blank, so it has to be fetched
    // again from the restored sectors.
    vdrive_bam_reread(unit);
    return 0;
}

// ---------------------------------------------------------------------------

int drive_snapshot_write_rom_module(snapshot_t *s, unsigned int dnr)
{
    const drive_t *d = &drive[dnr];
    size_t offset, size;
    // Also fails for an empty unit, since DRIVE_TYPE_NONE has no ROM area.
    if (!rom_area(d->type, &offset, &size)) {
        return -1;
    }
    BYTE rom[DRIVE_ROM_SIZE];
    // Works on a copy, because the running drive still needs its patched ROM.
    std::memcpy(rom, d->rom, sizeof rom);
    // Saved as loaded: without the idle patch.
    if (d->type == DRIVE_TYPE_1541 && d->idling_method == DRIVE_IDLE_TRAP_IDLE) {
        for (int i = 0; i < 5; i++) {
            // The first address, $EC9B, becomes index 0x6c9b, which lies inside the saved part
            // from 0x4000 to 0x7fff.
            rom[idle_addrs[i] - 0x8000] = d->rom_idle_orig[i];
        }
    }
    snapshot_module_t *m = snapshot_module_create(s, module_name("DRIVEROM%u", dnr).c_str(), rom_major, rom_minor);
    if (m == nullptr) {
        return -1;
    }
    const bool ok = snapshot_module_write_byte_array(m, rom + offset, size) == 0;
    return snapshot_module_close(m) < 0 || !ok ? -1 : 0;
}

int drive_snapshot_read_rom_module(snapshot_t *s, unsigned int dnr)
{
    BYTE major, minor;
    snapshot_module_t *m = snapshot_module_open(s, module_name("DRIVEROM%u", dnr).c_str(), &major, &minor);
    // Without the module the drive keeps the ROM it has; rom_available has already made sure that
    // there is one.
    if (m == nullptr) {
        return 0;
    }
    note_version(major, minor, rom_major, rom_minor);
    drive_t *d = &drive[dnr];
    size_t offset, size;
    if (!rom_area(d->type, &offset, &size)) {
        snapshot_module_close(m);
        log_error(drive_snap_log(), "Unit %u: a ROM for drive type %d.", dnr + 8, d->type);
        return -1;
    }
    BYTE rom[DRIVE_ROM_SIZE];
    // The saved part lands at the start of the buffer, not at its offset. The drive's copy is
    // touched only after the whole part has been read.
    const bool ok = snapshot_module_read_byte_array(m, rom, size) == 0;
    snapshot_module_close(m);
    if (!ok) {
        log_error(drive_snap_log(), "Unit %u: cannot read the ROM.", dnr + 8);
        return -1;
    }
    std::memcpy(d->rom + offset, rom, size);
    if (d->type == DRIVE_TYPE_1541) {
        unsigned long sum = 0;
        for (size_t i = 0; i < size; i++) {
            sum += rom[i];
        }
        if (sum != rom1541_sum) {
            log_warning(drive_snap_log(), "Unknown 1541 ROM image.  Sum: %lu.", sum);
        }
        // The original bytes are noted before the idle method is set again, since that may patch
        // the same places. In the other order the patch itself would be remembered as the original
        // ROM.
        for (int i = 0; i < 5; i++) {
            d->rom_idle_orig[i] = d->rom[idle_addrs[i] - 0x8000];
        }
        drive_set_idling_method(d->idling_method, dnr);
    }
    return 0;
}

// Closes the log if it was opened and returns to the unopened state, so the next message opens it
// afresh.
void drive_snapshot_reset_for_tests()
{
    if (snap_log != LOG_ERR) {
        log_close(snap_log);
    }
    snap_log = LOG_ERR;
}
