/*
 * Assembles the emulated C64 from its components and drives them as one machine, either as a full
 * computer or, with sidplayer_mode, as a reduced music player without drives, tape traps or
 * cartridges. Resources and options are registered by step lists, then machine_init starts the
 * parts in dependency order and sets the initialized flag last; reset and shutdown do nothing
 * before that. The shared state holds the current video timing, which is handed to the clock
 * guard, vsync and sound whenever it changes. Once per frame the vsync hook advances the slower
 * parts and keeps the clocks from overflowing. Snapshots pass through the components one after
 * another.
 */
#include "c64/machine.h"
#include "c64/machine_internal.h"

#include <cstdio>
#include <string>
#include <initializer_list>

#include "c64/c64mem.h"
#include "c64/c64rom.h"
#include "c64/cartridge.h"
#include "c64/cia1.h"
#include "c64/cia2.h"
#include "c64/ciacore.h"
#include "c64/kbdbuf.h"
#include "c64/maincpu.h"
#include "c64/psid.h"
#include "c64/reu.h"
#include "core/clkguard.h"
#include "frontend/canvas.h"
#include "frontend/console.h"
#include "frontend/pckbd.h"
#include "frontend/pcmouse.h"
#include "frontend/ui.h"
#include "frontend/uimenu.h"
#include "frontend/vsync.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/main.h"
#include "core/snapshot.h"
#include "drive/drive.h"
#include "drive/drivecpu.h"
#include "drive/drivesnapshot.h"
#include "drive/drivesettings.h"
#include "drive/iecbus.h"
#include "monitor/mon.h"
#include "peripherals/autostart/autostart.h"
#include "peripherals/disk/attach.h"
#include "peripherals/printer/printer.h"
#include "peripherals/serial/serial.h"
#include "peripherals/serial/tpi.h"
#include "peripherals/serial/traps.h"
#include "peripherals/tape/datasette.h"
#include "peripherals/tape/tape.h"
#include "sound/sid.h"
#include "sound/sound.h"
#include "video/vicii.h"
#include "video/viciisnapshot.h"

namespace {

// The three values must agree: frames_per_second is cycles_per_second / cycles_per_frame, for PAL
// 985248 / 19656 = 50.1245.
struct timing_t {
    int cycles_per_second;
    int cycles_per_frame;
    double frames_per_second;
};

constexpr timing_t timing_pal = {985248, 19656, 50.124542124542124};
constexpr timing_t timing_ntsc = {1022730, 17095, 59.82626498976309};
constexpr timing_t timing_ntscold = {1022730, 16768, 60.99296278625955};

// The source number under which the RESTORE key raises and releases its NMI.
constexpr int restore_int_source = 8;
// The reader accepts only this exact pair, so changing either number makes older snapshots
// unreadable.
constexpr BYTE snapshot_major = 1;
constexpr BYTE snapshot_minor = 0;

// State of the machine layer. The defaults matter: PAL applies until machine_change_timing is
// called, and LOG_ERR means that no log is open yet.
struct machine_state_t {
    timing_t timing = timing_pal;
    log_t log = LOG_ERR;
    bool initialized = false;
    uint64_t play_time_shown = 0;  // seconds, music-player mode
    bool reading_snapshot = false;  // a change of timing then resets nothing
    bool timing_changed = false;
};

machine_state_t machine;

// The kernal's serial-bus routines, served by the serial device table.
const trap_t serial_traps[] = {
    {"SerialListen", 0xed24, 0xedab, {0x20, 0x97, 0xee}, serial_trap_attention},
    {"SerialSaListen", 0xed36, 0xedab, {0x78, 0x20, 0x8e}, serial_trap_attention},
    {"SerialSendByte", 0xed40, 0xedab, {0x78, 0x20, 0x97}, serial_trap_send},
    {"SerialReceiveByte", 0xee13, 0xedab, {0x78, 0xa9, 0x00}, serial_trap_receive},
    {"SerialReady", 0xeea9, 0xedab, {0xad, 0x00, 0xdd}, serial_trap_ready},
    {nullptr, 0, 0, {0, 0, 0}, nullptr},
};

// The kernal's tape routines, served from a T64 image.
const trap_t tape_traps[] = {
    {"TapeFindHeader", 0xf72f, 0xf732, {0x20, 0x41, 0xf8}, tape_find_header_trap},
    {"TapeReceive", 0xf8a1, 0xfc93, {0x20, 0xbd, 0xfc}, tape_receive_trap},
    {nullptr, 0, 0, {0, 0, 0}, nullptr},
};

// The kernal's variables the tape traps work on.
const tape_init_t tape_kernal_addresses = {0xb2, 0x90, 0x93, 0x29f, 0, 0xc1, 0xae, 0x277, 0xc6};

// The monitor's view of a drive processor; null while its context is not set up.
monitor_interface_t *machine_drive_monitor_interface(int dnr)
{
    // The address itself is never null, so two of its pointers are tested to tell whether the
    // context has been filled in.
    monitor_interface_t *mi = &drive_context[dnr].monitor_interface;
    return mi->cpu_regs != nullptr && mi->bank_read != nullptr ? mi : nullptr;
}

void machine_drive_bank_base(int space)
{
    // Monitor spaces 2 and 3 are drive contexts 0 and 1; other spaces are ignored.
    if (space == 2 || space == 3) {
        drivecpu_set_bank_base(&drive_context[space - 2]);
    }
}

}  // namespace

// Runs the steps in order; -1 at the first failure.
static int machine_run_steps(std::initializer_list<int (*)()> steps)
{
    // Steps that ran before a failure aren't undone.
    for (int (*step)() : steps) {
        if (step() < 0) {
            return -1;
        }
    }
    return 0;
}

int machine_init_resources()
{
    if (machine_run_steps(
            {traps_init_resources, vsync_init_resources, canvas_init_resources, mem_init_resources,
             vicii_resources_init, sound_resources_init, sid_resources_init, printer_init_resources,
             pckbd_init_resources, drive_init_resources, datasette_init_resources,
             cartridge_init_resources}) < 0) {
        return -1;
    }
    // The PSID resources come on top of the full set, unlike the options below, where music-player
    // mode registers a shorter list.
    return sidplayer_mode ? psid_init_resources() : 0;
}

int machine_init_cmdline_options()
{
    if (sidplayer_mode) {
        return machine_run_steps(
            {sound_cmdline_options_init, sid_cmdline_options_init, psid_init_cmdline_options});
    }
    return machine_run_steps({traps_init_cmdline_options, vsync_init_cmdline_options,
                              canvas_init_cmdline_options,
                              mem_init_cmdline_options,
                              vicii_cmdline_options_init, sound_cmdline_options_init,
                              sid_cmdline_options_init, printer_init_cmdline_options,
                              pckbd_init_cmdline_options, drive_init_cmdline_options,
                              datasette_init_cmdline_options,
                              cartridge_init_cmdline_options});
}

int machine_init()
{
    // Opened once, so a repeated init keeps the same log.
    if (machine.log == LOG_ERR) {
        machine.log = log_open("C64");
    }
    maincpu_init();
    // Connects the processor's reset to this layer. Until initialized is set, machine_reset
    // returns at once, so a reset during startup touches no half-built component.
    maincpu_hooks.machine_reset = machine_reset;
    clk_guard_set_clk_base(&maincpu_clk_guard, static_cast<clk_t>(machine.timing.cycles_per_frame));

    // Music-player mode loads no ROMs here; it fills memory by mem_powerup and installs the PSID
    // driver instead.
    if (sidplayer_mode) {
        mem_powerup();
        psid_init_driver();
    } else {
        if (mem_load_roms() < 0) {
            return -1;
        }
        traps_init();
        serial_init(serial_traps);
        iecbus_init();
        // Must come before mon_init below, which receives null for a drive whose context isn't set
        // up.
        drive_setup_context();
        attach_init();
        // The drives get both clock rates, whichever standard is current.
        drive_init(timing_pal.cycles_per_second, timing_ntsc.cycles_per_second);
        printer_init();
        tape_init(&tape_kernal_addresses, tape_traps);
        datasette_init();
        mem_misc_hooks.datasette_set_motor = datasette_set_motor;
        mem_misc_hooks.datasette_toggle_write_bit = datasette_toggle_write_bit;
        // The first argument is three emulated seconds in cycles: for PAL about 3 * 985248 =
        // 2955744.
        autostart_init(static_cast<clk_t>(3.0 * machine.timing.frames_per_second *
                                          machine.timing.cycles_per_frame),
                       1, 0xcc, 0xd1, 0xd3, 0xd5);
    }
    // A missing canvas is fatal only when the full machine needs a window; console and
    // music-player mode go on without one.
    if (vicii_init() == nullptr && !console_mode && !sidplayer_mode) {
        return -1;
    }
    vicii_set_extended_register(0);
    cia1_enable_extended_rows(0);
    ciat_init_table();
    cia1_init();
    cia2_init();
    if (!sidplayer_mode) {
        tpi_init();
    }
    if (!sidplayer_mode && pckbd_init_c64() < 0) {
        return -1;
    }
    // In music-player mode the drive contexts aren't set up by this function, so the monitor can
    // get null for both drives.
    mon_init(&maincpu_monitor_interface, machine_drive_monitor_interface(0),
             machine_drive_monitor_interface(1));
    mon_set_drive_bank_base_hook(machine_drive_bank_base);
    mon_set_disk_busy_hook(drive_unit_at_hardware_level);
    sid_init();
    // Lets the SID code bring the video up to date through this layer without calling the VIC-II
    // itself.
    sid_hooks.catch_up_video = machine_catch_up_video;
    vsync_set_machine_parameter(machine.timing.frames_per_second,
                                machine.timing.cycles_per_second);
    vsync_init(machine_vsync_hook);
    sound_init(static_cast<unsigned>(machine.timing.cycles_per_second),
               static_cast<unsigned>(machine.timing.cycles_per_frame));
    // The minimum clock is about one emulated second, so queued text waits that long after clock
    // 0. Text left by the command line is queued here.
    kbdbuf_init(0x277, 0xc6, 10,
                static_cast<clk_t>(machine.timing.frames_per_second * machine.timing.cycles_per_frame));
    if (sidplayer_mode && !console_mode) {
        ui_init_tune_player();
    }
    if (!sidplayer_mode) {
        reu_init();
        pcmouse_init();
        cartridge_init();
    }
    if (!sidplayer_mode && !console_mode) {
        ui_init_c64_menus();
    }
    // Last on purpose: every early return above leaves it false, so reset and shutdown stay
    // inactive after a failed init.
    machine.initialized = true;
    return 0;
}

void machine_reset()
{
    // The hook is installed early in machine_init, so a reset can arrive before the components
    // exist.
    if (!machine.initialized) {
        return;
    }
    serial_reset();
    drive_cpu_reset_clk_all();
    cia1_reset();
    cia2_reset();
    sid_reset();
    if (!sidplayer_mode) {
        tpi_reset();
        printer_reset();
    }
    vicii_change_timing();
    if (!sidplayer_mode) {
        datasette_reset();
        autostart_reset();
    } else {
        // The driver is installed again before the tune is set up. A song chosen by
        // machine_play_psid takes effect here.
        psid_init_driver();
        psid_init_tune();
    }
}

// Clears memory and video registers, then requests a reset through the interrupt status instead of
// calling machine_reset directly.
void machine_powerup()
{
    mem_powerup();
    vicii_clear_registers();
    interrupt_trigger_reset(&maincpu_int_status, maincpu_clk);
}

void machine_shutdown()
{
    if (!machine.initialized) {
        return;
    }
    // The disk side was set up only for the full machine, so it is shut down only there.
    if (!sidplayer_mode) {
        attach_shutdown();
    }
    tape_image_detach();
    console_close_all();
    vicii_shutdown();
}

void machine_change_timing(int standard)
{
    // While a snapshot is being read, a reset would throw away the state just loaded. The change
    // is only noted, and machine_read_snapshot acts on it afterwards.
    if (machine.reading_snapshot) {
        machine.timing_changed = true;
    } else {
        interrupt_trigger_reset(&maincpu_int_status, maincpu_clk);
    }
    switch (standard) {
    case MACHINE_SYNC_PAL:
        machine.timing = timing_pal;
        break;
    case MACHINE_SYNC_NTSC:
        machine.timing = timing_ntsc;
        break;
    case MACHINE_SYNC_NTSCOLD:
        machine.timing = timing_ntscold;
        break;
    // An unknown standard is logged and the previous timing stays; it is still handed on below.
    default:
        log_error(machine.log, "Unknown machine timing.");
        break;
    }
    // These three keep their own settings from the timing, so they must be told together or speed,
    // sound and clock handling drift apart.
    clk_guard_set_clk_base(&maincpu_clk_guard, static_cast<clk_t>(machine.timing.cycles_per_frame));
    vsync_set_machine_parameter(machine.timing.frames_per_second, machine.timing.cycles_per_second);
    sound_set_machine_parameter(machine.timing.cycles_per_second, machine.timing.cycles_per_frame);
}

int machine_get_cycles_per_second()
{
    return machine.timing.cycles_per_second;
}

int machine_get_cycles_per_frame()
{
    return machine.timing.cycles_per_frame;
}

double machine_get_frames_per_second()
{
    return machine.timing.frames_per_second;
}

void machine_vsync_hook()
{
    if (!sidplayer_mode) {
        autostart_advance();
        drive_vsync_hook();
    } else {
        // Multiplies before dividing to keep the fraction: 501 PAL frames give 9847656 / 985248 =
        // 9 seconds, 502 give 10. The product would pass 32 bits after about 218500 PAL frames,
        // some 73 minutes, hence the 64-bit casts.
        const uint64_t seconds = static_cast<uint64_t>(psid_count_frames()) *
                                 static_cast<uint64_t>(machine.timing.cycles_per_frame) /
                                 static_cast<uint64_t>(machine.timing.cycles_per_second);
        // The display is called only when the whole second changes, not on every frame.
        if (seconds != machine.play_time_shown) {
            ui_display_play_time(static_cast<unsigned int>(seconds));
            machine.play_time_shown = seconds;
        }
    }
    // The amount taken off the main clock goes to both drives as well, so that their clocks stay
    // comparable with it.
    const clk_t amount = clk_guard_prevent_overflow(&maincpu_clk_guard);
    if (!sidplayer_mode && drive_is_initialized()) {
        drive_prevent_clk_overflow(amount, 0);
        drive_prevent_clk_overflow(amount, 1);
    }
}

int machine_autostart_psid(const char *name)
{
    // A null name fails without reaching the loader.
    return name != nullptr ? psid_load_file(name) : -1;
}

void machine_play_psid(int tune)
{
    psid_set_tune(tune);
}

int machine_write_snapshot(const char *name, int save_roms, int save_disks)
{
    // Written beside the old file and renamed over it, so a failed write keeps it.
    const std::string temporary = std::string(name) + ".new";
    snapshot_t *s = snapshot_create(temporary.c_str(), snapshot_major, snapshot_minor, "C64");
    if (s == nullptr) {
        return -1;
    }
    // Enabled drives may lag behind the main processor. Running them up to its clock first makes
    // the saved states belong to the same moment.
    if (drive_is_initialized()) {
        for (int i = 0; i < 2; i++) {
            if (drive[i].enable) {
                drivecpu_execute(&drive_context[i], maincpu_clk);
            }
        }
    }
    // The && chain stops at the first module that fails. The drive module is written only when the
    // drives are initialized, which the reader tests in the same way.
    bool ok = maincpu_snapshot_write_module(s) >= 0 && mem_snapshot_write_module(s, save_roms) >= 0 &&
              cartridge_snapshot_write_module(s) >= 0 && cia1_snapshot_write_module(s) >= 0 &&
              cia2_snapshot_write_module(s) >= 0 && sid_snapshot_write_module(s) >= 0 &&
              (!drive_is_initialized() || drive_snapshot_write_module(s, save_disks, save_roms) >= 0) &&
              vicii_snapshot_write(s) >= 0;
    // Closing can fail too, for example when the last data can't be written, so its result counts
    // before the file may replace the old one.
    if (snapshot_close(s) < 0) {
        ok = false;
    }
    // The rename is tried only after a complete write. On either failure the temporary file is
    // removed and the old snapshot stays.
    if (!ok || std::rename(temporary.c_str(), name) != 0) {
        std::remove(temporary.c_str());
        return -1;
    }
    return 0;
}

int machine_read_snapshot(const char *name)
{
    BYTE major = 0, minor = 0;
    snapshot_t *s = snapshot_open(name, &major, &minor, "C64");
    if (s == nullptr) {
        return -1;
    }
    // Failures are collected here instead of returning, so that every path after a successful open
    // reaches snapshot_close.
    bool ok = true;
    if (major != snapshot_major || minor != snapshot_minor) {
        log_error(machine.log, "Snapshot version (%d.%d) not valid: expecting %d.%d.", major, minor,
                  snapshot_major, snapshot_minor);
        ok = false;
    }
    // The video alarms of the running machine must not stay scheduled against clocks and state
    // that the modules are about to replace.
    if (ok && machine.initialized) {
        vicii_unschedule_alarms();
    }
    // Modules are read in the order in which they were written; after a failure the rest are
    // skipped.
    ok = ok && maincpu_snapshot_read_module(s) >= 0 && mem_snapshot_read_module(s) >= 0 &&
         cartridge_snapshot_read_module(s) >= 0 && cia1_snapshot_read_module(s) >= 0 &&
         cia2_snapshot_read_module(s) >= 0 && sid_snapshot_read_module(s) >= 0;
    if (ok && drive_is_initialized()) {
        // A snapshot of another video standard brings its timing without a reset.
        machine.reading_snapshot = true;
        // Cleared before the read, so that only a change made by this drive module is seen below.
        machine.timing_changed = false;
        ok = drive_snapshot_read_module(s) >= 0;
        machine.reading_snapshot = false;
        // The noted change is applied to the video now, and alarms that this may have scheduled
        // are removed before the VIC-II's own state is read.
        if (machine.timing_changed && machine.initialized) {
            vicii_change_timing();
            vicii_unschedule_alarms();
        }
    }
    // Read last, so that the saved video state isn't overwritten by the timing change above.
    ok = ok && vicii_snapshot_read(s) >= 0;
    snapshot_close(s);
    // A failed read may have replaced some components and not others. The reset request brings the
    // machine back to a defined state.
    if (!ok) {
        interrupt_trigger_reset(&maincpu_int_status, maincpu_clk);
        return -1;
    }
    return 0;
}

int machine_set_restore_key(int pressed)
{
    // Passes on the key's level: 1 holds this NMI source active and 0 releases it. Other NMI
    // sources have their own numbers.
    interrupt_set_nmi(&maincpu_int_status, restore_int_source, pressed ? 1 : 0, maincpu_clk);
    return 1;
}

void machine_catch_up_video(clk_t cycles)
{
    vicii_catch_up(static_cast<int>(cycles));
}

void machine_trigger_tape_flag()
{
    cia1_set_flag();
}

void machine_set_tape_sense(int value)
{
    mem_set_tape_sense(value);
}

int machine_screenshot(screenshot_t *screenshot, int window)
{
    if (window != 0) {
        return -1;
    }
    return vicii_screenshot(screenshot);
}

int machine_canvas_screenshot(screenshot_t *screenshot, canvas_t *canvas)
{
    // Null is tested separately because the VIC-II may have no canvas in console or music-player
    // mode; two nulls would otherwise compare equal.
    if (canvas == nullptr || canvas != vicii_get_canvas()) {
        return -1;
    }
    return vicii_screenshot(screenshot);
}

const trap_t *machine_serial_traps() { return serial_traps; }

const trap_t *machine_tape_traps() { return tape_traps; }

int machine_is_initialized()
{
    // Stays 1 after machine_shutdown, which doesn't clear the flag.
    return machine.initialized ? 1 : 0;
}

uint64_t machine_play_time_for_tests()
{
    // The last whole second sent to the display, not a freshly computed time.
    return machine.play_time_shown;
}

void machine_reset_for_tests()
{
    // Closed before the assignment below overwrites the only handle to it. The next machine_init
    // then opens a new log.
    if (machine.log != LOG_ERR) {
        log_close(machine.log);
    }
    machine = machine_state_t{};
}
