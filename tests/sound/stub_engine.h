// A SID engine of the tests' own: known samples, recorded calls.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/util.h"
#include "sound/sound.h"
#include "sound/sound_internal.h"

// Stands in for a SID engine behind the sound code's hook table, so that tests know each sample in
// advance and can look up which calls were made. The hooks ignore the engine pointer and work on
// the global stub, which tests read and adjust directly. Call stub_engine_reset before a test
// relies on the counts.
struct sound_engine_s {
    int speed = 0;
    int cycles_per_sec = 0;
};

struct stub_engine_record_t {
    int opens = 0, closes = 0;
    int speed = 0, cycles_per_sec = 0;
    long produced = 0;  // samples computed since the last open
    std::vector<std::pair<unsigned, unsigned>> stores;
    clk_t reset_clock = 0;
    clk_t overflow_sub = 0;
    std::string state = "#STATE\n";
    // When set, open returns null before it counts or records anything.
    bool fail_open = false;
    // The sample of engine index i.
    int16_t (*sample)(long i) = [](long i) { return static_cast<int16_t>((i * 37) % 20000 - 10000); };
};
inline stub_engine_record_t stub;
inline sound_engine_s stub_state;

inline const sound_engine_hooks_t stub_engine_hooks = {
    [](int speed, int cycles) -> sound_engine_t * {
        if (stub.fail_open) {
            return nullptr;
        }
        stub.opens++;
        stub.speed = speed;
        stub.cycles_per_sec = cycles;
        // Each open starts again at sample 0, which is -10000 by default, followed by -9963.
        stub.produced = 0;
        return &stub_state;
    },
    [](sound_engine_t *) { stub.closes++; },
    [](sound_engine_t *, int16_t *buf, int nr) {
        for (int i = 0; i < nr; i++) {
            buf[i] = stub.sample(stub.produced++);
        }
        return 0;
    },
    [](sound_engine_t *, unsigned addr, unsigned char val) { stub.stores.emplace_back(addr, val); },
    [](sound_engine_t *, unsigned addr) -> unsigned char { return static_cast<unsigned char>(0x40 + addr); },
    [](sound_engine_t *) { return stralloc(stub.state.c_str()); },
    [](sound_engine_t *, clk_t clk) { stub.reset_clock = clk; },
    [](sound_engine_t *, clk_t sub) { stub.overflow_sub = sub; },
};

inline void stub_engine_reset()
{
    // Also restores the default sample function and clears fail_open.
    stub = stub_engine_record_t{};
}
