// TAP files built by the tests, and the datasette on the real alarm scheduler
// with its read pulses and sense line recorded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c64/machine_internal.h"
#include "c64/maincpu.h"
#include "c64/maincpu_internal.h"
#include "core/alarm.h"
#include "core/cmdline.h"
#include "core/cmdline_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "core/types.h"
#include "core/zfile_internal.h"
#include "peripherals/tape/datasette.h"
#include "peripherals/tape/datasette_internal.h"
#include "peripherals/tape/tap.h"
#include "support/testenv.h"

// Header, version and size field, then the data.
inline std::string tap_image(int version, const std::vector<BYTE> &data)
{
    // Twelve characters of magic, the version, three zero bytes and four of size make the 20 bytes
    // in front of the data.
    std::string s = "C64-TAPE-RAW";
    s += static_cast<char>(version);
    s += std::string(3, '\0');
    const size_t n = data.size();
    // Lowest byte first: three data bytes give 03 00 00 00.
    for (int i = 0; i < 4; i++) {
        s += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    s.append(data.begin(), data.end());
    return s;
}

// Builds a zero byte followed by a 24-bit count, lowest byte first, so 0x012345 becomes 00 45 23
// 01. Bits above the 24th are dropped.
inline std::vector<BYTE> tap_long(unsigned cycles)
{
    return {0, BYTE(cycles), BYTE(cycles >> 8), BYTE(cycles >> 16)};
}

inline std::vector<BYTE> tap_cat(std::initializer_list<std::vector<BYTE>> parts)
{
    std::vector<BYTE> all;
    for (const auto &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

class DatasetteFixture : public ::testing::Test {
protected:
    // Static because the outputs are plain function pointers with no object to reach. The
    // recordings therefore outlive each test, and SetUp has to clear them.
    static inline std::vector<clk_t> flags;
    static inline std::vector<int> senses;
    // Stores the clock at the time of the call, which is why run_to sets maincpu_clk before it
    // dispatches an alarm.
    static void record_flag() { flags.push_back(maincpu_clk); }
    static void record_sense(int v) { senses.push_back(v); }
    static constexpr datasette_outputs_t outputs = {record_flag, record_sense};

    tap_t *tap = nullptr;
    std::string path;

    // Old state goes first, then resources and options are registered, and only then are the
    // defaults set, so that they reach the datasette's resources too. The recording outputs are
    // put in after datasette_init.
    void SetUp() override
    {
        datasette_reset_for_tests();
        zfile_reset_for_tests();
        maincpu_reset_for_tests();
        machine_reset_for_tests();
        resources_reset_for_tests();
        cmdline_reset_for_tests();
        ASSERT_EQ(resources_init("C64"), 0);
        ASSERT_EQ(cmdline_init(), 0);
        ASSERT_EQ(datasette_init_resources(), 0);
        ASSERT_EQ(datasette_init_cmdline_options(), 0);
        resources_set_defaults();
        maincpu_init();
        maincpu_clk = 0;
        datasette_init();
        datasette_set_outputs_for_tests(&outputs);
        flags.clear();
        senses.clear();
    }

    void TearDown() override
    {
        // The deck lets go of the image before it is closed, so it is not left with a pointer to a
        // closed TAP.
        datasette_set_tape_image(nullptr);
        // Still set only when the test did not call eject, which clears the pointer and so
        // prevents a second close.
        if (tap != nullptr) {
            tap_close(tap);
            tap = nullptr;
        }
        datasette_reset_for_tests();
        zfile_reset_for_tests();
        maincpu_reset_for_tests();
        resources_reset_for_tests();
        cmdline_reset_for_tests();
    }

    // Writes the image and puts it into the deck.
    void insert(int version, const std::vector<BYTE> &data, const std::string &name = "t.tap")
    {
        path = testenv_dir() + "/" + name;
        testenv_write_file(path, tap_image(version, data));
        tap = tap_open(path.c_str());
        ASSERT_NE(tap, nullptr);
        datasette_set_tape_image(tap);
    }

    void eject()
    {
        datasette_set_tape_image(nullptr);
        ASSERT_EQ(tap_close(tap), 0);
        tap = nullptr;
    }

    // Runs the alarms up to the clock end, each at its own clock, or in
    // steps of `step' cycles (late by up to step - 1).
    static void run_to(clk_t end, clk_t step = 1)
    {
        for (;;) {
            clk_t next = alarm_context_next_pending_clk(&maincpu_alarm_context);
            // An alarm due exactly at the end still runs, because the loop stops only for a later
            // one.
            if (next > end) {
                maincpu_clk = end;
                return;
            }
            if (step > 1) {
                // Rounds up to a multiple of the step: an alarm at 101 with step 8 is dispatched
                // at 104, three cycles late.
                next = (next + step - 1) / step * step;
            }
            maincpu_clk = next;
            alarm_context_dispatch(&maincpu_alarm_context, maincpu_clk);
        }
    }

    static clk_t next_alarm() { return alarm_context_next_pending_clk(&maincpu_alarm_context); }

    // Distances between the read pulses recorded.
    static std::vector<long long> flag_gaps()
    {
        // Starts from the second pulse, so n pulses give n - 1 gaps, and none or one gives an
        // empty list.
        std::vector<long long> gaps;
        for (size_t i = 1; i < flags.size(); i++) {
            gaps.push_back(static_cast<long long>(flags[i] - flags[i - 1]));
        }
        return gaps;
    }
};
