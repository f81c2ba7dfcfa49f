// The hardware-level drives of units 8 and 9: types, ROMs, the rotating GCR
// disk under the head, write-back and the status display.
#include "drive/drive.h"
#include "drive/drive_internal.h"

#include <cstdlib>
#include <cstring>

#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/log.h"
#include "core/main.h"
#include "core/resources.h"
#include "core/sysfile.h"
#include "drive/cia1571.h"
#include "drive/cia1581.h"
#include "drive/drivecpu.h"
#include "drive/drivemem.h"
#include "drive/drivesettings.h"
#include "drive/drivesettings_internal.h"
#include "drive/fdc.h"
#include "drive/fdc_internal.h"
#include "drive/iecbus.h"
#include "drive/iecbus_internal.h"
#include "drive/parcable.h"
#include "drive/parcable_internal.h"
#include "drive/riot1d.h"
#include "drive/riot2d.h"
#include "drive/via1d.h"
#include "drive/via2d.h"
#include "drive/wd1770.h"
#include "drive/wd1770_internal.h"
#include "frontend/statusbar.h"
#include "frontend/ui.h"
#include "peripherals/disk/diskimage.h"
#include "peripherals/disk/gcr.h"
#include "peripherals/serial/parallel.h"
#include "peripherals/serial/serial.h"

// Turns disk images into GCR tracks and moves a read/write head over them in step with the drive
// clocks. The settings pick a type for each unit, the ROM of that type is copied into the unit,
// and attaching an image encodes its sectors into the track buffer. Rotation is lazy: calls that
// touch the head first catch up from the last clock noted. A written track is decoded back into
// the image when the head moves, the side changes, or the unit is disabled, detached or shut down.
// drive_init must run before a drive can be enabled.
drive_t drive[2];
drive_context_t drive_context[2];
clk_t drive_clk[2];
int drive_led_color[2];

namespace {

// The hook passes a unit number but the dialog takes no argument, so the number is dropped here.
int ask_extend(unsigned int) { return ui_extend_image_dialog(); }

}  // namespace

// Callers test each pointer for null first, so a hook may be cleared. A null extend dialog counts
// as the answer no.
drive_hooks_t drive_hooks = {ui_display_drive_led, ui_display_drive_track, ui_enable_drive_status,
                             ask_extend};

namespace {

// Bits passing the head in one million drive clock cycles, by row and speed zone. Row 1 is half of
// row 0 because the drive then runs at 2 MHz and counts twice as many cycles in the same time.
constexpr int bit_rates[2][4] = {{250000, 266667, 285714, 307692}, {125000, 133333, 142857, 153846}};

// The images as loaded. install_rom copies them into a unit, so patches made there leave these
// buffers unchanged for the other unit and for a later reinstall.
BYTE rom1541[0x8000];
BYTE rom1541ii[0x4000];
BYTE rom1571[0x8000];
BYTE rom1581[0x8000];
BYTE rom2031[0x4000];
BYTE rom1001[0x4000];
BYTE rom2040[0x2000];
BYTE rom3040[0x3000];
BYTE rom4040[0x3000];

// The file name is kept as a pointer, so a name given to drive_reload_rom must stay valid for as
// long as a load may still use it.
struct rom_t {
    const char *label;  // for the messages
    const char *emulation;
    const char *file;
    BYTE *buffer;
    int min_size;
    int max_size;
    int loaded;
};

// These values index both rom_files and roms, so the three lists must keep the same order.
enum { ROM_1541, ROM_1541II, ROM_1571, ROM_1581, ROM_2031, ROM_2040, ROM_3040, ROM_4040, ROM_1001, ROM_COUNT };

// The default names, kept apart from roms because drive_reload_rom overwrites the name there and
// the test reset has to bring it back.
constexpr const char *rom_files[ROM_COUNT] = {"dos1541", "d1541II", "dos1571", "dos1581", "dos2031",
                                             "dos2040", "dos3040", "dos4040", "dos1001"};

// Minimum and maximum size are equal except for the 1541, which takes an image from 16K to 32K.
rom_t roms[ROM_COUNT] = {
    {"1541", "1541", "dos1541", rom1541, 0x4000, 0x8000, 0},
    {"1541-II", "1541-II", "d1541II", rom1541ii, 0x4000, 0x4000, 0},
    {"1571", "1571", "dos1571", rom1571, 0x8000, 0x8000, 0},
    {"1581", "1581", "dos1581", rom1581, 0x8000, 0x8000, 0},
    {"2031", "2031", "dos2031", rom2031, 0x4000, 0x4000, 0},
    {"2040", "2040", "dos2040", rom2040, 0x2000, 0x2000, 0},
    {"3040", "3040", "dos3040", rom3040, 0x3000, 0x3000, 0},
    {"4040", "4040", "dos4040", rom4040, 0x3000, 0x3000, 0},
    {"1001", "1001/8050/8250", "dos1001", rom1001, 0x4000, 0x4000, 0},
};
// Set by load_rom after a successful 1541 load. It can be less than the 32K buffer.
int rom1541_size;

// Ties a drive type to its ROM and its bus. Several types may name the same ROM.
struct type_info_t {
    int type;
    int rom;
    int offset;  // where the ROM goes in the unit's copy
    int dual;
    int ieee;
};

// Offset plus ROM size comes to 0x8000 in each row, so a ROM ends at the top of the unit's 32K
// copy: the 2040 has 0x6000 + 0x2000, the 3040 has 0x5000 + 0x3000. DRIVE_TYPE_NONE has no row, so
// find_type gives null for it.
constexpr type_info_t types[] = {
    {DRIVE_TYPE_1541, ROM_1541, 0, 0, 0},       {DRIVE_TYPE_1541II, ROM_1541II, 0x4000, 0, 0},
    {DRIVE_TYPE_1571, ROM_1571, 0, 0, 0},       {DRIVE_TYPE_1581, ROM_1581, 0, 0, 0},
    {DRIVE_TYPE_2031, ROM_2031, 0x4000, 0, 1},  {DRIVE_TYPE_2040, ROM_2040, 0x6000, 1, 1},
    {DRIVE_TYPE_3040, ROM_3040, 0x5000, 1, 1},  {DRIVE_TYPE_4040, ROM_4040, 0x5000, 1, 1},
    {DRIVE_TYPE_1001, ROM_1001, 0x4000, 0, 1},  {DRIVE_TYPE_8050, ROM_1001, 0x4000, 1, 1},
    {DRIVE_TYPE_8250, ROM_1001, 0x4000, 1, 1},
};

// Null means an unknown type or no drive at all; callers that accept DRIVE_TYPE_NONE test for it
// separately.
const type_info_t *find_type(int type)
{
    for (const type_info_t &t : types) {
        if (t.type == type) {
            return &t;
        }
    }
    return nullptr;
}

// While this is false the setting functions just store their values, and drive_init applies them
// later.
bool initialized = false;
// Before the first load, drive_reload_rom merely notes the new name; afterwards it loads the file
// at once.
bool roms_loaded_once = false;
bool contexts_set_up = false;
log_t drive_log = LOG_ERR;
int pal_rate = 0;
int ntsc_rate = 0;
int true_emulation = 0;
// The wanted types, which may be set before drive_init and are checked there against the loaded
// ROMs and the bus. They also decide whether a dual drive leaves room for unit 9.
int type_setting[2] = {DRIVE_TYPE_1541, DRIVE_TYPE_NONE};
// Held outside drive_t so that a method chosen before drive_init is still there when it fills in
// the unit.
int idle_setting[2] = {DRIVE_IDLE_TRAP_IDLE, DRIVE_IDLE_TRAP_IDLE};

// Entry n tells how far the disk turns in n cycles: whole bits, and the rest in 1/65536 of a bit.
// In row 0, zone 0 a cycle is 0.25 bit, so n = 7 gives 1.75 bits, stored as bits 1 and accum
// 49152.
void rotation_table_build(int row, drive_t *drv)
{
    for (int z = 0; z < 4; z++) {
        for (int n = 0; n < DRIVE_ROTATION_TABLE_SIZE; n++) {
            const double x = static_cast<double>(bit_rates[row][z]) * n / 1000000.0;
            const int bits = static_cast<int>(x);
            drv->rotation_table[z][n].bits = bits;
            drv->rotation_table[z][n].accum = static_cast<int>((x - bits) * 65536.0);
        }
    }
}

// Works out the zone from where the pointer stands in the table, so it must point at the start of
// a zone row or be null. Null, as before the first setup, counts as zone 0.
int table_zone(const drive_t *drv)
{
    if (drv->rotation_table_ptr == nullptr) {
        return 0;
    }
    return static_cast<int>((drv->rotation_table_ptr - drv->rotation_table[0]) / DRIVE_ROTATION_TABLE_SIZE);
}

// Switches the bit rates but keeps the zone, and drops the fraction and the bits not yet used.
// Callers with a turning disk rotate first, so that whole bytes already passed are counted at the
// old rate.
void reset_rotation(int row, drive_t *drv)
{
    const int zone = table_zone(drv);
    rotation_table_build(row, drv);
    drv->rotation_table_ptr = drv->rotation_table[zone];
    drv->accum = 0;
    drv->bits_moved = 0;
}

// The value 6 is bit 0x04, the motor, together with bit 0x02 from the PCR. With either one missing
// the disk is not moved and its clock is left alone.
inline void rotate_if_turning(drive_t *drv)
{
    if (drv->byte_ready_active == 6) {
        drive_rotate_disk(drv);
    }
}

inline BYTE *head_ptr(drive_t *drv) { return drv->GCR_track_start_ptr + drv->GCR_head_offset; }

// Wraps at the end of the track. The track size must not be 0, which drive_rotate_disk makes sure
// of before it gets here.
inline void advance_head(drive_t *drv, int bytes)
{
    drv->GCR_head_offset = (drv->GCR_head_offset + bytes) % drv->GCR_current_track_size;
}

// A sync mark is at least ten 1 bits in a row. The byte under the head must be 0xff, and the two
// missing bits come from the end of the byte before it or the start of the byte after it. While
// writing there is no sync.
bool in_sync_mark(const drive_t *drv)
{
    if (!drv->current_read_mode || drv->GCR_current_track_size == 0 || drv->GCR_track_start_ptr == nullptr) {
        return false;
    }
    const BYTE *track = drv->GCR_track_start_ptr;
    const int size = drv->GCR_current_track_size;
    const int off = drv->GCR_head_offset;
    if (track[off] != 0xff) {
        return false;
    }
    // The track is a ring, so the byte before offset 0 is the last one of the track.
    const BYTE prev = track[off == 0 ? size - 1 : off - 1];
    if ((prev & 3) == 3) {
        return true;
    }
    const BYTE next = track[off == size - 1 ? 0 : off + 1];
    // The next byte counts once at least two of its bits have passed the head, as its top two bits
    // are what completes the ten.
    return drv->rotation_bits_left > 1 && (next & 0xc0) == 0xc0;
}

// The default is the highest half track whose slot, num / 2 - 1, still lies inside the GCR buffer:
// for N tracks, (2N + 1) / 2 - 1 gives N - 1.
int max_half_track(int type)
{
    switch (type) {
    case DRIVE_TYPE_1541:
    case DRIVE_TYPE_1541II:
    case DRIVE_TYPE_2031:
        return DRIVE_HALF_TRACKS_1541;
    case DRIVE_TYPE_1571:
        return DRIVE_HALF_TRACKS_1571;
    default:
        return 2 * static_cast<int>(GCR_MAX_TRACKS) + 1;
    }
}

// Reads drv->type, so the type has to be set before the call. Without a type the old contents
// stay. The maximum size is copied, not the size of the file loaded.
void install_rom(unsigned int dnr)
{
    drive_t *drv = &drive[dnr];
    const type_info_t *t = find_type(drv->type);
    if (t == nullptr) {
        return;
    }
    const rom_t &rom = roms[t->rom];
    std::memcpy(drv->rom + t->offset, rom.buffer, static_cast<size_t>(rom.max_size));
    if (drv->type == DRIVE_TYPE_1541) {
        // Drive addresses, while the copy starts at 0x8000: 0xec9b is index 0x6c9b. The original
        // bytes are saved here before patch_idle can overwrite them, so patch_idle must use the
        // same list in the same order.
        const int addrs[5] = {0xec9b, 0xeae4, 0xeae5, 0xeae8, 0xeae9};
        for (int i = 0; i < 5; i++) {
            drv->rom_idle_orig[i] = drv->rom[addrs[i] - 0x8000];
        }
    }
    // Patched after the copy, so that each install puts these bytes back over the fresh ROM.
    if (drv->type == DRIVE_TYPE_1581) {
        drv->rom[0xaf6f - 0x8000] = 0x4c;
        drv->rom[0xaf70 - 0x8000] = 0xca;
        drv->rom[0xaf71 - 0x8000] = 0xaf;
        drv->rom[0xc0be - 0x8000] = 0x00;
    }
}

// Puts the idle trap into the ROM copy of a 1541 or takes it out again from the bytes install_rom
// saved. It can run repeatedly, but only after install_rom, or there are no original bytes to
// restore.
void patch_idle(unsigned int dnr)
{
    drive_t *drv = &drive[dnr];
    if (drv->type != DRIVE_TYPE_1541) {
        return;
    }
    const int addrs[5] = {0xec9b, 0xeae4, 0xeae5, 0xeae8, 0xeae9};
    for (int i = 0; i < 5; i++) {
        drv->rom[addrs[i] - 0x8000] =
            drv->idling_method == DRIVE_IDLE_TRAP_IDLE ? (i == 0 ? 0x00 : 0xea) : drv->rom_idle_orig[i];
    }
}

// Has to run again whenever cpu_mhz changes, because the sync factor is multiplied by it. The test
// for 0 keeps an unset NTSC rate from matching; the PAL branch then does nothing if its rate is
// unset too.
void apply_video_standard()
{
    if (machine_get_cycles_per_second() == ntsc_rate && ntsc_rate != 0) {
        drive_set_ntsc_sync_factor();
    } else {
        drive_set_pal_sync_factor();
    }
}

// The unit's serial-bus and cable outputs released.
void release_bus(unsigned int dnr)
{
    iecbus_unit_t &u = iecbus_get_state()->unit[dnr];
    u.drv_bus = 0xff;
    u.drv_data = 0xff;
    parallel_cable_drive_value[dnr] = 0xff;
}

// The value -1 matches no half track, so the next drive_update_ui_status draws the track again;
// the LED is forgotten in the same way.
void reset_status_display()
{
    int mask = 0;
    for (int i = 0; i < 2; i++) {
        if (drive[i].enable) {
            drive[i].old_led_status = -1;
            drive[i].old_half_track = -1;
        }
    }
    if (drive[0].enable) {
        mask |= 1;
    }
    // A dual drive in unit 8 also takes the display of unit 9: enabled alone, it gives mask 3.
    if (drive[1].enable || (drive[0].enable && drive_check_dual(drive[0].type))) {
        mask |= 2;
    }
    if (drive_hooks.enable_status != nullptr) {
        drive_hooks.enable_status(mask, drive_led_color);
    }
}

// Adds tracks 36 to 40 to a 35-track image, filled with zeros. A sector that cannot be written is
// logged and the rest still follow.
void extend_image(unsigned int dnr)
{
    drive_t *drv = &drive[dnr];
    static const BYTE zeros[256] = {};
    drv->image->tracks = 40;
    for (unsigned int t = 36; t <= 40; t++) {
        for (int s = 0; s < diskimage_sector_per_track(DISK_IMAGE_TYPE_D64, t); s++) {
            if (diskimage_write_sector(drv->image, zeros, t, static_cast<unsigned int>(s)) < 0) {
                log_error(drv->log, "Could not update T:%u S:%d.", t, s);
            }
        }
    }
}

// The ID bytes go into the sector headers made by read_image_gcr, so this has to run before it. If
// the sector cannot be read, the previous ID stays.
int read_disk_id(unsigned int dnr)
{
    drive_t *drv = &drive[dnr];
    BYTE buf[256];
    const int rc = diskimage_read_sector(drv->image, buf, 18, 0);
    if (rc != 0) {
        return rc;
    }
    drv->diskID1 = buf[162];
    drv->diskID2 = buf[163];
    return 0;
}

// The index is the track number less one. With sides false, tracks beyond the 1541 range keep the
// size they had.
void set_zone_sizes(drive_t *drv, bool sides)
{
    for (unsigned int i = 0; i < GCR_MAX_TRACKS; i++) {
        const int zone = sides ? diskimage_speed_map_1571(i)
                               : (i < DISK_IMAGE_MAX_TRACKS_1541 ? diskimage_speed_map_1541(i) : -1);
        if (zone >= 0) {
            drv->gcr->track_size[i] = static_cast<DWORD>(drive_raw_track_size[zone]);
        }
    }
}

// Encodes the image into the unit's track buffer. DOS error codes reported for a sector are
// rebuilt as faults on the disk, so the drive ROM finds them by itself. A bad sector does not fail
// the attach, as the result is 0 in each case.
int read_image_gcr(unsigned int dnr)
{
    drive_t *drv = &drive[dnr];
    // A 1571 uses the two-sided map even for a one-sided image, because its head can reach the
    // second side.
    const bool sides = drv->image->type == DISK_IMAGE_TYPE_D71 || drv->type == DRIVE_TYPE_1571;
    set_zone_sizes(drv, sides);
    // The sizes have just changed, so the head position and the current track size are taken again
    // from the new ones.
    drive_set_half_track(drv->current_half_track, drv);
    const int image_type = drv->image->type == DISK_IMAGE_TYPE_D71 ? DISK_IMAGE_TYPE_D71 : DISK_IMAGE_TYPE_D64;
    for (int t = 1; t <= drv->image->tracks && t <= static_cast<int>(GCR_MAX_TRACKS); t++) {
        BYTE *slot = drv->gcr->data + (t - 1) * GCR_MAX_TRACK_SIZE;
        // Whatever the sectors do not cover is left as 1 bits.
        std::memset(slot, 0xff, GCR_MAX_TRACK_SIZE);
        const int sectors = diskimage_sector_per_track(image_type, static_cast<unsigned int>(t));
        for (int s = 0; s < sectors; s++) {
            BYTE data[256];
            const int rc = diskimage_read_sector(drv->image, data, static_cast<unsigned int>(t),
                                                 static_cast<unsigned int>(s));
            // Results 0 and 20 to 29 are encoded below. With others the sector's place keeps its
            // 0xff filling and has no header to be found.
            if (rc < 0 || (rc > 0 && (rc < 20 || rc > 29))) {
                log_error(drv->log, "Cannot read T:%d S:%d from disk image.", t, s);
                continue;
            }
            // Error 21 means no sync on the track: a track of zeros holds no 0xff byte, so
            // in_sync_mark cannot be true there and the other sectors need no encoding.
            if (rc == 21) {
                std::memset(slot, 0, GCR_MAX_TRACK_SIZE);
                break;
            }
            BYTE block[260];
            // Error 22 gets a wrong block mark. The write-back looks for the same 0x07 when it
            // decodes the block.
            block[0] = rc == 22 ? 0xff : 0x07;
            std::memcpy(block + 1, data, 256);
            BYTE sum = 0;
            for (BYTE b : data) {
                sum ^= b;
            }
            // Error 23 is a bad data checksum. The right one is the XOR of the 256 data bytes;
            // inverting it makes sure it differs.
            block[257] = rc == 23 ? static_cast<BYTE>(~sum) : sum;
            block[258] = block[259] = 0;
            // The error code goes along as well, since the sector header is made inside this call.
            gcr_convert_sector_to_gcr(block, slot + s * GCR_SECTOR_SIZE, static_cast<unsigned int>(t),
                                      static_cast<unsigned int>(s), drv->diskID1, drv->diskID2,
                                      static_cast<BYTE>(rc));
        }
    }
    return 0;
}

// The flag is stored before the loop because drive_enable and drive_disable read it, the latter to
// decide about the serial traps. Before drive_init the value is just noted.
int set_true_emulation(resource_value_t value, intptr_t)
{
    true_emulation = value.to_int() != 0;
    if (!initialized) {
        return 0;
    }
    for (unsigned int i = 0; i < 2; i++) {
        if (true_emulation) {
            if (drive[i].type != DRIVE_TYPE_NONE) {
                drive[i].enable = 1;
                drive_enable(i);
            }
            drivecpu_resync_clk(&drive_context[i]);
        } else if (drive[i].enable) {
            drive_disable(i);
        }
    }
    return 0;
}

// Takes the type through the bus check, the dual drive rule and the ROM check before installing
// it. Before drive_init an accepted type is merely stored, as ROMs and bus cannot be judged yet.
int set_type(resource_value_t value, intptr_t dnr)
{
    const unsigned int unit = static_cast<unsigned int>(dnr);
    int type = value.to_int();
    if (find_type(type) == nullptr && type != DRIVE_TYPE_NONE) {
        return -1;
    }
    // The bus is judged once the drives run: a settings file is read before
    // the interfaces that offer IEEE-488 are attached.
    const int caps = iecbus_get_bus_caps();
    if (initialized && !drive_check_type_allowed(type, unit, caps)) {
        // Falls back to a drive the bus can carry: a 1541 on the serial bus, a 2031 if there is
        // only IEEE-488, otherwise none.
        type = (caps & 1) ? DRIVE_TYPE_1541 : (caps & 2) ? DRIVE_TYPE_2031 : DRIVE_TYPE_NONE;
    }
    if (unit == 0 && drive_check_dual(type)) {
        log_warning(drive[0].log, "Dual disk drive disables second emulated drive");
        // Goes through the resource, so this function runs a second time for unit 1 and shuts that
        // drive down before unit 0 changes.
        resources_set_value("Drive9Type", resource_value_t(DRIVE_TYPE_NONE));
    }
    // The opposite order: with a dual drive already in unit 8, unit 9 is kept at none and the
    // setting still succeeds.
    if (unit == 1 && type != DRIVE_TYPE_NONE && drive_check_dual(type_setting[0])) {
        log_warning(drive[1].log, "Dual disk drive disables second emulated drive");
        type = DRIVE_TYPE_NONE;
    }
    if (!initialized) {
        type_setting[unit] = type;
        drive[unit].type = type;
        return 0;
    }
    // Also refuses a type whose ROM is not loaded; the old drive then stays as it was.
    if (type != DRIVE_TYPE_NONE && drive_check_type(type, unit) <= 0) {
        return -1;
    }
    if (type == DRIVE_TYPE_NONE) {
        drive_disable(unit);
        type_setting[unit] = 0;
        drive[unit].type = 0;
        return 0;
    }
    if (type != drive[unit].type) {
        drive_set_half_track(drive_type_double_density(type) ? 76 : 36, &drive[unit]);
    }
    if (drive_set_type(type, unit) < 0) {
        return -1;
    }
    type_setting[unit] = type;
    // Without true emulation the type is installed but the drive does not start;
    // set_true_emulation enables it later.
    if (true_emulation) {
        drive[unit].enable = 1;
        drive_enable(unit);
    }
    return 0;
}

// The last value of a row reaches the setter as its second argument, here the drive index 0 or 1.
// The row of nulls ends the list.
const resource_t resources[] = {
    {"DriveTrueEmulation", RES_INTEGER, 0, &true_emulation, set_true_emulation, 0},
    {"Drive8Type", RES_INTEGER, DRIVE_TYPE_1541, &type_setting[0], set_type, 0},
    {"Drive9Type", RES_INTEGER, DRIVE_TYPE_NONE, &type_setting[1], set_type, 1},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

}  // namespace

// Bytes on one track in each speed zone, at five turns a second: 250000 bits / 5 / 8 = 6250, and
// 307692 / 5 / 8 gives 7692 with the fraction dropped.
const int drive_raw_track_size[4] = {6250, 6666, 7142, 7692};

int drive_init_resources()
{
    if (resources_register(resources) < 0) {
        return -1;
    }
    return drive_settings_init_resources();
}

// The subtraction is unsigned, so a unit below 8 wraps to a huge number and the one comparison
// rejects it: unit 7 does not become -1.
int drive_unit_at_hardware_level(unsigned int unit)
{
    const unsigned int dnr = unit - 8;
    return dnr < 2 && true_emulation && drive[dnr].enable && drive[dnr].type != DRIVE_TYPE_NONE ? 1 : 0;
}

int drive_is_initialized() { return initialized ? 1 : 0; }

namespace {

// A failed load clears the loaded flag even if an earlier load had worked, so the type is refused
// from then on. The other ROMs are not affected.
int load_rom(int i)
{
    rom_t &rom = roms[i];
    const int size = sysfile_load(rom.file, rom.buffer, rom.min_size, rom.max_size);
    if (size < 0) {
        log_error(drive_log, "%s ROM image not found.  Hardware-level %s emulation is not available.",
                  rom.label, rom.emulation);
        rom.loaded = 0;
        return -1;
    }
    rom.loaded = 1;
    if (i == ROM_1541) {
        rom1541_size = size;
        unsigned long sum = 0;
        // A short image is summed at the end of the 32K buffer: for 16K the loop runs from 0x4000
        // to 0x7fff.
        for (int k = 0x8000 - size; k < 0x8000; k++) {
            sum += rom.buffer[k];
        }
        // An unknown sum gives no more than a warning, and the ROM is used all the same.
        if (sum != 1988651UL) {
            log_warning(drive_log, "Unknown 1541 ROM image.  Sum: %lu.", sum);
        }
    }
    return 0;
}

}  // namespace

// One ROM is enough for success, since a missing one disables just the types that need it.
int drive_load_all_roms()
{
    int any = 0;
    roms_loaded_once = true;
    for (int i = 0; i < ROM_COUNT; i++) {
        if (load_rom(i) == 0) {
            any = 1;
        }
    }
    if (!any) {
        log_error(drive_log, "No ROM image found at all!  Hardware-level emulation is not available.");
        return -1;
    }
    return 0;
}

// Loads into the shared buffer only. A unit goes on with its own copy until install_rom runs for
// it, and types that share a ROM share the new name too.
int drive_reload_rom(int type, const char *name)
{
    const type_info_t *t = find_type(type);
    if (t == nullptr) {
        return -1;
    }
    roms[t->rom].file = name;
    return roms_loaded_once ? load_rom(t->rom) : 0;
}

// Runs once. The unit number and the pointers are filled in before the chips are set up, because
// their setup uses them, such as the number in the CIA's name.
void drive_setup_context()
{
    if (contexts_set_up) {
        return;
    }
    for (int i = 0; i < 2; i++) {
        drive_context_t &ctx = drive_context[i];
        ctx.mynumber = i;
        ctx.clk_ptr = &drive_clk[i];
        ctx.drive_ptr = &drive[i];
        ctx.iec_write = i == 0 ? iecbus_drive0_write : iecbus_drive1_write;
        ctx.iec_read = i == 0 ? iecbus_drive0_read : iecbus_drive1_read;
        ctx.parallel_cable_write = i == 0 ? parcable_drive0_write : parcable_drive1_write;
        ctx.parallel_set_bus = i == 0 ? parallel_drive0_set_bus : parallel_drive1_set_bus;
        ctx.parallel_set_eoi = i == 0 ? drive0_parallel_set_eoi : drive1_parallel_set_eoi;
        ctx.parallel_set_dav = i == 0 ? drive0_parallel_set_dav : drive1_parallel_set_dav;
        ctx.parallel_set_ndac = i == 0 ? drive0_parallel_set_ndac : drive1_parallel_set_ndac;
        ctx.parallel_set_nrfd = i == 0 ? drive0_parallel_set_nrfd : drive1_parallel_set_nrfd;
        drivecpu_setup_context(&ctx);
        via1d_setup_context(&ctx);
        via2d_setup_context(&ctx);
        cia1571_setup_context(&ctx);
        cia1581_setup_context(&ctx);
        riot1d_setup_context(&ctx);
        riot2d_setup_context(&ctx);
        drivecpu_init(&ctx);
    }
    contexts_set_up = true;
}

// The steps build on each other: contexts, logs and GCR buffers, then the ROMs, then the types
// checked against them, then the head and the CPU, and enabling last. With no ROM at all it
// returns -1, but the module still counts as initialized.
int drive_init(int pal_cycles_per_sec, int ntsc_cycles_per_sec)
{
    if (initialized) {
        return 0;
    }
    drive_setup_context();
    pal_rate = pal_cycles_per_sec;
    ntsc_rate = ntsc_cycles_per_sec;
    if (drive_log == LOG_ERR) {
        drive[0].log = log_open("Drive 8");
        drive[1].log = log_open("Drive 9");
        drive_log = log_open("Drive");
    }
    for (int i = 0; i < 2; i++) {
        drive[i].clk = &drive_clk[i];
        drive_clk[i] = 0;
        // The GCR disks exist whatever the ROMs, so that no path meets a null one.
        if (drive[i].gcr == nullptr) {
            drive[i].gcr = gcr_create_image();
        }
    }
    const int roms_ok = drive_load_all_roms();
    for (int i = 0; i < 2; i++) {
        drive[i].drive_ram2_ptr = drive[i].drive_ram4_ptr = drive[i].drive_ram6_ptr = nullptr;
        drive[i].drive_ram8_ptr = drive[i].drive_ramA_ptr = nullptr;
        release_bus(i);
    }
    log_message(drive_log, "Finished loading ROM images.");
    // Set before the loops because drive_enable refuses to work without it.
    initialized = true;
    for (unsigned int i = 0; i < 2; i++) {
        drive[i].type = type_setting[i];
        // A type that cannot run here, for want of its ROM or its bus, turns into no drive instead
        // of stopping the start.
        if (drive_check_type(drive[i].type, i) <= 0) {
            drive[i].type = type_setting[i] = DRIVE_TYPE_NONE;
        }
        install_rom(i);
        // The unit number travels inside the data pointer itself; drive_clk_overflow_callback
        // casts it back.
        clk_guard_add_callback(&drive_context[i].clk_guard, drive_clk_overflow_callback,
                               reinterpret_cast<void *>(static_cast<intptr_t>(i)));
        drive_t *drv = &drive[i];
        drv->byte_ready = 1;
        drv->GCR_write_value = 0x55;
        drv->read_write_mode = 0x20;
        drv->current_read_mode = 1;
        drv->cpu_mhz = drv->type == DRIVE_TYPE_1581 ? 2 : 1;
        // Neither the motor bit nor the PCR bit is set, so the disk stands still until both are.
        drv->byte_ready_active = 0;
        drv->GCR_dirty_track = 0;
        drv->GCR_head_offset = 0;
        drv->attach_clk = drv->detach_clk = drv->attach_detach_clk = 0;
        drv->rotation_last_clk = 0;
        drv->bits_moved = drv->accum = drv->rotation_bits_left = 0;
        drv->mode_change_pending = 0;
        drv->GCR_image_loaded = 0;
        drv->side = 0;
        for (unsigned int t = 0; t < GCR_MAX_TRACKS; t++) {
            const int zone = t < DISK_IMAGE_MAX_TRACKS_1541 ? diskimage_speed_map_1541(t)
                                                           : diskimage_speed_map_1571(t);
            drv->gcr->track_size[t] = static_cast<DWORD>(drive_raw_track_size[zone]);
        }
        // With the size at 0, drive_set_half_track starts the head at offset 0 instead of scaling
        // an old position. Half track 36 is track 18.
        drv->current_half_track = 0;
        drv->GCR_track_start_ptr = nullptr;
        drv->GCR_current_track_size = 0;
        drive_set_half_track(36, drv);
        drive_led_color[i] = 0;
        drive_set_led_color(drv->type, i);
        drv->idling_method = idle_setting[i];
        patch_idle(i);
        // Points at zone 0 first, because reset_rotation keeps whatever zone it finds.
        drv->rotation_table_ptr = drv->rotation_table[0];
        reset_rotation(0, drv);
        drivecpu_reset(&drive_context[i], drv->type);
    }
    // After the loop, since the factors depend on the cpu_mhz of both units.
    apply_video_standard();
    for (unsigned int i = 0; i < 2; i++) {
        if (true_emulation && drive[i].type != DRIVE_TYPE_NONE) {
            drive[i].enable = 1;
            drive_enable(i);
        }
    }
    return roms_ok < 0 ? -1 : 0;
}

// Writing back the current track is enough, because drive_move_head and drive_set_side flush a
// track before they leave it.
void drive_shutdown()
{
    for (unsigned int i = 0; i < 2; i++) {
        if (drive[i].image != nullptr) {
            drive_gcr_flush_track(i);
        }
    }
}

int drive_check_dual(int type)
{
    const type_info_t *t = find_type(type);
    return t != nullptr && t->dual;
}

// Bit 0 of caps stands for the serial bus and bit 1 for IEEE-488. A type not in the table is
// judged as a serial one.
int drive_check_type_allowed(int type, unsigned int, int caps)
{
    if (type == DRIVE_TYPE_NONE) {
        return 1;
    }
    const type_info_t *t = find_type(type);
    if (t != nullptr && t->ieee) {
        return (caps & 2) ? 1 : 0;
    }
    return (caps & 1) ? 1 : 0;
}

// Returns 1 if the unit can take the type now, otherwise 0. A dual drive fits only in unit 8 and
// only while unit 9 is set to none.
int drive_check_type(int type, unsigned int dnr)
{
    const int caps = iecbus_get_bus_caps();
    if (!drive_check_type_allowed(type, dnr, caps)) {
        return 0;
    }
    if (drive_check_dual(type) && (dnr == 1 || type_setting[1] != DRIVE_TYPE_NONE)) {
        return 0;
    }
    // Next to a dual drive unit 9 gets 0 even for DRIVE_TYPE_NONE. drive_init then stores none
    // anyway, and set_type does not ask for that type.
    if (dnr == 1 && drive_check_dual(type_setting[0])) {
        return 0;
    }
    if (type == DRIVE_TYPE_NONE) {
        return 1;
    }
    const type_info_t *t = find_type(type);
    if (t == nullptr) {
        log_error(drive[dnr].log, "Unknown drive type %i.", type);
        return 0;
    }
    return roms[t->rom].loaded;
}

// Returns 0 for a match and -1 otherwise, the opposite sense of drive_check_type. Passing here is
// not enough to attach, as drive_attach_image takes fewer formats.
int drive_check_image_format(int image_type, unsigned int dnr)
{
    const int type = drive[dnr].type;
    switch (image_type) {
    case DISK_IMAGE_TYPE_X64:
    case DISK_IMAGE_TYPE_G64:
    case DISK_IMAGE_TYPE_D64:
        return (type == DRIVE_TYPE_1541 || type == DRIVE_TYPE_1541II || type == DRIVE_TYPE_1571 ||
                type == DRIVE_TYPE_2031 || type == DRIVE_TYPE_2040 || type == DRIVE_TYPE_3040 ||
                type == DRIVE_TYPE_4040)
                   ? 0
                   : -1;
    case DISK_IMAGE_TYPE_D71:
        return type == DRIVE_TYPE_1571 ? 0 : -1;
    case DISK_IMAGE_TYPE_D81:
        return type == DRIVE_TYPE_1581 ? 0 : -1;
    case DISK_IMAGE_TYPE_D80:
    case DISK_IMAGE_TYPE_D82:
        return drive_type_double_density(type) ? 0 : -1;
    default:
        return -1;
    }
}

// Before drive_init a type passes without its ROM, since nothing has been loaded yet.
int drive_set_type(int type, unsigned int dnr)
{
    const type_info_t *t = find_type(type);
    if (t == nullptr || (initialized && !roms[t->rom].loaded)) {
        return -1;
    }
    return drive_install_type(type, dnr);
}

// Does not look whether the ROM is loaded; drive_set_type does that first. The order matters, as
// the later steps read the type and cpu_mhz set by the earlier ones.
int drive_install_type(int type, unsigned int dnr)
{
    if (find_type(type) == nullptr) {
        return -1;
    }
    drive_t *drv = &drive[dnr];
    // Catches up while the old rates are still in the table, which reset_rotation is about to
    // replace.
    rotate_if_turning(drv);
    drv->cpu_mhz = type == DRIVE_TYPE_1581 ? 2 : 1;
    reset_rotation(0, drv);
    drv->type = type;
    drv->side = 0;
    install_rom(dnr);
    // Follows install_rom, which has brought in the unpatched ROM and saved the bytes this step
    // may replace.
    patch_idle(dnr);
    apply_video_standard();
    drive_set_led_color(type, dnr);
    drivecpu_reset(&drive_context[dnr], type);
    type_setting[dnr] = type;
    // Lets go of lines the old drive may still have held, before the mask is worked out for the
    // new type.
    release_bus(dnr);
    iecbus_update_drive_mask();
    return 0;
}

int drive_type_rom_loaded(int type)
{
    const type_info_t *t = find_type(type);
    return t != nullptr && roms[t->rom].loaded;
}

// Unlike reset_rotation this changes just the table: the zone, the fraction and the bits waiting
// stay.
void drive_build_rotation_table(int row, unsigned int dnr)
{
    rotation_table_build(row, &drive[dnr]);
}

void drive_set_idling_method(int method, unsigned int dnr)
{
    idle_setting[dnr] = method;
    drive[dnr].idling_method = method;
    patch_idle(dnr);
}

// With true emulation off it changes nothing and still returns 0. The traps go before the type is
// looked at, so they are removed even for a unit without a drive.
int drive_enable(unsigned int dnr)
{
    if (!initialized) {
        return -1;
    }
    if (!true_emulation) {
        return 0;
    }
    serial_remove_traps();
    drive_t *drv = &drive[dnr];
    if (drv->type == DRIVE_TYPE_NONE) {
        return 0;
    }
    drv->enable = 1;
    // Attaches the image afresh so that the GCR tracks are made for the present type. The field is
    // cleared first; if the attach is refused the unit ends up without an image.
    if (drv->image != nullptr) {
        diskimage_t *image = drv->image;
        drv->image = nullptr;
        drive_attach_image(image, dnr + 8);
    }
    drivecpu_wake_up(&drive_context[dnr]);
    iecbus_update_drive_mask();
    reset_status_display();
    return 0;
}

// The enable flag is cleared before the mask and the display are worked out from it. The traps
// come back only when true emulation as a whole is off, not when a single unit is taken away.
void drive_disable(unsigned int dnr)
{
    drive_t *drv = &drive[dnr];
    drv->enable = 0;
    release_bus(dnr);
    iecbus_update_drive_mask();
    if (initialized) {
        if (!true_emulation) {
            serial_install_traps();
        }
        drivecpu_sleep(&drive_context[dnr]);
        // The CPU has been put to sleep, so what it wrote last can now go back to the image.
        drive_gcr_flush_track(dnr);
        reset_status_display();
    }
}

// Returns 0 once the image is in the drive, or -1. It also starts the time windows that
// drive_read_sync_and_wp uses to show the disk being put in.
int drive_attach_image(diskimage_t *image, unsigned int unit)
{
    if (unit != 8 && unit != 9) {
        return -1;
    }
    const unsigned int dnr = unit - 8;
    drive_t *drv = &drive[dnr];
    const type_info_t *t = find_type(drv->type);
    // Nothing changes unless the image can be taken.
    if (drv->gcr == nullptr || t == nullptr || !roms[t->rom].loaded ||
        drive_check_image_format(image->type, dnr) < 0) {
        return -1;
    }
    const char *kind;
    switch (image->type) {
    case DISK_IMAGE_TYPE_X64: kind = "X64"; break;
    case DISK_IMAGE_TYPE_G64: kind = "G64"; break;
    case DISK_IMAGE_TYPE_D64: kind = "D64"; break;
    case DISK_IMAGE_TYPE_D71: kind = "D71"; break;
    // Formats such as D81 pass the check above for their drive but have no GCR tracks here, so
    // they are turned away before a field changes.
    default: return -1;
    }
    drv->read_only = image->read_only;
    drv->wp_toggle_pending = 1;
    drv->attach_clk = *drv->clk;
    // A detach time still set means that a disk was taken out and the drive has not yet seen the
    // end of it, so the change of disks gets a window of its own.
    if (drv->detach_clk != 0) {
        drv->attach_detach_clk = *drv->clk;
    }
    drv->ask_extend_disk_image = 1;
    log_message(drv->log, "Unit %u: %s disk image attached: %s.", unit, kind, image->name);
    drv->image = image;
    // The image works on the unit's own buffer and does not own it; drive_detach_image cuts this
    // link again.
    image->gcr = drv->gcr;
    int rc;
    if (image->type == DISK_IMAGE_TYPE_G64) {
        rc = diskimage_read_gcr_image(image);
        // A G64 image brings its own tracks, so the start and size under the head are looked up
        // after reading it. For the other formats read_image_gcr does this.
        drive_set_half_track(drv->current_half_track, drv);
    } else {
        read_disk_id(dnr);
        rc = read_image_gcr(dnr);
    }
    if (rc < 0) {
        drv->image = nullptr;
        return -1;
    }
    drv->GCR_image_loaded = 1;
    return 0;
}

// An image that is not in this unit, or a null one, is no error: nothing happens and the result is
// 0.
int drive_detach_image(diskimage_t *image, unsigned int unit)
{
    if (unit != 8 && unit != 9) {
        return -1;
    }
    const unsigned int dnr = unit - 8;
    drive_t *drv = &drive[dnr];
    if (image == nullptr || drv->image != image) {
        return 0;
    }
    const char *kind;
    switch (image->type) {
    case DISK_IMAGE_TYPE_X64: kind = "X64"; break;
    case DISK_IMAGE_TYPE_G64: kind = "G64"; break;
    case DISK_IMAGE_TYPE_D64: kind = "D64"; break;
    case DISK_IMAGE_TYPE_D71: kind = "D71"; break;
    default: return -1;
    }
    log_message(drv->log, "Unit %u: %s disk image detached: %s.", unit, kind, image->name);
    // Must come first: the flush needs drv->image and the track data, and both are cleared below.
    drive_gcr_flush_track(dnr);
    std::memset(drv->gcr->data, 0, sizeof drv->gcr->data);
    drv->detach_clk = *drv->clk;
    drv->GCR_image_loaded = 0;
    drv->read_only = 0;
    drv->image = nullptr;
    // The buffer stays with the unit for the next disk; just the image's pointer to it goes.
    if (image->gcr == drv->gcr) {
        image->gcr = nullptr;
    }
    return 0;
}

// Moves the disk up to the present drive clock, in whole bytes. In row 0, zone 0, 20 cycles are 5
// bits and change nothing yet, while 40 cycles are 10 bits: the head moves one byte and 2 bits
// stay for next time.
void drive_rotate_disk(drive_t *drv)
{
    if (drv->GCR_current_track_size == 0 || drv->GCR_track_start_ptr == nullptr) {
        return;  // an unsized track does not turn
    }
    clk_t delta = *drv->clk - drv->rotation_last_clk;
    const int accum_before = drv->accum;
    int bits = 0;
    const drive_rotation_t *table = drv->rotation_table_ptr;
    while (delta != 0) {
        // Entry 4095 is the longest single step, so a longer time is added up in pieces: 5000
        // cycles are looked up as 4095 and 905.
        const drive_rotation_t &e = table[delta > 4095 ? 4095 : delta];
        delta = delta > 4095 ? delta - 4095 : 0;
        bits += e.bits;
        drv->accum += e.accum;
        // The fractions have added up to a full bit, so it moves over to the bit count.
        if (drv->accum > 0xffff) {
            drv->accum -= 0x10000;
            bits++;
        }
    }
    const int total = drv->bits_moved + bits;
    // Kept up to date even when no full byte has passed, because in_sync_mark needs to know how
    // much of the next byte has come in.
    drv->rotation_bits_left = total;
    if (total < 8) {
        // Counted again from rotation_last_clk next time, fraction included.
        drv->accum = accum_before;
        return;
    }
    drv->bits_moved = total;
    drv->rotation_last_clk = *drv->clk;
    // The first byte after a change request still passes in the old mode. Only then does the mode
    // from the PCR take effect, and the bytes left over are handled in the new one.
    if (drv->mode_change_pending) {
        if (!drv->current_read_mode) {
            *head_ptr(drv) = drv->GCR_write_value;
            drv->GCR_dirty_track = 1;
            drv->bits_moved -= 8;
            advance_head(drv, 1);
        } else {
            drv->bits_moved -= 8;
            advance_head(drv, 1);
            drv->GCR_read = *head_ptr(drv);
        }
        drv->mode_change_pending = 0;
        drv->current_read_mode = drv->read_write_mode;
    }
    if (drv->current_read_mode) {
        // Bytes passed since the last call are skipped and the latest one is kept: 27 bits move
        // the head 3 bytes on and leave 3 bits.
        advance_head(drv, drv->bits_moved / 8);
        drv->bits_moved &= 7;
        drv->GCR_read = *head_ptr(drv);
    } else {
        drv->GCR_dirty_track = 1;
        // The same value goes into each byte that has passed. This is why drive_write_gcr_byte
        // rotates before it takes a new value.
        while (drv->bits_moved >= 8) {
            *head_ptr(drv) = drv->GCR_write_value;
            advance_head(drv, 1);
            drv->bits_moved -= 8;
        }
    }
    drv->rotation_bits_left = drv->bits_moved;
    // Within a sync mark no byte is reported as ready, so the drive's program waits until the data
    // after it begins.
    if (!in_sync_mark(drv)) {
        drv->byte_ready = 1;
    }
}

// Bit 7 is 0 in a sync mark and bit 4 is 1 when the disk may be written. After a change of disks
// bit 4 goes through 1, 0 and 1 for set times, as the disk edge would make it. A stamp of 0 means
// its window is not running.
BYTE drive_read_sync_and_wp(drive_t *drv)
{
    rotate_if_turning(drv);
    const BYTE sync = in_sync_mark(drv) ? 0 : 0x80;
    const clk_t now = *drv->clk;
    // The windows are tested in the order they follow one another: 400000 cycles from the detach,
    // then until 800000 and until 1200000 cycles after the attach.
    if (drv->detach_clk != 0) {
        if (now - drv->detach_clk < 400000) {
            return sync | 0x10;
        }
        drv->detach_clk = 0;
    }
    if (drv->attach_detach_clk != 0) {
        if (now - drv->attach_detach_clk < 800000) {
            return sync;
        }
        drv->attach_detach_clk = 0;
    }
    if (drv->attach_clk != 0) {
        if (now - drv->attach_clk < 1200000) {
            return sync | 0x10;
        }
        drv->attach_clk = 0;
    }
    if (!drv->GCR_image_loaded) {
        return sync;
    }
    int writable = drv->read_only ? 0 : 1;
    // The first read after the windows gives the opposite of the true state, once, so that a
    // program watching the bit sees it change.
    if (drv->wp_toggle_pending) {
        drv->wp_toggle_pending = 0;
        writable = !writable;
    }
    return static_cast<BYTE>(sync | (writable ? 0x10 : 0));
}

// Gives 0 while a disk is being put in and does not turn it during that time. Both stamps were set
// at the same attach, so once the longer one has run out the shorter one has too.
BYTE drive_read_gcr_byte(drive_t *drv)
{
    const clk_t now = *drv->clk;
    if (drv->attach_clk != 0) {
        if (now - drv->attach_clk < 1200000) {
            return 0;
        }
        drv->attach_clk = 0;
    } else if (drv->attach_detach_clk != 0) {
        if (now - drv->attach_detach_clk < 800000) {
            return 0;
        }
        drv->attach_detach_clk = 0;
    }
    rotate_if_turning(drv);
    return drv->GCR_read;
}

void drive_write_gcr_byte(drive_t *drv, BYTE value)
{
    rotate_if_turning(drv);
    drv->GCR_write_value = value;
}

// The read mode noted here does not act at once: drive_rotate_disk takes it over after
// drive_set_mode_change. The byte-ready bit takes effect directly.
void drive_update_via2_pcr(int pcr, drive_t *drv)
{
    drv->read_write_mode = pcr & 0x20;
    const int before = drv->byte_ready_active;
    drv->byte_ready_active = (drv->byte_ready_active & ~0x02) | (pcr & 0x02);
    if (before != 6 && drv->byte_ready_active == 6) {
        drv->rotation_last_clk = *drv->clk;  // the disk starts turning now
    }
}

// Bytes passed up to now belong to the old mode, so they are dealt with before the request is
// noted.
void drive_set_mode_change(drive_t *drv)
{
    rotate_if_turning(drv);
    drv->mode_change_pending = 1;
}

// Catches up at the old speed first. The bits and the fraction carry over into the new zone.
void drive_set_speed_zone(int zone, drive_t *drv)
{
    rotate_if_turning(drv);
    drv->rotation_table_ptr = drv->rotation_table[zone & 3];
}

void drive_set_motor(int on, drive_t *drv)
{
    rotate_if_turning(drv);
    const int before = drv->byte_ready_active;
    drv->byte_ready_active = on ? (before | 0x04) : (before & ~0x04);
    // Starting from the present clock keeps the time at rest from being counted as turning.
    if (before != 6 && drv->byte_ready_active == 6) {
        drv->rotation_last_clk = *drv->clk;
    }
}

// Limits the position to 2 up to the type's top and points the head at that track. The head keeps
// its angle: offset 3125 of 6250 becomes 3846 of 7692.
void drive_set_half_track(int num, drive_t *drv)
{
    const int top = max_half_track(drv->type);
    if (num > top) {
        num = top;
    }
    if (num < 2) {
        num = 2;
    }
    drv->current_half_track = num;
    if (drv->gcr == nullptr) {
        return;
    }
    // Two half tracks share a slot: 36 and 37 both give slot 17, which is track 18.
    const int slot = num / 2 - 1;
    const int old_size = drv->GCR_current_track_size;
    const int new_size = static_cast<int>(drv->gcr->track_size[slot]);
    drv->GCR_track_start_ptr = drv->gcr->data + slot * GCR_MAX_TRACK_SIZE;
    drv->GCR_head_offset =
        old_size == 0 ? 0 : static_cast<int>(static_cast<int64_t>(drv->GCR_head_offset) * new_size / old_size);
    if (new_size != 0 && drv->GCR_head_offset >= new_size) {
        drv->GCR_head_offset = new_size - 1;
    }
    drv->GCR_current_track_size = new_size;
}

// The flush finds its track from current_half_track, so it must run before the head moves.
void drive_move_head(int step, unsigned int dnr)
{
    drive_t *drv = &drive[dnr];
    drive_gcr_flush_track(dnr);
    // Half track 71 lies between the two sides, as the second one starts at 72. A step from 70 up
    // or from 72 down is ignored, so the head cannot cross over.
    if (drv->type == DRIVE_TYPE_1571 && drv->current_half_track + step == 71) {
        return;
    }
    drive_set_half_track(drv->current_half_track + step, drv);
}

// The second side lies 70 half tracks further on: 36 on side 0 is 106 on side 1, and going back
// takes the 70 off again.
void drive_set_side(int side, unsigned int dnr)
{
    drive_t *drv = &drive[dnr];
    rotate_if_turning(drv);
    drive_gcr_flush_track(dnr);
    drv->side = side;
    int num = drv->current_half_track;
    if (num >= 71) {
        num -= 70;
    }
    drive_set_half_track(num + 70 * side, drv);
}

void drive_set_1571_speed(int flag, unsigned int dnr)
{
    if (!initialized) {
        return;
    }
    drive_t *drv = &drive[dnr];
    rotate_if_turning(drv);
    // At 2 MHz a cycle is half as long, so the table with half the bits for each cycle keeps the
    // disk turning at the same speed.
    reset_rotation(flag ? 1 : 0, drv);
    drv->cpu_mhz = flag ? 2 : 1;
    apply_video_standard();
}

// Writes the track under the head back to the image if it was changed. G64 takes the raw track,
// while D64, X64 and D71 get the sectors decoded out of it. Without an image or a change nothing
// happens.
void drive_gcr_flush_track(unsigned int dnr)
{
    drive_t *drv = &drive[dnr];
    if (drv->image == nullptr || !drv->GCR_dirty_track || drv->gcr == nullptr) {
        return;
    }
    const unsigned int track = static_cast<unsigned int>(drv->current_half_track / 2);
    const unsigned int slot = track - 1;
    BYTE *start = drv->gcr->data + slot * GCR_MAX_TRACK_SIZE;
    const unsigned int size = drv->gcr->track_size[slot];
    diskimage_t *image = drv->image;
    if (image->type == DISK_IMAGE_TYPE_G64) {
        diskimage_write_track(image, track, static_cast<int>(size), drv->gcr->speed_zone + slot * GCR_MAX_TRACK_SIZE,
                              start);
        drv->GCR_dirty_track = 0;
        return;
    }
    int image_type;
    if (image->type == DISK_IMAGE_TYPE_D64 || image->type == DISK_IMAGE_TYPE_X64) {
        if (track > 40) {
            return;
        }
        // The head has written beyond the end of the image, so the policy decides whether the
        // image grows to 40 tracks.
        if (static_cast<int>(track) > image->tracks) {
            switch (drv->extend_image_policy) {
            case DRIVE_EXTEND_ASK:
                if (drv->ask_extend_disk_image != 1) {
                    return;
                }
                if (drive_hooks.extend_image_dialog == nullptr ||
                    !drive_hooks.extend_image_dialog(dnr + 8)) {
                    // After a no the question is not put again until another image is attached, or
                    // each flush out there would bring up the dialog.
                    drv->ask_extend_disk_image = 0;
                    return;
                }
                extend_image(dnr);
                break;
            case DRIVE_EXTEND_ACCESS:
                drv->ask_extend_disk_image = 1;
                extend_image(dnr);
                break;
            default:
                drv->ask_extend_disk_image = 1;
                return;
            }
        }
        image_type = DISK_IMAGE_TYPE_D64;
    } else if (image->type == DISK_IMAGE_TYPE_D71) {
        if (track > 70) {
            return;
        }
        image_type = DISK_IMAGE_TYPE_D71;
    } else {
        image_type = -1;
    }
    // Cleared before decoding, so sectors that fail below are logged once and not tried again
    // until the track is written to again.
    drv->GCR_dirty_track = 0;
    if (image_type < 0 || size == 0) {
        return;
    }
    const int sectors = diskimage_sector_per_track(image_type, track);
    for (int s = 0; s < sectors; s++) {
        const unsigned int sector = static_cast<unsigned int>(s);
        // The sectors are looked up by their headers, because the drive may have formatted the
        // track and placed them elsewhere. One that is missing or damaged is skipped and keeps its
        // old contents in the image.
        BYTE *header = gcr_find_sector_header(track, sector, start, size);
        if (header == nullptr) {
            log_error(drv->log, "Could not find header of T:%u S:%d.", track, s);
            continue;
        }
        BYTE *data = gcr_find_sector_data(header, start, size);
        if (data == nullptr) {
            log_error(drv->log, "Could not find data sync of T:%u S:%d.", track, s);
            continue;
        }
        BYTE block[260];
        gcr_decode_data_block(block, data, start, size);
        if (block[0] != 0x07) {
            log_error(drv->log, "Could not find data block id of T:%u S:%d.", track, s);
            continue;
        }
        if (diskimage_write_sector(image, block + 1, track, sector) < 0) {
            log_error(drv->log, "Could not update T:%u S:%d.", track, s);
        }
    }
}

// Times taken on the old clock mean nothing now, so rotation goes on from the new one and running
// disk change windows end.
void drive_clock_was_reset(unsigned int dnr)
{
    drive_t *drv = &drive[dnr];
    drv->rotation_last_clk = drive_clk[dnr];
    drv->attach_clk = drv->detach_clk = drv->attach_detach_clk = 0;
}

// The factor is drive cycles for each machine cycle, in 1/65536. A PAL rate of 985248 gives 66517
// at 1 MHz and 133034 at 2 MHz. A speed not set yet counts as 1 MHz.
void drive_set_sync_factor(unsigned int factor)
{
    for (int i = 0; i < 2; i++) {
        drivecpu_set_sync_factor(&drive_context[i], factor * static_cast<unsigned int>(drive[i].cpu_mhz > 0 ? drive[i].cpu_mhz : 1));
    }
}

void drive_set_pal_sync_factor()
{
    if (pal_rate != 0) {
        drive_set_sync_factor(static_cast<unsigned int>(1000000.0 / pal_rate * 65536.0));
    }
}

void drive_set_ntsc_sync_factor()
{
    if (ntsc_rate != 0) {
        drive_set_sync_factor(static_cast<unsigned int>(1000000.0 / ntsc_rate * 65536.0));
    }
}

// Runs enabled drives up to the main clock once a frame, so that one the computer does not talk to
// cannot fall far behind. Drives that skip cycles while idle are left out.
void drive_vsync_hook()
{
    drive_update_ui_status();
    for (int i = 0; i < 2; i++) {
        if (drive[i].enable && drive[i].idling_method != DRIVE_IDLE_SKIP_CYCLES) {
            drivecpu_execute(&drive_context[i], maincpu_clk);
        }
    }
    wd1770_vsync_hook();
}

// Calls the hooks just for values that changed since last time; reset_status_display forces them
// out again.
void drive_update_ui_status()
{
    if (console_mode || sidplayer_mode) {
        return;
    }
    for (int i = 0; i < 2; i++) {
        drive_t *drv = &drive[i];
        // The second display also shows the other half of a dual drive in unit 8, although unit 9
        // itself is not enabled.
        const bool shown = drv->enable || (i == 1 && drive[0].enable && drive_check_dual(drive[0].type));
        if (!shown) {
            continue;
        }
        // A drive that skips cycles is not run at each frame, so its LED state may be old and is
        // shown as off.
        const int led = drv->idling_method == DRIVE_IDLE_SKIP_CYCLES ? 0 : drv->led_status;
        if (led != drv->old_led_status) {
            drv->old_led_status = led;
            if (drive_hooks.display_led != nullptr) {
                drive_hooks.display_led(i, led);
            }
        }
        if (drv->current_half_track != drv->old_half_track) {
            drv->old_half_track = drv->current_half_track;
            // Half track 36 is shown as 18.0. Dual drives are numbered from 0 instead of 8.
            if (drive_hooks.display_track != nullptr) {
                drive_hooks.display_track(i, drive_check_dual(drive[0].type) ? 0 : 8,
                                          drv->current_half_track * 0.5);
            }
        }
    }
}

void drive_set_led_color(int type, unsigned int dnr)
{
    drive_led_color[dnr] = (type == DRIVE_TYPE_1541II || type == DRIVE_TYPE_1581) ? 1 : 0;
}

clk_t drive_prevent_clk_overflow(clk_t amount, unsigned int dnr)
{
    if (dnr > 1) {
        log_error(drive_log, "Unexpected drive number %u in `drive_prevent_clk_overflow()'", dnr);
        return 0;
    }
    drivecpu_prevent_clk_overflow(&drive_context[dnr], amount);
    return 0;
}

// Shifts the stored times of a unit down with its clock, so that the distances between them stay
// the same.
void drive_clk_overflow_callback(clk_t amount, void *data)
{
    const auto dnr = static_cast<unsigned int>(reinterpret_cast<intptr_t>(data));
    if (dnr > 1) {
        log_error(drive_log, "Unexpected drive number %u in drive_clk_overflow_callback", dnr);
        return;
    }
    drive_t *drv = &drive[dnr];
    drive_context_t *ctx = &drive_context[dnr];
    // The guard has lowered the clock already: rotate up to the old clock.
    if (drv->byte_ready_active == 6) {
        drive_clk[dnr] += amount;
        drive_rotate_disk(drv);
        drive_clk[dnr] -= amount;
    }
    drv->rotation_last_clk -= amount;
    // A stamp of 0 means not running, so one that would fall to 0 or below becomes 1: 500 less
    // 1000 gives 1, and the window stays active.
    for (clk_t *c : {&drv->attach_clk, &drv->detach_clk, &drv->attach_detach_clk}) {
        if (*c != 0) {
            *c = *c > amount ? *c - amount : 1;
        }
    }
    alarm_context_time_warp(&ctx->alarm_context, amount, -1);
    interrupt_cpu_status_time_warp(&ctx->int_status, amount, -1);
}

void drive_cpu_reset_clk_all()
{
    if (!initialized) {
        return;
    }
    for (drive_context_t &ctx : drive_context) {
        drivecpu_reset_clk(&ctx);
    }
}

// ---------------------------------------------------------------------------
// The IEEE-488 bus side.

namespace {

// The release functions take a mask of the bits that stay, so they get the complement: for bit
// 0x04, pull gets 0x04 and release gets 0xfb.
void drive_parallel_line(void (*pull)(BYTE), void (*release)(BYTE), BYTE bit, BYTE flag)
{
    if (flag) {
        pull(bit);
    } else {
        release(static_cast<BYTE>(~bit));
    }
}

}  // namespace

// Told to both chips whatever type the unit has, as the type is not looked at here.
void drive0_parallel_set_atn(int state)
{
    via1d_set_atn(&drive_context[0], state);
    riot2d_set_atn(&drive_context[0], state);
}
void drive1_parallel_set_atn(int state)
{
    via1d_set_atn(&drive_context[1], state);
    riot2d_set_atn(&drive_context[1], state);
}
// These small functions fix the line and the unit, so that drive_setup_context can store plain
// function pointers in each context.
void drive0_parallel_set_eoi(BYTE flag) { drive_parallel_line(set_eoi, clr_eoi, PARALLEL_DRV0, flag); }
void drive0_parallel_set_dav(BYTE flag) { drive_parallel_line(set_dav, clr_dav, PARALLEL_DRV0, flag); }
void drive0_parallel_set_nrfd(BYTE flag) { drive_parallel_line(set_nrfd, clr_nrfd, PARALLEL_DRV0, flag); }
void drive0_parallel_set_ndac(BYTE flag) { drive_parallel_line(set_ndac, clr_ndac, PARALLEL_DRV0, flag); }
void drive1_parallel_set_eoi(BYTE flag) { drive_parallel_line(set_eoi, clr_eoi, PARALLEL_DRV1, flag); }
void drive1_parallel_set_dav(BYTE flag) { drive_parallel_line(set_dav, clr_dav, PARALLEL_DRV1, flag); }
void drive1_parallel_set_nrfd(BYTE flag) { drive_parallel_line(set_nrfd, clr_nrfd, PARALLEL_DRV1, flag); }
void drive1_parallel_set_ndac(BYTE flag) { drive_parallel_line(set_ndac, clr_ndac, PARALLEL_DRV1, flag); }

// ---------------------------------------------------------------------------

int drive_rom_loaded_for_tests(int type)
{
    const type_info_t *t = find_type(type);
    return t != nullptr && roms[t->rom].loaded;
}

int drive_rom1541_size_for_tests() { return rom1541_size; }

// Takes the module back to the state before drive_init, with its memory freed. The chips let go of
// their alarms first, while the contexts are still whole; clearing comes after.
void drive_reset_for_tests()
{
    for (int i = 0; i < 2; i++) {
        drive_t &d = drive[i];
        drive_context_t &ctx = drive_context[i];
        if (contexts_set_up) {
            via1d_reset_for_tests(&ctx);
            via2d_reset_for_tests(&ctx);
            cia1571_reset_for_tests(&ctx);
            cia1581_reset_for_tests(&ctx);
            riot1d_reset_for_tests(&ctx);
            riot2d_reset_for_tests(&ctx);
            // Takes whatever is now first in the list until none is left, relying on alarm_destroy
            // to unlink it.
            while (ctx.alarm_context.alarms != nullptr) {
                alarm_destroy(ctx.alarm_context.alarms);
            }
            std::free(ctx.alarm_context.name);
            while (ctx.clk_guard.callbacks != nullptr) {
                // The next pointer is saved because the entry cannot be read once it is freed.
                clk_guard_callback_t *next = ctx.clk_guard.callbacks->next;
                std::free(ctx.clk_guard.callbacks);
                ctx.clk_guard.callbacks = next;
            }
        }
        std::memset(static_cast<void *>(&ctx), 0, sizeof ctx);
        if (d.gcr != nullptr) {
            gcr_destroy_image(d.gcr);
        }
        for (BYTE *p : {d.drive_ram2_ptr, d.drive_ram4_ptr, d.drive_ram6_ptr, d.drive_ram8_ptr, d.drive_ramA_ptr}) {
            std::free(p);
        }
        if (d.log != LOG_ERR) {
            log_close(d.log);
        }
        // Also sets the freed pointers to null, so a later drive_init makes a new GCR buffer.
        std::memset(static_cast<void *>(&d), 0, sizeof d);
        d.log = LOG_ERR;
        drive_clk[i] = 0;
        drive_led_color[i] = 0;
    }
    for (int i = 0; i < ROM_COUNT; i++) {
        roms[i].file = rom_files[i];
    }
    fdc_reset_for_tests();
    drive_settings_reset_for_tests();
    wd1770_reset_for_tests();
    iecbus_reset_for_tests();
    parcable_reset_for_tests();
    roms_loaded_once = false;
    for (rom_t &rom : roms) {
        rom.loaded = 0;
        // Cleared as well, so that a test without ROM files cannot find an image from an earlier
        // one.
        std::memset(rom.buffer, 0, static_cast<size_t>(rom.max_size));
    }
    if (drive_log != LOG_ERR) {
        log_close(drive_log);
    }
    drive_log = LOG_ERR;
    rom1541_size = 0;
    initialized = false;
    contexts_set_up = false;
    true_emulation = 0;
    idle_setting[0] = idle_setting[1] = DRIVE_IDLE_TRAP_IDLE;
    type_setting[0] = DRIVE_TYPE_1541;
    type_setting[1] = DRIVE_TYPE_NONE;
}
