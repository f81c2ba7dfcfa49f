// Test seams of sound: used by the tests and the test drivers only.
#pragma once

#include "sound/sound.h"

// Test seams: an engine of the test's own in place of the SID's hooks (null:
// the SID's again), and the calendar clock in whole seconds (null: time()).
struct sound_engine_hooks_t {
    sound_engine_t *(*open)(int speed, int cycles_per_sec);
    void (*close)(sound_engine_t *psid);
    int (*calculate_samples)(sound_engine_t *psid, int16_t *pbuf, int nr);
    void (*store)(sound_engine_t *psid, unsigned int addr, unsigned char val);
    unsigned char (*read)(sound_engine_t *psid, unsigned int addr);
    char *(*dump_state)(sound_engine_t *psid);
    void (*reset_clock)(sound_engine_t *psid, clk_t clk);
    void (*prevent_clk_overflow)(sound_engine_t *psid, clk_t sub);
};
void sound_set_engine_hooks_for_tests(const sound_engine_hooks_t *hooks);
void sound_set_time_for_tests(long (*now)());

// Closes sound, empties the device registry and brings every setting
// variable and state back to its initial value.
void sound_reset_for_tests();
