// The hardware-level drives of units 8 and 9: drive types and their ROMs,
// the per-unit records, the rotating GCR disk with head, stepper, SYNC,
// byte-ready and write protect, write-back of written tracks, and the
// status display.
#pragma once

#include <cstdint>

#include "c64/ciacore.h"
#include "c64/cpu6502core.h"
#include "core/alarm.h"
#include "core/clkguard.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/types.h"
#include "drive/riotcore.h"
#include "drive/viacore.h"

struct diskimage_t;
struct gcr_image_t;

inline constexpr int DRIVE_TYPE_NONE = 0;
inline constexpr int DRIVE_TYPE_1541 = 1541;
inline constexpr int DRIVE_TYPE_1541II = 1542;
inline constexpr int DRIVE_TYPE_1571 = 1571;
inline constexpr int DRIVE_TYPE_1581 = 1581;
inline constexpr int DRIVE_TYPE_2031 = 2031;
inline constexpr int DRIVE_TYPE_2040 = 2040;
inline constexpr int DRIVE_TYPE_3040 = 3040;
inline constexpr int DRIVE_TYPE_4040 = 4040;
inline constexpr int DRIVE_TYPE_1001 = 1001;
inline constexpr int DRIVE_TYPE_8050 = 8050;
inline constexpr int DRIVE_TYPE_8250 = 8250;

// The IEEE-488 types with two RIOTs and a disk controller: all but the 2031.
constexpr bool drive_type_has_controller(int type)
{
    return type == DRIVE_TYPE_1001 || type == DRIVE_TYPE_2040 || type == DRIVE_TYPE_3040 ||
           type == DRIVE_TYPE_4040 || type == DRIVE_TYPE_8050 || type == DRIVE_TYPE_8250;
}
// Of those, the 77-track double-density mechanisms (D80 and D82 disks).
constexpr bool drive_type_double_density(int type)
{
    return type == DRIVE_TYPE_1001 || type == DRIVE_TYPE_8050 || type == DRIVE_TYPE_8250;
}

inline constexpr int DRIVE_IDLE_NO_IDLE = 0;
inline constexpr int DRIVE_IDLE_SKIP_CYCLES = 1;
inline constexpr int DRIVE_IDLE_TRAP_IDLE = 2;

inline constexpr int DRIVE_EXTEND_NEVER = 0;
inline constexpr int DRIVE_EXTEND_ASK = 1;
inline constexpr int DRIVE_EXTEND_ACCESS = 2;

inline constexpr int DRIVE_NUM_INT_SOURCES = 5;
inline constexpr int DRIVE_RAM_SIZE = 0x2000;
inline constexpr int DRIVE_ROM_SIZE = 0x8000;
inline constexpr int DRIVE_HALF_TRACKS_1541 = 84;
inline constexpr int DRIVE_HALF_TRACKS_1571 = 140;
inline constexpr int DRIVE_ROTATION_TABLE_SIZE = 4096;

struct drive_context_t;
using drive_read_func_t = BYTE (*)(drive_context_t *ctx, WORD addr);
using drive_store_func_t = void (*)(drive_context_t *ctx, WORD addr, BYTE value);

struct drive_rotation_t {
    int bits;
    int accum;
};

struct drive_t {
    int led_status;
    int current_half_track;
    int enable;
    int type;
    int side;
    int idling_method;
    BYTE rom_idle_orig[5];  // $EC9B, $EAE4, $EAE5, $EAE8, $EAE9
    int byte_ready;
    BYTE diskID1;
    BYTE diskID2;
    int GCR_dirty_track;
    BYTE GCR_write_value;
    BYTE *GCR_track_start_ptr;
    int GCR_current_track_size;
    int GCR_head_offset;
    int read_write_mode;  // 0x20 read, 0 write
    int byte_ready_active;  // bit 1 byte-ready enabled, bit 2 motor on
    int cpu_mhz;
    clk_t attach_clk;
    clk_t detach_clk;
    clk_t attach_detach_clk;
    BYTE GCR_read;
    int bits_moved;
    int accum;
    int rotation_bits_left;
    int mode_change_pending;
    int current_read_mode;
    clk_t rotation_last_clk;
    int wp_toggle_pending;
    const drive_rotation_t *rotation_table_ptr;
    drive_rotation_t rotation_table[4][DRIVE_ROTATION_TABLE_SIZE];
    int old_led_status;
    int old_half_track;
    int GCR_image_loaded;
    int read_only;
    int extend_image_policy;
    int parallel_cable_enabled;
    int ask_extend_disk_image;
    clk_t *clk;
    log_t log;
    diskimage_t *image;
    gcr_image_t *gcr;
    BYTE *drive_ram2_ptr;
    BYTE *drive_ram4_ptr;
    BYTE *drive_ram6_ptr;
    BYTE *drive_ram8_ptr;
    BYTE *drive_ramA_ptr;
    int drive_ram2_enabled;
    int drive_ram4_enabled;
    int drive_ram6_enabled;
    int drive_ram8_enabled;
    int drive_ramA_enabled;
    WORD rom_start;
    BYTE rom[DRIVE_ROM_SIZE];  // element 0 is $8000
};

struct drive_context_t {
    int mynumber;
    clk_t *clk_ptr;
    drive_t *drive_ptr;
    int32_t rmw_flag;
    interrupt_cpu_status_t int_status;
    alarm_context_t alarm_context;
    clk_guard_t clk_guard;
    monitor_interface_t monitor_interface;
    clk_t last_clk;
    clk_t overshoot;
    uint32_t clk_accum;
    BYTE *bank_base;
    int32_t bank_limit;
    uint32_t last_opcode_info;
    cpu_regs_t cpu_regs;
    BYTE *stack_page;
    int monspace;
    char snap_module_name[12];
    char identification_string[12];
    // The bus side (serial bus, IEEE-488 and the parallel cable).
    void (*iec_write)(BYTE data);
    BYTE (*iec_read)();
    void (*parallel_set_bus)(BYTE data);
    void (*parallel_set_eoi)(BYTE flag);
    void (*parallel_set_dav)(BYTE flag);
    void (*parallel_set_ndac)(BYTE flag);
    void (*parallel_set_nrfd)(BYTE flag);
    void (*parallel_cable_write)(BYTE data, int handshake);
    via_context_t via1;
    via_context_t via2;
    cia_context_t cia1571;
    cia_context_t cia1581;
    riot_context_t riot1;
    riot_context_t riot2;
    BYTE drive_ram[DRIVE_RAM_SIZE];
    drive_read_func_t read_func[257];
    drive_store_func_t store_func[257];
    drive_read_func_t read_func_watch[257];
    drive_store_func_t store_func_watch[257];
    drive_read_func_t read_func_nowatch[257];
    drive_store_func_t store_func_nowatch[257];
    uint32_t clk_conv_table[4097];
    uint32_t clk_mod_table[4097];
};

extern drive_t drive[2];
extern drive_context_t drive_context[2];

// What the VIA and RIOT cores ask of a drive chip's surroundings: its unit,
// and the unit processor's clock, interrupt, alarm and overflow state. A
// chip's traits derive from it and add the chip and its ports.
struct drive_chip_surroundings {
    using owner_t = drive_context_t;
    static unsigned int unit(const owner_t &o) { return static_cast<unsigned int>(o.mynumber); }
    static clk_t &clk(owner_t &o) { return *o.clk_ptr; }
    static int32_t &rmw_flag(owner_t &o) { return o.rmw_flag; }
    static interrupt_cpu_status_t &int_status(owner_t &o) { return o.int_status; }
    static alarm_context_t &alarm_context(owner_t &o) { return o.alarm_context; }
    static clk_guard_t &clk_guard(owner_t &o) { return o.clk_guard; }
};
extern clk_t drive_clk[2];
extern int drive_led_color[2];

// The front end the drives report to; null entries are skipped. The
// extension question gets the unit (8 or 9) and answers 1 for yes.
struct drive_hooks_t {
    void (*display_led)(int unit_index, int status);
    void (*display_track)(int unit_index, int base, double track);
    void (*enable_status)(int mask, int *colors);
    int (*extend_image_dialog)(unsigned int unit);
};
extern drive_hooks_t drive_hooks;

int drive_init_resources();
int drive_init(int pal_cycles_per_sec, int ntsc_cycles_per_sec);
void drive_setup_context();
void drive_shutdown();
int drive_load_all_roms();
// The ROM of a drive type is named name from now on, and loaded again once
// the drives have loaded their ROMs.
int drive_reload_rom(int type, const char *name);
int drive_set_type(int type, unsigned int dnr);
// drive_set_type also for a type whose ROM file did not load (its ROM comes
// from elsewhere); the unit's type setting follows.
int drive_install_type(int type, unsigned int dnr);
int drive_type_rom_loaded(int type);
// The rotation tables of the unit for 1 MHz (row 0) or 2 MHz (row 1).
void drive_build_rotation_table(int row, unsigned int dnr);
int drive_enable(unsigned int dnr);
void drive_disable(unsigned int dnr);
int drive_check_type(int type, unsigned int dnr);
int drive_check_type_allowed(int type, unsigned int dnr, int caps);
int drive_check_image_format(int image_type, unsigned int dnr);
int drive_check_dual(int type);
int drive_attach_image(diskimage_t *image, unsigned int unit);
int drive_detach_image(diskimage_t *image, unsigned int unit);
void drive_set_idling_method(int method, unsigned int dnr);

void drive_rotate_disk(drive_t *drv);
BYTE drive_read_sync_and_wp(drive_t *drv);
BYTE drive_read_gcr_byte(drive_t *drv);  // VIA2 port A, with the disk-change delays
void drive_write_gcr_byte(drive_t *drv, BYTE value);
void drive_update_via2_pcr(int pcr, drive_t *drv);
void drive_set_mode_change(drive_t *drv);
void drive_move_head(int step, unsigned int dnr);
void drive_set_side(int side, unsigned int dnr);
void drive_set_half_track(int num, drive_t *drv);
void drive_set_1571_speed(int flag, unsigned int dnr);
void drive_set_speed_zone(int zone, drive_t *drv);
void drive_set_motor(int on, drive_t *drv);
void drive_gcr_flush_track(unsigned int dnr);
// The drive clock was set back: the rotation and disk-change clocks follow.
void drive_clock_was_reset(unsigned int dnr);

void drive_set_pal_sync_factor();
void drive_set_ntsc_sync_factor();
void drive_set_sync_factor(unsigned int factor);
void drive_vsync_hook();
void drive_update_ui_status();
void drive_set_led_color(int type, unsigned int dnr);
clk_t drive_prevent_clk_overflow(clk_t amount, unsigned int dnr);
void drive_clk_overflow_callback(clk_t amount, void *data);
void drive_cpu_reset_clk_all();
int drive_is_initialized();
// Whether the unit's disk is served by its drive's own DOS right now.
int drive_unit_at_hardware_level(unsigned int unit);

// The IEEE-488 bus: ATN changed (non-zero: asserted); a unit pulls
// (non-zero) or releases one of its handshake lines.
void drive0_parallel_set_atn(int state);
void drive1_parallel_set_atn(int state);
void drive0_parallel_set_eoi(BYTE flag);
void drive0_parallel_set_dav(BYTE flag);
void drive0_parallel_set_nrfd(BYTE flag);
void drive0_parallel_set_ndac(BYTE flag);
void drive1_parallel_set_eoi(BYTE flag);
void drive1_parallel_set_dav(BYTE flag);
void drive1_parallel_set_nrfd(BYTE flag);
void drive1_parallel_set_ndac(BYTE flag);
