#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/alarm.h"
#include "core/clkguard.h"
#include "core/log.h"
#include "core/log_internal.h"

namespace {

constexpr size_t NUM_ALARMS = 8;

struct Fired {
    size_t id;
    clk_t offset;
    clk_t clock;
    bool operator==(const Fired &) const = default;
};

clk_t clock_now;
alarm_context_t ctx;
std::array<alarm_t, NUM_ALARMS> alarms;
std::array<std::function<void(clk_t)>, NUM_ALARMS> actions;
std::vector<Fired> fired;

// One callback for all of them: the data given at alarm_init says which.
void callback(clk_t offset, void *data) {
    const size_t id = static_cast<size_t>(static_cast<alarm_t *>(data) - alarms.data());
    fired.push_back({id, offset, clock_now});
    actions[id](offset);
}

void no_callback(clk_t, void *) {}

// Every pending entry points back at itself, and the cached next entry is
// the smallest clock.
void check_invariants(const alarm_context_t &c) {
    clk_t min = CLOCK_NEVER;
    for (uint32_t i = 0; i < c.num_pending_alarms; i++) {
        ASSERT_EQ(c.pending_alarms[i].alarm->pending_idx, static_cast<int32_t>(i));
        min = std::min(min, c.pending_alarms[i].clk);
    }
    if (c.num_pending_alarms == 0) {
        EXPECT_EQ(c.next_pending_alarm_clk, CLOCK_NEVER);
        EXPECT_EQ(c.next_pending_alarm_idx, -1);
        return;
    }
    EXPECT_EQ(c.next_pending_alarm_clk, min);
    ASSERT_GE(c.next_pending_alarm_idx, 0);
    EXPECT_EQ(c.pending_alarms[c.next_pending_alarm_idx].clk, min);
}

// Which alarm the context would run next.
int next_id() {
    if (ctx.next_pending_alarm_idx < 0) {
        return -1;
    }
    const alarm_t *a = ctx.pending_alarms[ctx.next_pending_alarm_idx].alarm;
    return static_cast<int>(a - alarms.data());
}

class AlarmTest : public testing::Test {
protected:
    void SetUp() override {
        clock_now = 0;
        fired.clear();
        alarm_context_init(&ctx, "MainCPU");
        for (size_t i = 0; i < NUM_ALARMS; i++) {
            std::string name = "A" + std::to_string(i);
            alarm_init(&alarms[i], &ctx, name.c_str(), callback, &alarms[i]);
            actions[i] = [i](clk_t) { alarm_unset(&alarms[i]); };
        }
    }
    void TearDown() override {
        for (auto &a : alarms) {
            free(a.name);
        }
        free(ctx.name);
    }
    void dispatch_at(clk_t clk) {
        clock_now = clk;
        alarm_context_dispatch(&ctx, clock_now);
    }
};

TEST_F(AlarmTest, EmptyContextNeverFires) {
    EXPECT_EQ(alarm_context_next_pending_clk(&ctx), CLOCK_NEVER);
    dispatch_at(CLOCK_NEVER - 1);
    EXPECT_TRUE(fired.empty());
    EXPECT_STREQ(ctx.name, "MainCPU");
    // The list holds every alarm, newest first.
    EXPECT_EQ(ctx.alarms, &alarms[NUM_ALARMS - 1]);
    EXPECT_EQ(alarms[0].next, nullptr);
}

TEST_F(AlarmTest, DispatchRunsDueAlarmsInDateOrderWithLateness) {
    alarm_set(&alarms[0], 100);
    alarm_set(&alarms[1], 50);
    alarm_set(&alarms[2], 75);
    alarm_set(&alarms[3], 121);
    check_invariants(ctx);

    dispatch_at(49);
    EXPECT_TRUE(fired.empty());

    dispatch_at(120);
    std::vector<Fired> expected = {{1, 70, 120}, {2, 45, 120}, {0, 20, 120}};
    EXPECT_EQ(fired, expected);
    EXPECT_FALSE(alarm_is_pending(&alarms[0]));
    EXPECT_TRUE(alarm_is_pending(&alarms[3]));
    EXPECT_EQ(ctx.next_pending_alarm_clk, 121u);
    check_invariants(ctx);
}

TEST_F(AlarmTest, PeriodicAlarmCompensatesLateness) {
    // A period of 10 from 100, dispatched at irregular instruction boundaries:
    // each run re-arms on the grid, not relative to the late clock.
    actions[0] = [](clk_t offset) { alarm_set(&alarms[0], clock_now - offset + 10); };
    alarm_set(&alarms[0], 100);
    for (clk_t c : {103u, 104u, 112u, 135u}) {
        dispatch_at(c);
    }
    std::vector<Fired> expected = {{0, 3, 103}, {0, 2, 112}, {0, 15, 135}, {0, 5, 135}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(ctx.next_pending_alarm_clk, 140u);
}

TEST_F(AlarmTest, EqualClocksRunHighestTableIndexFirst) {
    alarm_set(&alarms[0], 100);  // index 0
    alarm_set(&alarms[1], 100);  // index 1: same clock, does not displace 0
    EXPECT_EQ(next_id(), 0);
    alarm_set(&alarms[2], 50);  // index 2
    EXPECT_EQ(next_id(), 2);

    // After 2 the table is rescanned: among equal clocks the highest index
    // wins. 1 re-arms itself later, then 0 runs.
    actions[1] = [](clk_t) { alarm_set(&alarms[1], 200); };
    dispatch_at(100);
    std::vector<Fired> expected = {{2, 50, 100}, {1, 0, 100}, {0, 0, 100}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(next_id(), 1);
    check_invariants(ctx);
}

TEST_F(AlarmTest, SettingTheNextClockFromIdleKeepsTheCurrentNext) {
    alarm_set(&alarms[3], 500);
    alarm_set(&alarms[4], 500);
    alarm_set(&alarms[5], 500);
    EXPECT_EQ(next_id(), 3);
    alarm_set(&alarms[6], 499);
    EXPECT_EQ(next_id(), 6);
    check_invariants(ctx);
}

TEST_F(AlarmTest, MovingAlarms) {
    alarm_set(&alarms[0], 300);
    alarm_set(&alarms[1], 100);
    alarm_set(&alarms[2], 200);
    EXPECT_EQ(next_id(), 1);

    // The next one moved later: the earliest remaining becomes next.
    alarm_set(&alarms[1], 400);
    EXPECT_EQ(next_id(), 2);
    EXPECT_EQ(ctx.next_pending_alarm_clk, 200u);
    check_invariants(ctx);

    // Another one moved before the next one: it becomes next.
    alarm_set(&alarms[0], 150);
    EXPECT_EQ(next_id(), 0);
    EXPECT_EQ(ctx.next_pending_alarm_clk, 150u);

    // A non-next one moved later: nothing else changes.
    alarm_set(&alarms[2], 1000);
    EXPECT_EQ(next_id(), 0);

    // The next one moved earlier stays next.
    alarm_set(&alarms[0], 10);
    EXPECT_EQ(next_id(), 0);
    EXPECT_EQ(ctx.next_pending_alarm_clk, 10u);
    EXPECT_EQ(ctx.num_pending_alarms, 3u);
    check_invariants(ctx);

    dispatch_at(2000);
    std::vector<size_t> order;
    for (auto &f : fired) {
        order.push_back(f.id);
    }
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
}

TEST_F(AlarmTest, UnsettingAlarms) {
    alarm_unset(&alarms[0]);  // not pending: nothing
    EXPECT_EQ(ctx.num_pending_alarms, 0u);

    alarm_set(&alarms[0], 100);  // index 0
    alarm_set(&alarms[1], 100);  // index 1
    alarm_set(&alarms[2], 50);   // index 2
    alarm_set(&alarms[3], 300);  // index 3

    // The next one goes; the last entry fills its hole; of the two at 100
    // the higher index becomes next.
    alarm_unset(&alarms[2]);
    EXPECT_EQ(alarms[2].pending_idx, -1);
    EXPECT_EQ(alarms[3].pending_idx, 2);
    EXPECT_EQ(next_id(), 1);
    check_invariants(ctx);

    // The last entry was the next one and moves into the hole: the cached
    // index follows it.
    alarm_set(&alarms[3], 20);
    alarm_set(&alarms[4], 500);  // index 3
    alarm_set(&alarms[4], 10);   // now next, last entry
    EXPECT_EQ(next_id(), 4);
    alarm_unset(&alarms[0]);
    EXPECT_EQ(alarms[4].pending_idx, 0);
    EXPECT_EQ(next_id(), 4);
    EXPECT_EQ(ctx.next_pending_alarm_clk, 10u);
    check_invariants(ctx);

    alarm_unset(&alarms[4]);
    alarm_unset(&alarms[1]);
    EXPECT_EQ(next_id(), 3);
    alarm_unset(&alarms[3]);
    EXPECT_EQ(ctx.num_pending_alarms, 0u);
    check_invariants(ctx);
    dispatch_at(CLOCK_NEVER - 1);
    EXPECT_TRUE(fired.empty());
}

TEST_F(AlarmTest, CallbackResettingToTheCurrentClockRunsAgainAtOnce) {
    int runs = 0;
    actions[0] = [&runs](clk_t) {
        if (++runs < 3) {
            alarm_set(&alarms[0], clock_now);
        } else {
            alarm_unset(&alarms[0]);
        }
    };
    alarm_set(&alarms[0], 90);
    dispatch_at(100);
    std::vector<Fired> expected = {{0, 10, 100}, {0, 0, 100}, {0, 0, 100}};
    EXPECT_EQ(fired, expected);
}

TEST_F(AlarmTest, CallbacksMayChangeOtherAlarms) {
    // 0 unsets 1 (due as well) and arms 2 inside the window.
    actions[0] = [](clk_t) {
        alarm_unset(&alarms[0]);
        alarm_unset(&alarms[1]);
        alarm_set(&alarms[2], 95);
    };
    alarm_set(&alarms[0], 90);
    alarm_set(&alarms[1], 92);
    dispatch_at(100);
    std::vector<Fired> expected = {{0, 10, 100}, {2, 5, 100}};
    EXPECT_EQ(fired, expected);
    check_invariants(ctx);
}

TEST_F(AlarmTest, DispatchRereadsTheClockAdvancedByACallback) {
    // Like cycles stolen by the video chip: 0 moves the clock on by 5, which
    // makes 1 due within the same dispatch.
    actions[0] = [](clk_t) {
        alarm_unset(&alarms[0]);
        clock_now += 5;
    };
    alarm_set(&alarms[0], 100);
    alarm_set(&alarms[1], 103);
    alarm_set(&alarms[2], 106);
    dispatch_at(100);
    std::vector<Fired> expected = {{0, 0, 100}, {1, 2, 105}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(clock_now, 105u);
}

TEST_F(AlarmTest, RandomOperationsKeepTheTableConsistent) {
    std::mt19937 rng(12345);
    std::map<size_t, clk_t> model;
    clk_t now = 0;
    for (int step = 0; step < 5000; step++) {
        size_t id = rng() % NUM_ALARMS;
        switch (rng() % 4) {
        case 0:
        case 1: {
            clk_t clk = now + rng() % 16;  // many ties
            alarm_set(&alarms[id], clk);
            model[id] = clk;
            break;
        }
        case 2:
            alarm_unset(&alarms[id]);
            model.erase(id);
            break;
        case 3: {
            now += rng() % 8;
            fired.clear();
            dispatch_at(now);
            std::map<size_t, clk_t> due;
            for (auto it = model.begin(); it != model.end();) {
                if (it->second <= now) {
                    due.insert(*it);
                    it = model.erase(it);
                } else {
                    ++it;
                }
            }
            ASSERT_EQ(fired.size(), due.size());
            clk_t last = 0;
            for (auto &f : fired) {
                ASSERT_EQ(due.count(f.id), 1u);
                clk_t date = due[f.id];
                ASSERT_EQ(f.offset, now - date);
                ASSERT_GE(date, last);  // date order
                last = date;
            }
            break;
        }
        }
        ASSERT_EQ(ctx.num_pending_alarms, model.size());
        check_invariants(ctx);
        if (HasFailure()) {
            return;
        }
    }
}

TEST_F(AlarmTest, TooManyAlarmsAreRefusedWithAMessage) {
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    log_set_file(log);

    std::vector<alarm_t *> many;
    for (unsigned i = 0; i < ALARM_CONTEXT_MAX_PENDING_ALARMS; i++) {
        many.push_back(alarm_new(&ctx, "Many", no_callback, nullptr));
        alarm_set(many.back(), 1000 + i);
    }
    ASSERT_EQ(ctx.num_pending_alarms, 256u);
    EXPECT_EQ(ctx.pending_alarms[0].alarm, many[0]);

    alarm_set(&alarms[1], 5);
    EXPECT_FALSE(alarm_is_pending(&alarms[1]));
    EXPECT_EQ(ctx.num_pending_alarms, 256u);
    EXPECT_EQ(ctx.next_pending_alarm_clk, 1000u);
    EXPECT_EQ(ctx.next_pending_alarm_idx, 0);

    // Moving an alarm that is already pending still works.
    alarm_set(many[200], 7);
    EXPECT_EQ(ctx.next_pending_alarm_clk, 7u);
    EXPECT_EQ(ctx.next_pending_alarm_idx, 200);
    check_invariants(ctx);

    // One slot free again: the refused alarm can be set now.
    alarm_unset(many[17]);
    alarm_set(&alarms[1], 5);
    EXPECT_TRUE(alarm_is_pending(&alarms[1]));
    EXPECT_EQ(next_id(), 1);

    fflush(log);
    rewind(log);
    std::string text;
    char buf[256];
    while (fgets(buf, sizeof buf, log)) {
        text += buf;
    }
    EXPECT_NE(text.find("alarm_set(): Too many alarms set!"), std::string::npos) << text;
    EXPECT_EQ(text.find("Too many"), text.rfind("Too many")) << "logged once: " << text;

    for (alarm_t *a : many) {
        alarm_destroy(a);
    }
    EXPECT_EQ(ctx.num_pending_alarms, 1u);
    EXPECT_EQ(ctx.alarms, &alarms[NUM_ALARMS - 1]);
}

TEST_F(AlarmTest, TimeWarpMovesEveryPendingClock) {
    alarm_set(&alarms[0], 5000);
    alarm_set(&alarms[1], 3000);
    alarm_set(&alarms[2], 4000);
    alarm_set(&alarms[3], CLOCK_NEVER);

    alarm_context_time_warp(&ctx, 0, 0);
    alarm_context_time_warp(&ctx, 1000, 0);
    EXPECT_EQ(ctx.next_pending_alarm_clk, 3000u);

    alarm_context_time_warp(&ctx, 2500, -1);
    EXPECT_EQ(ctx.pending_alarms[alarms[0].pending_idx].clk, 2500u);
    EXPECT_EQ(ctx.pending_alarms[alarms[1].pending_idx].clk, 500u);
    EXPECT_EQ(ctx.pending_alarms[alarms[2].pending_idx].clk, 1500u);
    EXPECT_EQ(ctx.pending_alarms[alarms[3].pending_idx].clk, CLOCK_NEVER);
    EXPECT_EQ(next_id(), 1);
    EXPECT_EQ(ctx.next_pending_alarm_clk, 500u);

    alarm_context_time_warp(&ctx, 100, 1);
    EXPECT_EQ(ctx.pending_alarms[alarms[0].pending_idx].clk, 2600u);
    EXPECT_EQ(ctx.next_pending_alarm_clk, 600u);
    check_invariants(ctx);

    dispatch_at(0x7fffffff);
    std::vector<size_t> order;
    for (auto &f : fired) {
        order.push_back(f.id);
    }
    EXPECT_EQ(order, (std::vector<size_t>{1, 2, 0}));
    EXPECT_TRUE(alarm_is_pending(&alarms[3]));
}

TEST_F(AlarmTest, TimeWarpKeepsTheOrderOfAlarmsDueInTheSameCycle) {
    // 0 came first and stays next although 1 (higher index) has its clock;
    // after the shift 0 must still run first, then 1.
    alarm_set(&alarms[2], 4000);
    alarm_set(&alarms[0], 3000);
    alarm_set(&alarms[1], 3000);
    alarm_set(&alarms[3], 3500);
    ASSERT_EQ(next_id(), 0);

    alarm_context_time_warp(&ctx, 1000, -1);
    EXPECT_EQ(next_id(), 0);
    EXPECT_EQ(ctx.next_pending_alarm_clk, 2000u);
    check_invariants(ctx);

    dispatch_at(3000);
    std::vector<size_t> order;
    for (auto &f : fired) {
        order.push_back(f.id);
    }
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 3, 2}));
}

TEST_F(AlarmTest, TimeWarpThatWrapsTheNextEntryPicksTheNewEarliest) {
    // No lower bound: the next entry wraps to a huge clock, 1 becomes next.
    alarm_set(&alarms[0], 100);
    alarm_set(&alarms[1], 5000);
    alarm_context_time_warp(&ctx, 1000, -1);
    EXPECT_EQ(next_id(), 1);
    EXPECT_EQ(ctx.next_pending_alarm_clk, 4000u);
    check_invariants(ctx);
}

TEST_F(AlarmTest, TimeWarpOfAnEmptyContextKeepsNoAlarm) {
    alarm_context_time_warp(&ctx, 0xffe00000u, -1);
    EXPECT_EQ(ctx.next_pending_alarm_clk, CLOCK_NEVER);
    EXPECT_EQ(ctx.next_pending_alarm_idx, -1);
    dispatch_at(0x200000);
    EXPECT_TRUE(fired.empty());

    // And after the last alarm left again.
    alarm_set(&alarms[0], 10);
    alarm_unset(&alarms[0]);
    alarm_context_time_warp(&ctx, 0xffe00000u, -1);
    EXPECT_EQ(ctx.next_pending_alarm_clk, CLOCK_NEVER);
}

void warp_context(clk_t amount, void *data) {
    alarm_context_time_warp(static_cast<alarm_context_t *>(data), amount, -1);
}

clk_guard_t guard;

TEST_F(AlarmTest, ClockGuardInsideADispatchShiftsTheLiveClock) {
    // 0 is the per-frame alarm that checks the guard (as the end of a frame
    // does); 1 and 2 lie a little ahead of it and must not fire early.
    constexpr clk_t frame = 19656;
    clk_guard_init(&guard, &clock_now, CLK_GUARD_MAX_VALUE);
    clk_guard_set_clk_base(&guard, frame);
    clk_guard_add_callback(&guard, warp_context, &ctx);
    actions[0] = [](clk_t) {
        clk_guard_prevent_overflow(&guard);
        alarm_set(&alarms[0], clock_now + frame);
    };
    alarm_set(&alarms[0], CLK_GUARD_MAX_VALUE);
    alarm_set(&alarms[1], CLK_GUARD_MAX_VALUE + 500);
    alarm_set(&alarms[2], CLK_GUARD_MAX_VALUE + 1);

    dispatch_at(CLK_GUARD_MAX_VALUE);
    std::vector<Fired> expected = {{0, 0, CLK_GUARD_MAX_VALUE}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(clock_now, 1067975u);
    EXPECT_EQ(ctx.pending_alarms[alarms[1].pending_idx].clk, 1067975u + 500);
    EXPECT_EQ(ctx.pending_alarms[alarms[2].pending_idx].clk, 1067975u + 1);
    EXPECT_EQ(ctx.pending_alarms[alarms[0].pending_idx].clk, 1067975u + frame);
    check_invariants(ctx);

    dispatch_at(1067975u + 1);
    EXPECT_EQ(fired.back(), (Fired{2, 0, 1067976u}));
    EXPECT_EQ(fired.size(), 2u);
}

TEST(AlarmLifecycle, DestroyingAContextFreesOnlyWhatItAllocated) {
    // Under the sanitizers a free of the static record would be reported.
    static alarm_t static_alarm;
    alarm_context_t *c = alarm_context_new("DRIVE#8");
    EXPECT_STREQ(c->name, "DRIVE#8");
    alarm_t *first = alarm_new(c, "first", no_callback, nullptr);
    alarm_init(&static_alarm, c, "static", no_callback, nullptr);
    alarm_t *last = alarm_new(c, "last", no_callback, nullptr);
    EXPECT_STREQ(static_alarm.name, "static");

    // Destroying the middle one of the list keeps the links intact.
    alarm_set(&static_alarm, 30);
    alarm_set(first, 40);
    alarm_destroy(&static_alarm);
    EXPECT_EQ(c->alarms, last);
    EXPECT_EQ(last->next, first);
    EXPECT_EQ(first->prev, last);
    EXPECT_EQ(c->num_pending_alarms, 1u);
    EXPECT_EQ(c->next_pending_alarm_clk, 40u);

    alarm_init(&static_alarm, c, "static", no_callback, nullptr);
    alarm_set(&static_alarm, 10);
    alarm_set(last, 20);
    alarm_context_destroy(c);
    EXPECT_EQ(static_alarm.context, nullptr);
    EXPECT_EQ(static_alarm.pending_idx, -1);
}

}  // namespace
