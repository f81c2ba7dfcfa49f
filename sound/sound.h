// Sound framework: the registry of output devices, the sample buffer between
// the SID engine and the device, and the speed adjustment that keeps sample
// production in step with real time.
#pragma once

#include <cstdint>

#include "core/types.h"

// One sound output device. Absent operations are null. A device with
// bufferstatus is a real-time device; the others accept samples at any pace.
struct sound_device_t {
    const char *name;
    int (*init)(const char *param, int *speed, int *fragsize, int *fragnr, double bufsize);
    int (*write)(const int16_t *pbuf, int nr);
    int (*dump)(unsigned int addr, unsigned int byte, clk_t clks);
    int (*flush)(const char *state);
    int (*bufferstatus)(int first);
    void (*close)();
    int (*suspend)();
    int (*resume)();
};

// Values of "SoundSpeedAdjustment".
enum {
    SOUND_ADJUST_FLEXIBLE = 0,
    SOUND_ADJUST_ADJUSTING = 1,
    SOUND_ADJUST_EXACT = 2,
};

// Size of the framework's sample buffer (engine samples).
inline constexpr int SOUND_BUFFER_SIZE = 32768;

// Opaque state of an open SID engine.
struct sound_engine_s;
using sound_engine_t = sound_engine_s;

void sound_init(unsigned int clock_rate, unsigned int ticks_per_frame);
void sound_set_machine_parameter(long clock_rate, long ticks_per_frame);
int sound_resources_init();
int sound_cmdline_options_init();
int sound_register_device(sound_device_t *pdevice);

int sound_open();
int sound_close(const char *msg);
void sound_restart();

// Computes the samples due up to maincpu_clk; 0 when samples are flowing.
int sound_run();
// Once per frame with the "Speed" setting (0 in warp mode). In exact mode
// returns +1 (pace faster), -1 (pace slower) or 0; otherwise 0.
int sound_flush(int relative_speed);

int sound_read(unsigned int addr);
void sound_store(unsigned int addr, unsigned char val);
int sound_sample_position();
void sound_reset();
int sound_suspend();
void sound_resume();
void sound_set_warp_mode(int value);
void sound_clk_overflow_callback(clk_t sub, void *data);

// Engine hooks: implemented by the SID interface, called only by the
// framework. sid_machine_open returns null when no engine can be made;
// sid_machine_calculate_samples returns 0; sid_machine_dump_state returns
// text allocated with xmalloc (the framework frees it).
sound_engine_t *sid_machine_open(int speed, int cycles_per_sec);
void sid_machine_close(sound_engine_t *psid);
void sid_machine_init();
int sid_machine_calculate_samples(sound_engine_t *psid, int16_t *pbuf, int nr);
void sid_machine_store(sound_engine_t *psid, unsigned int addr, unsigned char val);
unsigned char sid_machine_read(sound_engine_t *psid, unsigned int addr);
char *sid_machine_dump_state(sound_engine_t *psid);
void sid_machine_reset_clock(sound_engine_t *psid, clk_t clk);
void sid_machine_prevent_clk_overflow(sound_engine_t *psid, clk_t sub);
