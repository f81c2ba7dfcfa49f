// The C64 side of the SID: the I/O handlers of $D400-$D7FF with their
// read-modify-write double store, the potentiometer registers read from the
// PC mouse, the settings and options, the engine hooks of the sound
// framework (declared in sound/sound.h) and the snapshot module "SID".
#pragma once

#include <cstdint>

#include "core/types.h"

struct snapshot_t;

inline constexpr int SID_NUM_REGISTERS = 32;

// The last value stored into each register (address & $1F).
extern BYTE sid_registers[SID_NUM_REGISTERS];
// The byte returned by the last read of any SID register.
extern BYTE sid_last_read;
// "SidUseTresk" as it was when the engine was last opened.
extern int sid_engine_is_tresk;

// Plugs sid_read and sid_store into the memory map's SID page.
void sid_init();

BYTE sid_read(WORD addr);
void sid_store(WORD addr, BYTE value);
void sid_reset();

int sid_resources_init();
int sid_cmdline_options_init();

int sid_snapshot_write_module(snapshot_t *snapshot);
int sid_snapshot_read_module(snapshot_t *snapshot);

// What the SID needs from components that are plugged in later. Until a
// component fills its slots: the video chip needs no catching up and there
// is no mouse ("Mouse" off, no driver, no movement).
struct sid_hooks_t {
    // machine_catch_up_video: the video chip up to maincpu_clk - cycles.
    void (*catch_up_video)(clk_t cycles);
    int (*mouse_enabled)();    // the "Mouse" setting
    int (*mouse_available)();  // a mouse driver was found
    int (*mouse_moved)();      // the flag set by the mouse callback
    void (*mouse_clear_moved)();
    // Mouse movement counters (mickeys) since the previous call.
    void (*mouse_mickeys)(int *x, int *y);
};
extern sid_hooks_t sid_hooks;

// The Tresk engine, plugged in by its module; with open absent that engine
// cannot be opened.
struct sid_tresk_engine_t {
    void *(*open)(int sample_rate, int cycles_per_second, int filters, const BYTE *registers,
                  int is_8580);
    void (*close)(void *state);
    int (*calculate_samples)(void *state, int16_t *buffer, int n);
    void (*store)(void *state, unsigned int reg, BYTE value);
    BYTE (*read)(void *state, unsigned int reg);
};
extern sid_tresk_engine_t sid_tresk_engine;
