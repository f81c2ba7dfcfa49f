/*
 * Checks the bookkeeping of a processor's interrupt lines: which sources hold IRQ and NMI, when
 * each line is dated, and the reset, trap and monitor requests. The tests act as the chips by
 * calling the setters with clock values, and as the processor by clearing or acknowledging bits in
 * global_pending_int. InterruptTest re-initialises the shared status before each test and links it
 * to cpu_clk, which stealing cycles advances. InterruptSnapshotTest adds saving and restoring
 * through a snapshot file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/interrupt.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/snapshot.h"
#include "support/testenv.h"

namespace {

// Source numbers, used as indexes into pending_int. They must stay below the 16 sources that SetUp
// asks for.
constexpr unsigned CIA1 = 2, CIA2 = 3, FREEZE = 4, VICII = 7, RESTORE = 8, REU = 9;

interrupt_cpu_status_t status;
// status keeps pointers to this and to cpu_clk, so both must live as long as it does.
uint32_t opcode_info;
clk_t cpu_clk;
std::vector<std::string> events;

void nmi_hook() { events.push_back("nmi hook"); }
void reset_hook() { events.push_back("reset hook"); }

class InterruptTest : public testing::Test {
protected:
    void SetUp() override {
        events.clear();
        cpu_clk = 0;
        interrupt_cpu_status_init(&status, 16, &opcode_info, &cpu_clk);
    }
    // Would the processor loop take the line at the clock (no branch delay)?
    static bool nmi_taken_at(clk_t clk) {
        // A line dated 100 can be taken from clock 102 on, as INTERRUPT_DELAY is two cycles.
        return (status.global_pending_int & IK_NMI) && clk >= status.nmi_clk + INTERRUPT_DELAY;
    }
    static bool irq_taken_at(clk_t clk) {
        return (status.global_pending_int & IK_IRQ) && clk >= status.irq_clk + INTERRUPT_DELAY;
    }
};

// Reads the whole log from the start and can be called again later. Reading up to the end of the
// file matters, because C lets a stream go from reading to writing only after that or after a
// repositioning.
std::string read_log(FILE *log) {
    // Buffered output has to be written out before the position is moved back.
    fflush(log);
    rewind(log);
    std::string text;
    char buf[256];
    while (fgets(buf, sizeof buf, log)) {
        text += buf;
    }
    return text;
}

TEST_F(InterruptTest, InitClearsEverythingAndStoresTheArguments) {
    // Puts something into every kind of state first, so that the checks below can tell cleared
    // fields from ones that were never set.
    interrupt_set_irq(&status, CIA1, 1, 10);
    interrupt_set_nmi(&status, CIA2, 1, 10);
    interrupt_set_nmi_hook(&status, nmi_hook);
    interrupt_set_reset_hook(&status, reset_hook);
    interrupt_trigger_trap(&status, [](WORD, void *) {}, &status);
    interrupt_monitor_trap_on(&status);
    interrupt_steal_cycles(&status, 20, 3, cpu_clk);

    clk_t drive_clk = 0;
    uint32_t drive_info = 0;
    // Different arguments from those in SetUp, so a pointer or count kept from the first
    // initialisation would show.
    interrupt_cpu_status_init(&status, 5, &drive_info, &drive_clk);
    EXPECT_EQ(status.num_ints, 5);
    EXPECT_EQ(status.last_opcode_info_ptr, &drive_info);
    EXPECT_EQ(status.clk_ptr, &drive_clk);
    EXPECT_EQ(status.global_pending_int, IK_NONE);
    EXPECT_EQ(status.nirq, 0);
    EXPECT_EQ(status.nnmi, 0);
    EXPECT_EQ(status.pending_int[CIA1], 0u);
    EXPECT_EQ(status.pending_int[CIA2], 0u);
    EXPECT_EQ(status.irq_clk, 0u);
    EXPECT_EQ(status.nmi_clk, 0u);
    EXPECT_EQ(status.last_stolen_cycles_clk, 0u);
    EXPECT_EQ(status.num_last_stolen_cycles, 0u);
    EXPECT_EQ(status.trap_func, nullptr);
    EXPECT_EQ(status.nmi_trap_func, nullptr);
    EXPECT_EQ(status.reset_trap_func, nullptr);
}

TEST_F(InterruptTest, IrqLineIsHeldWhileAnySourceAssertsIt) {
    // nirq counts the sources that hold the line, and the IRQ bit stays set until it returns to 0.
    // Repeating an assertion must not count twice, or a single release would leave the line stuck.
    interrupt_set_irq(&status, CIA1, 1, 100);
    EXPECT_EQ(status.global_pending_int, IK_IRQ);
    EXPECT_EQ(status.irq_clk, 100u);
    interrupt_set_irq(&status, CIA1, 1, 105);  // already asserting: no change
    EXPECT_EQ(status.nirq, 1);
    EXPECT_EQ(status.irq_clk, 100u);

    // A newly asserting source re-dates the line although it is already low.
    interrupt_set_irq(&status, VICII, 1, 110);
    EXPECT_EQ(status.nirq, 2);
    EXPECT_EQ(status.irq_clk, 110u);
    EXPECT_EQ(interrupt_get_irq(&status, VICII), 1);
    EXPECT_EQ(interrupt_get_irq(&status, CIA2), 0);

    interrupt_set_irq(&status, CIA2, 0, 111);  // never asserted: nothing
    interrupt_set_irq(&status, CIA1, 0, 112);
    EXPECT_EQ(status.nirq, 1);
    EXPECT_EQ(status.global_pending_int, IK_IRQ);
    EXPECT_EQ(interrupt_get_irq(&status, CIA1), 0);
    interrupt_set_irq(&status, VICII, 0, 113);
    EXPECT_EQ(status.nirq, 0);
    EXPECT_EQ(status.global_pending_int, IK_NONE);
}

TEST_F(InterruptTest, IrqIsTakenTwoCyclesAfterItsDate) {
    interrupt_set_irq(&status, CIA1, 1, 100);
    EXPECT_FALSE(irq_taken_at(101));
    EXPECT_TRUE(irq_taken_at(102));
}

TEST_F(InterruptTest, NmiEdges) {
    interrupt_set_nmi_hook(&status, nmi_hook);

    // Asserted and released in the same cycle: not seen.
    interrupt_set_nmi(&status, CIA2, 1, 100);
    EXPECT_EQ(status.global_pending_int, IK_NMI);
    EXPECT_EQ(status.nmi_clk, 100u);
    // The release clock equals nmi_clk and no other source holds the line, so the latched edge is
    // withdrawn.
    interrupt_set_nmi(&status, CIA2, 0, 100);
    EXPECT_EQ(status.global_pending_int, IK_NONE);
    EXPECT_EQ(status.nnmi, 0);

    // Released a cycle later: the edge stays latched and is taken.
    interrupt_set_nmi(&status, CIA2, 1, 200);
    // Clock 201 differs from the edge date 200. The count drops to 0 but the NMI bit remains until
    // the processor takes it.
    interrupt_set_nmi(&status, CIA2, 0, 201);
    EXPECT_EQ(status.global_pending_int, IK_NMI);
    EXPECT_EQ(status.nmi_clk, 200u);
    EXPECT_FALSE(nmi_taken_at(201));
    EXPECT_TRUE(nmi_taken_at(202));

    // Pulled again before the processor took the first: no new edge.
    interrupt_set_nmi(&status, CIA2, 1, 203);
    EXPECT_EQ(status.nmi_clk, 200u);
    EXPECT_EQ(events.size(), 3u);  // the hook runs for every new assertion
    EXPECT_EQ(events[0], "nmi hook");
}

TEST_F(InterruptTest, SecondNmiSourceMakesNoSecondEdge) {
    interrupt_set_nmi(&status, CIA2, 1, 100);
    // Clears the latched request but not the source's hold on the line: nnmi is still 1, and the
    // next source finds the line already low.
    status.global_pending_int &= ~IK_NMI;  // the processor takes it
    interrupt_set_nmi(&status, RESTORE, 1, 150);
    EXPECT_EQ(status.global_pending_int, IK_NONE);
    EXPECT_EQ(status.nnmi, 2);
    EXPECT_EQ(status.nmi_clk, 100u);
    EXPECT_EQ(interrupt_get_nmi(&status, RESTORE), 1);

    // Only once the line went high can a source make a new edge.
    interrupt_set_nmi(&status, CIA2, 0, 160);
    // nnmi reaches 0 here, and that is what lets the assertion at 170 count as an edge.
    interrupt_set_nmi(&status, RESTORE, 0, 161);
    EXPECT_EQ(status.nnmi, 0);
    interrupt_set_nmi(&status, RESTORE, 1, 170);
    EXPECT_EQ(status.global_pending_int, IK_NMI);
    EXPECT_EQ(status.nmi_clk, 170u);
}

TEST_F(InterruptTest, ReleaseInTheEdgeCycleKeepsTheEdgeWhileAnotherSourceHoldsTheLine) {
    // Both pull the line in one cycle and one lets go at once: the line
    // still went low and stays low, so the NMI must not be lost.
    interrupt_set_nmi(&status, CIA2, 1, 100);
    interrupt_set_nmi(&status, FREEZE, 1, 100);
    // The clock equals the edge date, as in the cancelling case of NmiEdges, but nnmi falls from 2
    // to 1 and not to 0. The edge must stay.
    interrupt_set_nmi(&status, CIA2, 0, 100);
    EXPECT_EQ(status.global_pending_int, IK_NMI);
    EXPECT_TRUE(nmi_taken_at(102));

    // The other one lets go in the same cycle as well: no edge after all.
    interrupt_set_nmi(&status, FREEZE, 0, 100);
    EXPECT_EQ(status.global_pending_int, IK_NONE);
}

TEST_F(InterruptTest, ReleasingWithACounterAtZeroLogsAndChangesNothing) {
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    // The messages are compared as text below, so the log has to point at the temporary file
    // before the faulty releases.
    log_set_file(log);

    status.pending_int[CIA1] = IK_IRQ;  // inconsistent: bit without count
    status.pending_int[CIA2] = IK_NMI;
    status.global_pending_int = IK_IRQ | IK_NMI;
    interrupt_set_irq(&status, CIA1, 0, 10);
    interrupt_set_nmi(&status, CIA2, 0, 10);
    // The release backs out before it clears the source's bit, so neither the bits nor the
    // counters change and no count goes below 0.
    EXPECT_EQ(status.pending_int[CIA1], IK_IRQ);
    EXPECT_EQ(status.pending_int[CIA2], IK_NMI);
    EXPECT_EQ(status.nirq, 0);
    EXPECT_EQ(status.nnmi, 0);
    EXPECT_EQ(status.global_pending_int, IK_IRQ | IK_NMI);

    std::string text = read_log(log);
    EXPECT_NE(text.find("interrupt_set_irq(): wrong nirq!"), std::string::npos) << text;
    EXPECT_NE(text.find("set_nmi(): wrong nnmi!"), std::string::npos) << text;

    // The variants without dating return silently.
    interrupt_set_irq_noclk(&status, CIA1, 0);
    interrupt_set_nmi_noclk(&status, CIA2, 0);
    // Equal text shows that the two silent calls added no line.
    EXPECT_EQ(read_log(log), text);
    EXPECT_EQ(status.pending_int[CIA1], IK_IRQ);
}

TEST_F(InterruptTest, AssertionsDuringStolenCyclesAreDatedBeforeTheirEnd) {
    // The assignment inside the call sets the clock before the cycles are stolen. The call then
    // moves it through the pointer held in status, from 200 to 203.
    interrupt_steal_cycles(&status, 200, 3, cpu_clk = 200);
    EXPECT_EQ(cpu_clk, 203u);
    EXPECT_EQ(status.last_stolen_cycles_clk, 203u);
    EXPECT_EQ(status.num_last_stolen_cycles, 3u);

    struct Case {
        clk_t clk;
        clk_t date;
    };
    // A clock before the end of the stolen run, 203, is dated 202, the last stolen cycle. From 203
    // on the clock is used as it is.
    for (Case c : {Case{200, 202}, Case{202, 202}, Case{203, 203}, Case{250, 250}}) {
        SCOPED_TRACE(c.clk);
        interrupt_set_irq(&status, CIA1, 1, c.clk);
        interrupt_set_nmi(&status, CIA2, 1, c.clk);
        EXPECT_EQ(status.irq_clk, c.date);
        EXPECT_EQ(status.nmi_clk, c.date);
        interrupt_set_irq(&status, CIA1, 0, c.clk + 1);
        interrupt_set_nmi(&status, CIA2, 0, c.clk + 1);
        // Without this the NMI edge would stay latched, and the next assertion would keep the old
        // date.
        status.global_pending_int = IK_NONE;  // taken
    }
    // The start of the run does not matter: 100 lies well before it and still becomes 202.
    EXPECT_EQ(interrupt_date(&status, 100), 202u);
}

TEST_F(InterruptTest, StolenCyclesMoveBothDates) {
    interrupt_set_irq(&status, VICII, 1, 100);
    interrupt_set_nmi(&status, CIA2, 1, 90);
    cpu_clk = 101;  // the IRQ would be taken at 102

    // Each date moves by one less than the number of stolen cycles: 100 + 3 - 1 = 102 for the IRQ
    // and 90 + 3 - 1 = 92 for the NMI.
    interrupt_steal_cycles(&status, 101, 3, cpu_clk);
    EXPECT_EQ(cpu_clk, 104u);
    EXPECT_EQ(status.irq_clk, 102u);
    EXPECT_EQ(status.nmi_clk, 92u);
    // Due at 104 now instead of 102: the first instruction after the stall.
    EXPECT_FALSE(irq_taken_at(cpu_clk - 1));
    EXPECT_TRUE(irq_taken_at(cpu_clk));

    // A run continuing the previous one adds up; a new run starts over.
    interrupt_steal_cycles(&status, 104, 2, cpu_clk);
    EXPECT_EQ(status.num_last_stolen_cycles, 5u);
    EXPECT_EQ(status.last_stolen_cycles_clk, 106u);
    EXPECT_EQ(status.irq_clk, 103u);
    // The start at 150 leaves a gap after 106, so the count begins again at 4. The IRQ date still
    // moves on, from 103 to 106.
    interrupt_steal_cycles(&status, 150, 4, cpu_clk = 150);
    EXPECT_EQ(status.num_last_stolen_cycles, 4u);
    EXPECT_EQ(status.last_stolen_cycles_clk, 154u);
    EXPECT_EQ(cpu_clk, 154u);
    EXPECT_EQ(status.irq_clk, 106u);

    // Nothing stolen: nothing moves.
    interrupt_steal_cycles(&status, 154, 0, cpu_clk);
    EXPECT_EQ(status.num_last_stolen_cycles, 4u);
    EXPECT_EQ(cpu_clk, 154u);
    EXPECT_EQ(status.irq_clk, 106u);
}

TEST_F(InterruptTest, SetLinesHandlesBothLinesNmiFirst) {
    // The hook notes the IRQ bit of the same source while the NMI is being set. A 0 there proves
    // that the NMI is handled first.
    interrupt_set_nmi_hook(&status, [] {
        events.push_back("nmi, irq bit " + std::to_string(interrupt_get_irq(&status, CIA2)));
    });
    interrupt_set_lines(&status, CIA2, IK_NMI | IK_IRQ, 300);
    EXPECT_EQ(events, std::vector<std::string>{"nmi, irq bit 0"});
    EXPECT_EQ(interrupt_get_int(&status, CIA2), static_cast<int>(IK_NMI | IK_IRQ));
    EXPECT_EQ(status.global_pending_int, IK_NMI | IK_IRQ);
    EXPECT_EQ(status.irq_clk, 300u);
    EXPECT_EQ(status.nmi_clk, 300u);

    // The value is the complete wanted state of the source's lines: a bit left out releases that
    // line and a bit already held changes nothing.
    interrupt_set_lines(&status, CIA2, IK_NMI, 301);  // the IRQ goes
    EXPECT_EQ(interrupt_get_int(&status, CIA2), static_cast<int>(IK_NMI));
    EXPECT_EQ(status.nirq, 0);
    interrupt_set_lines(&status, CIA2, 0, 302);
    EXPECT_EQ(interrupt_get_int(&status, CIA2), 0);
    EXPECT_EQ(status.nnmi, 0);
    EXPECT_EQ(status.global_pending_int, IK_NMI);  // latched since 300
}

TEST_F(InterruptTest, LinesWithoutDating) {
    interrupt_set_nmi_hook(&status, nmi_hook);
    status.irq_clk = 77;
    interrupt_set_irq_noclk(&status, REU, 1);
    // Repeated on purpose: the count must stay at 1, so that the single release below frees the
    // line.
    interrupt_set_irq_noclk(&status, REU, 1);
    EXPECT_EQ(status.nirq, 1);
    EXPECT_EQ(status.global_pending_int, IK_IRQ);
    EXPECT_EQ(status.irq_clk, 77u);
    interrupt_set_irq_noclk(&status, REU, 0);
    EXPECT_EQ(status.nirq, 0);
    EXPECT_EQ(status.global_pending_int, IK_NONE);

    // The NMI release compares the edge with the owner's clock.
    status.nmi_clk = 500;
    cpu_clk = 500;
    interrupt_set_nmi_noclk(&status, FREEZE, 1);
    EXPECT_EQ(status.global_pending_int, IK_NMI);
    EXPECT_EQ(status.nnmi, 1);
    EXPECT_TRUE(events.empty());  // no hook
    interrupt_set_nmi_noclk(&status, FREEZE, 0);
    EXPECT_EQ(status.global_pending_int, IK_NONE);

    interrupt_set_nmi_noclk(&status, FREEZE, 1);
    // One cycle past the edge date, so the release no longer withdraws the NMI.
    cpu_clk = 501;
    interrupt_set_nmi_noclk(&status, FREEZE, 0);
    EXPECT_EQ(status.global_pending_int, IK_NMI);
    EXPECT_EQ(status.nnmi, 0);
}

TEST_F(InterruptTest, DriveStatusUsesTheDriveClock) {
    // A drive's record: 5 sources, its own clock far from the main one.
    interrupt_cpu_status_t drive;
    uint32_t drive_info = 0;
    clk_t drive_clk = 40;
    cpu_clk = 9999;
    interrupt_cpu_status_init(&drive, 5, &drive_info, &drive_clk);
    // Equal to the drive's clock, so the release withdraws the edge. A comparison with the main
    // clock, 9999, would leave the NMI pending.
    drive.nmi_clk = 40;
    interrupt_set_nmi_noclk(&drive, 0, 1);
    interrupt_set_nmi_noclk(&drive, 0, 0);
    EXPECT_EQ(drive.global_pending_int, IK_NONE);
    EXPECT_EQ(status.global_pending_int, IK_NONE);
}

TEST_F(InterruptTest, ResetRequests) {
    // No hook is set yet, and the request must work without one.
    interrupt_trigger_reset(&status, 123);
    EXPECT_EQ(status.global_pending_int, IK_RESET);
    EXPECT_TRUE(events.empty());

    interrupt_set_reset_hook(&status, reset_hook);
    interrupt_trigger_reset(&status, 124);
    EXPECT_EQ(events, std::vector<std::string>{"reset hook"});
    interrupt_ack_reset(&status);
    EXPECT_EQ(status.global_pending_int, IK_NONE);

    // The processor's RESET service keeps a pending MONITOR request across
    // the re-initialisation; the hooks are gone afterwards.
    interrupt_monitor_trap_on(&status);
    interrupt_set_irq(&status, CIA1, 1, 5);
    interrupt_trigger_reset(&status, 125);
    interrupt_ack_reset(&status);
    // Read before the initialisation, which clears all requests. Acknowledging the reset removes
    // the RESET bit alone.
    bool monitor = status.global_pending_int & IK_MONITOR;
    interrupt_cpu_status_init(&status, 16, &opcode_info, &cpu_clk);
    if (monitor) {
        interrupt_monitor_trap_on(&status);
    }
    // The monitor request is the one thing carried over: the IRQ asserted above has been dropped
    // by the initialisation.
    EXPECT_EQ(status.global_pending_int, IK_MONITOR);
    EXPECT_EQ(status.reset_trap_func, nullptr);
    interrupt_monitor_trap_off(&status);
    EXPECT_EQ(status.global_pending_int, IK_NONE);
}

std::vector<std::string> trap_runs;

void trap_a(WORD pc, void *data) {
    trap_runs.push_back("a " + std::to_string(pc) + " " + static_cast<const char *>(data));
}
void trap_b(WORD pc, void *data) {
    trap_runs.push_back("b " + std::to_string(pc) + " " + static_cast<const char *>(data));
    // The request is already served: a trap may ask for the next one.
    EXPECT_EQ(status.global_pending_int & IK_TRAP, 0u);
    // Asks for another trap from within a trap. If the request were cleared after the handler
    // returned, this new one would be lost.
    interrupt_trigger_trap(&status, trap_a, data);
}

TEST_F(InterruptTest, OnlyTheLatestTrapRequestRuns) {
    static char first[] = "first", second[] = "second";
    interrupt_trigger_trap(&status, trap_a, first);
    // There is one slot for a trap, so this replaces the function and the data of the first
    // request.
    interrupt_trigger_trap(&status, trap_b, second);
    EXPECT_EQ(status.global_pending_int, IK_TRAP);

    // The address is cut to 16 bits: 0x1fce2 becomes 0xfce2, which is 64738.
    interrupt_do_trap(&status, 0x1fce2);
    EXPECT_EQ(trap_runs, std::vector<std::string>{"b 64738 second"});
    EXPECT_EQ(status.global_pending_int, IK_TRAP);
    interrupt_do_trap(&status, 0xa000);
    // trap_b passed its own data on, so trap_a reports "second" although it was first requested
    // with "first".
    EXPECT_EQ(trap_runs.back(), "a 40960 second");
    EXPECT_EQ(status.global_pending_int, IK_NONE);
}

TEST_F(InterruptTest, TimeWarp) {
    status.irq_clk = 5000;
    status.nmi_clk = 100;
    status.last_stolen_cycles_clk = 1000;

    // The last argument gives the direction: 0 changes nothing, a negative value subtracts the
    // amount and a positive one adds it.
    interrupt_cpu_status_time_warp(&status, 1000, 0);
    EXPECT_EQ(status.irq_clk, 5000u);

    interrupt_cpu_status_time_warp(&status, 1000, -1);
    EXPECT_EQ(status.irq_clk, 4000u);
    // 100 - 1000 would wrap round to a huge clock value, so the result stops at 0.
    EXPECT_EQ(status.nmi_clk, 0u);  // not larger than the amount: 0
    EXPECT_EQ(status.last_stolen_cycles_clk, 0u);

    interrupt_cpu_status_time_warp(&status, 25, 1);
    EXPECT_EQ(status.irq_clk, 4025u);
    EXPECT_EQ(status.nmi_clk, 25u);
    EXPECT_EQ(status.last_stolen_cycles_clk, 25u);
}

class InterruptSnapshotTest : public InterruptTest {
protected:
    std::string path = testenv_dir() + "/int.zsn";

    // With 4 the real state is saved. Other counts write a pattern instead, 0x11111111, 0x22222222
    // and so on, so that a reader's fields can be matched to their positions. Returns void because
    // the fatal checks need it, and a failed one leaves this helper but not the calling test.
    void write_module(int dwords) {
        snapshot_t *s = snapshot_create(path.c_str(), 1, 0, "C64");
        ASSERT_NE(s, nullptr);
        snapshot_module_t *m = snapshot_module_create(s, "MAINCPU", 1, 0);
        ASSERT_NE(m, nullptr);
        if (dwords == 4) {
            ASSERT_EQ(interrupt_write_snapshot(&status, m), 0);
        } else {
            for (int i = 0; i < dwords; i++) {
                snapshot_module_write_dword(m, 0x11111111u * (i + 1));
            }
        }
        ASSERT_EQ(snapshot_module_close(m), 0);
        ASSERT_EQ(snapshot_close(s), 0);
    }
    // Uses non-fatal checks because it returns a value. -2 means the file or module could not be
    // opened, which keeps it apart from the -1 of a failed read.
    int read_module() {
        BYTE major, minor;
        snapshot_t *s = snapshot_open(path.c_str(), &major, &minor, "C64");
        EXPECT_NE(s, nullptr);
        if (s == nullptr) {
            return -2;
        }
        snapshot_module_t *m = snapshot_module_open(s, "MAINCPU", &major, &minor);
        EXPECT_NE(m, nullptr);
        int result = m ? interrupt_read_snapshot(&status, m) : -2;
        if (m) {
            snapshot_module_close(m);
        }
        snapshot_close(s);
        return result;
    }
};

TEST_F(InterruptSnapshotTest, RoundTripClearsLinesAndRequests) {
    interrupt_set_irq(&status, CIA1, 1, 1000);
    interrupt_steal_cycles(&status, 1100, 7, cpu_clk = 1100);
    interrupt_set_nmi(&status, CIA2, 1, 1102);
    const clk_t irq = status.irq_clk, nmi = status.nmi_clk;
    // Asserted at 1000 and moved by 7 - 1 for the stolen cycles.
    ASSERT_EQ(irq, 1006u);
    // The run ends at 1107, so an assertion at 1102 is dated one cycle before that.
    ASSERT_EQ(nmi, 1106u);
    write_module(4);

    interrupt_cpu_status_init(&status, 16, &opcode_info, &cpu_clk);
    // Gives the fresh status lines and requests of its own, so the checks after reading show that
    // they are removed and not merged with the saved state.
    interrupt_set_irq(&status, VICII, 1, 5);
    interrupt_set_nmi(&status, RESTORE, 1, 5);
    interrupt_trigger_trap(&status, trap_a, nullptr);
    interrupt_monitor_trap_on(&status);

    ASSERT_EQ(read_module(), 0);
    EXPECT_EQ(status.irq_clk, irq);
    EXPECT_EQ(status.nmi_clk, nmi);
    EXPECT_EQ(status.num_last_stolen_cycles, 7u);
    EXPECT_EQ(status.last_stolen_cycles_clk, 1107u);
    // No line is asserted until the chips re-assert theirs.
    EXPECT_EQ(status.global_pending_int, IK_NONE);
    EXPECT_EQ(status.nirq, 0);
    EXPECT_EQ(status.nnmi, 0);
    for (unsigned i = 0; i < 16; i++) {
        EXPECT_EQ(interrupt_get_int(&status, i), 0) << i;
    }
    // A chip can assert its line again as usual. 1200 lies after the restored end of the stolen
    // run, 1107, so the date is taken unchanged.
    interrupt_set_lines(&status, CIA1, IK_IRQ, 1200);
    EXPECT_EQ(status.irq_clk, 1200u);
    EXPECT_EQ(status.nirq, 1);
}

TEST_F(InterruptSnapshotTest, ShortModuleFails) {
    write_module(3);
    interrupt_set_irq(&status, CIA1, 1, 1000);
    // Three of the four values are there, so reading fails at the last one. The values read before
    // it have already been stored: the first is the IRQ date and the third the stolen cycle count.
    EXPECT_EQ(read_module(), -1);
    EXPECT_EQ(status.irq_clk, 0x11111111u);
    EXPECT_EQ(status.num_last_stolen_cycles, 0x33333333u);
    // The lines are cleared even though the read failed, so the IRQ asserted above is gone.
    EXPECT_EQ(status.nirq, 0);
}

#ifndef NDEBUG
// Depends on assert, which NDEBUG turns off.
TEST(InterruptDeathTest, SourceOutOfRangeIsCaught) {
    uint32_t info = 0;
    clk_t clk = 0;
    static interrupt_cpu_status_t drive;
    interrupt_cpu_status_init(&drive, 5, &info, &clk);
    // With 5 sources the valid numbers are 0 to 4, so 5 is the first one outside. The empty
    // pattern accepts any message.
    EXPECT_DEATH(interrupt_set_irq(&drive, 5, 1, 0), "");
}
#endif

}  // namespace
