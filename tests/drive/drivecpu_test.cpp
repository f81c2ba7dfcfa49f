/*
 * Runs small 6502 programs and forced CPU states on emulated drives, checks what drivecpu_execute
 * leaves in the drive clock, registers, RAM and head position, then checks address decoding for
 * several drive types. start_1541 or drive_init sets the drives up, and drivecpu_execute takes the
 * main clock value up to which the drive has to catch up. The state is global (drive,
 * drive_context, maincpu_clk, drivecpu_hooks), so a test that needs a known start sets clocks,
 * flags or pc itself. Where the pc is forced, that happens after the RESET has been served, since
 * serving it loads a new pc.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "drive/drive_fixture.h"
#include "drive/drivemem.h"
#include "frontend/ui.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Reads GCR bytes with BVC/CLV into $0300-$03FF, then steps one half-track in.
const std::vector<BYTE> reader = {
    0xa9, 0xee, 0x8d, 0x0c, 0x1c,  // PCR: byte-ready on, read mode
    0xa9, 0x6f, 0x8d, 0x02, 0x1c,  // DDRB
    0xa9, 0x0c, 0x8d, 0x00, 0x1c,  // motor and LED on, zone 0, phase 0
    0xa2, 0x00,                    // LDX #0
    0x50, 0xfe,                    // BVC *
    0xb8,                          // CLV
    0xad, 0x01, 0x1c,              // LDA $1C01
    0x9d, 0x00, 0x03,              // STA $0300,X
    0xe8, 0xd0, 0xf4,              // INX; BNE to the BVC
    0xa9, 0x0d, 0x8d, 0x00, 0x1c,  // phase 1
    0x4c, 0x22, 0xc0,              // JMP *
};

// What record_jam answers, and below it the text it last received. They are globals because the
// hook is a plain function pointer and has no argument through which a test could pass state.
int jam_answer;
std::string jam_text;

int record_jam(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // vsnprintf cuts longer messages to 63 characters; the one JamAnswers expects has 26.
    char buf[64];
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    jam_text = buf;
    return jam_answer;
}

using DriveCpuTest = DriveFixture;

TEST_F(DriveCpuTest, DosProgramReadsGcrBytesAndStepsTheHead)
{
    start_1541(reader);
    diskimage_t *image = blank_d64("read.d64");
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(drive_attach_image(image, 8), 0);
    drive[0].attach_clk = 0;
    BYTE *track = drive[0].GCR_track_start_ptr;
    const int size = drive[0].GCR_current_track_size;
    for (int i = 0; i < size; i++) {
        // Clearing bit 0 ends every byte in a 0, so the longest run of ones is the seven of 0xfe,
        // short of the ten that make a SYNC. The pattern starts 0, 4, 6, 10, 12 and repeats after
        // 256 bytes.
        track[i] = static_cast<BYTE>((i * 3 + 1) & 0xfe);  // no SYNC anywhere
    }
    // The 20000 main cycles leave ample room for 256 bytes at 32 cycles each in zone 0, about 8200
    // cycles, plus the start-up and the head step.
    for (int i = 0; i < 4; i++) {
        maincpu_clk += 5000;
        drivecpu_execute(&drive_context[0], maincpu_clk);
    }
    const BYTE *ram = drive_context[0].drive_ram + 0x300;
    // The program starts storing wherever the head happens to be, so the first eight stored bytes
    // are looked up in the track to find that place.
    int start = -1;
    for (int i = 0; i < size && start < 0; i++) {
        if (std::memcmp(track + i, ram, 8) == 0) {
            start = i;
        }
    }
    ASSERT_GE(start, 0);
    for (int i = 0; i < 256; i++) {
        // The track is a ring: a capture that runs over its end goes on at index 0.
        EXPECT_EQ(ram[i], track[(start + i) % size]) << i;
    }
    // Going from phase 0 to phase 1 moves the head in from half-track 36, which is track 18. The
    // LED stays on because both 0x0c and 0x0d have bit 3 set.
    EXPECT_EQ(drive[0].current_half_track, 37);
    EXPECT_EQ(drive[0].led_status, 1);
}

TEST_F(DriveCpuTest, RunsInStepWithTheMainClock)
{
    start_1541();
    drive_context_t *ctx = &drive_context[0];
    struct Case {
        unsigned int factor;
        clk_t step;
        int calls;
    };
    // The factor is 16.16 fixed point, so 65536 is one drive cycle per main cycle. The other two
    // cases use steps that do not convert to whole cycles: 997 * 66517 / 65536 is 1011.92.
    for (const Case &c : {Case{65536, 10000, 1}, Case{66517, 997, 1000}, Case{64079, 4097, 300}}) {
        SCOPED_TRACE(c.factor);
        drivecpu_set_sync_factor(ctx, c.factor);
        maincpu_clk = 0;
        drivecpu_reset(ctx, DRIVE_TYPE_1541);
        // Cleared so that nothing accumulated in the previous case enters this one's total.
        ctx->clk_accum = 0;
        for (int i = 0; i < c.calls; i++) {
            maincpu_clk += c.step;
            drivecpu_execute(ctx, maincpu_clk);
        }
        // Computed from the total, not call by call. Dropping the .92 in each of the 1000 calls of
        // the second case would lose about 924 cycles, far outside the tolerance below.
        const double exact = static_cast<double>(maincpu_clk) * c.factor / 65536.0;
        // Within the last instruction (NOPs and the occasional BRK of page 0).
        EXPECT_GE(drive_clk[0] + 1, static_cast<clk_t>(exact));
        // A BRK takes seven cycles, so one begun just before the limit may end that far past it.
        EXPECT_LE(drive_clk[0], static_cast<clk_t>(exact) + 7);
        EXPECT_EQ(ctx->last_clk, maincpu_clk);
        // A main clock not after last_clk runs nothing.
        const clk_t before = drive_clk[0];
        drivecpu_execute(ctx, maincpu_clk - 5);
        EXPECT_EQ(drive_clk[0], before);
        // The reference follows the main clock backwards as well, so the next call counts from the
        // earlier value.
        EXPECT_EQ(ctx->last_clk, maincpu_clk - 5);
    }
}

TEST_F(DriveCpuTest, LongGapIsSkipped)
{
    start_1541();
    drive_context_t *ctx = &drive_context[0];
    maincpu_clk = 1000000;
    drivecpu_execute(ctx, maincpu_clk);
    // Without this check a drive that does not run at all would also pass the last one.
    ASSERT_GT(drive_clk[0], 934639u);
    maincpu_clk += 0x1000000 + 10;
    const clk_t before = drive_clk[0];
    drivecpu_execute(ctx, maincpu_clk + 100);
    // Catching up would take over 16 million cycles. The bound leaves room for the 100 cycles by
    // which the argument is ahead of maincpu_clk, plus the instruction in progress.
    EXPECT_LT(drive_clk[0] - before, 200u);
}

TEST_F(DriveCpuTest, IdleTrapJumpsToTheNextAlarmOnlyInTrapIdle)
{
    start_1541();
    drive_context_t *ctx = &drive_context[0];
    static int fired;
    fired = 0;
    alarm_t *alarm = alarm_new(&ctx->alarm_context, "TestAlarm", [](clk_t, void *) { fired++; }, nullptr);
    struct Case {
        int method;
        bool pending;
        clk_t expected;  // drive clock after the BRK, from 100
    };
    // With an alarm pending at 5000, the trap moves the drive clock straight there. With no alarm,
    // or with another idle method, the clock gets just the seven cycles of a BRK: 100 + 7 = 107.
    for (const Case &c : {Case{DRIVE_IDLE_TRAP_IDLE, true, 5000}, Case{DRIVE_IDLE_TRAP_IDLE, false, 107},
                          Case{DRIVE_IDLE_NO_IDLE, true, 107}}) {
        SCOPED_TRACE(c.method);
        drive_set_idling_method(c.method, 0);
        // Written after the method is set, because changing the method can put the original ROM
        // byte back. All three cases have to meet the same zero byte.
        drive[0].rom[0xec9b - 0x8000] = 0x00;
        maincpu_clk = 0;
        drivecpu_reset(ctx, DRIVE_TYPE_1541);
        drivecpu_execute(ctx, 20);  // the RESET is served
        // The clock and pc are forced after the RESET has been served, which would otherwise
        // overwrite the pc.
        drive_clk[0] = 100;
        ctx->overshoot = 0;
        ctx->cpu_regs.pc = 0xec9b;
        if (c.pending) {
            alarm_set(alarm, 5000);
        } else {
            alarm_unset(alarm);
        }
        // One instruction: stop right after it.
        drivecpu_set_sync_factor(ctx, 65536);
        // Going from 0 to 1 at a factor of 65536 grants a single drive cycle, enough to begin one
        // instruction and too little for a second.
        ctx->last_clk = maincpu_clk = 0;
        drivecpu_execute(ctx, 1);
        EXPECT_EQ(ctx->cpu_regs.pc, 0xebffu);
        EXPECT_EQ(drive_clk[0], c.expected);
        alarm_unset(alarm);
    }
    alarm_destroy(alarm);
}

TEST_F(DriveCpuTest, ByteReadyReachesVOnlyThroughBvcAndIsClearedByClv)
{
    start_1541({
        0xb8,              // CLV
        0x50, 0xfe,        // BVC *
        0x4c, 0x03, 0xc0,  // JMP *
    });
    diskimage_t *image = blank_d64("v.d64");
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(drive_attach_image(image, 8), 0);
    drive_context_t *ctx = &drive_context[0];
    // A byte-ready left over from before would let the BVC through at once.
    drive[0].byte_ready = 0;
    drivecpu_execute(ctx, 20);  // RESET, CLV, BVC waiting: the motor is off
    EXPECT_EQ(ctx->cpu_regs.pc, 0xc001u);
    // The program never writes to the VIA, so the test starts the rotation itself and counts it
    // from the current drive clock.
    drive[0].byte_ready_active = 6;
    drive[0].rotation_last_clk = drive_clk[0];
    // The 180 further cycles are several times the 26 to 32 that a GCR byte takes. V is still set
    // afterwards because no CLV follows the BVC.
    drivecpu_execute(ctx, 200);
    EXPECT_EQ(ctx->cpu_regs.pc, 0xc003u);
    EXPECT_TRUE(ctx->cpu_regs.p & P_OVERFLOW);
}

TEST_F(DriveCpuTest, JamAnswers)
{
    start_1541({0x02});  // JAM at $C000
    drive_context_t *ctx = &drive_context[0];
    drivecpu_hooks.jam_dialog = record_jam;
    drivecpu_hooks.mem_powerup = nullptr;
    jam_answer = 3;
    drivecpu_execute(ctx, 12);
    EXPECT_EQ(jam_text, "  1541 CPU: JAM at $C000  ");
    // After answer 3 the pc still points at the JAM, so the next call meets it again.
    EXPECT_EQ(ctx->cpu_regs.pc, 0xc000u);
    jam_answer = 0;
    drivecpu_execute(ctx, 14);
    // Answer 0 takes the pc to page $EA and raises a RESET on the main CPU too. Two more cycles
    // are too few to leave that page.
    EXPECT_EQ(ctx->cpu_regs.pc & 0xff00, 0xea00u);
    EXPECT_TRUE(maincpu_int_status.global_pending_int & IK_RESET);
    // The hooks outlive the test, so record_jam must not stay installed.
    drivecpu_hooks = {ui_jam_dialog, nullptr, nullptr};
}

TEST_F(DriveCpuTest, MemoryMapTable)
{
    write_rom("dos1541", drive_test_rom(0x8000, {0x11, 0x22}, 0x8000));
    write_rom("dos1581", drive_test_rom(0x8000, {0x33}, 0x8000));
    write_rom("dos1001", drive_test_rom(0x4000, {0x44}));
    write_rom("dos3040", drive_test_rom(0x3000, {0x55}, 0xd000));
    write_rom("dos2040", drive_test_rom(0x2000, {0x66}, 0xe000));
    drive_init(985248, 1022730);
    drive_context_t *ctx = &drive_context[0];
    struct Case {
        int type;
        bool ram8;
        WORD addr;
        bool ram;    // a store there reads back
        int value;   // the byte read before any store (-1: do not check)
    };
    // Unmapped addresses read back their own high byte, so $5000 gives 0x50 and $BFFF gives 0xbf.
    // Many cases sit on the two sides of a border, such as $50FF and $5100.
    const Case cases[] = {
        {DRIVE_TYPE_1541, false, 0x0800, false, 0x08}, {DRIVE_TYPE_1541, false, 0x07ff, true, -1},
        {DRIVE_TYPE_1541, false, 0x8000, false, 0x11}, {DRIVE_TYPE_1541, false, 0x5000, false, 0x50},
        {DRIVE_TYPE_1541, true, 0x8000, true, 0x00},   {DRIVE_TYPE_1541, true, 0x9fff, true, 0x00},
        {DRIVE_TYPE_1541, true, 0xa000, false, 0xea},  {DRIVE_TYPE_1581, false, 0x1fff, true, -1},
        {DRIVE_TYPE_1581, false, 0x8000, false, 0x33}, {DRIVE_TYPE_1581, false, 0x2000, false, 0x20},
        // IEEE-488 controller types: RIOT RAM, RIOT registers, shared RAM.
        {DRIVE_TYPE_8050, false, 0x0000, true, -1},    {DRIVE_TYPE_8050, false, 0x0dff, true, -1},
        {DRIVE_TYPE_8050, false, 0x0200, false, -1},   {DRIVE_TYPE_8050, false, 0x0f80, false, -1},
        {DRIVE_TYPE_8050, false, 0x1000, true, -1},    {DRIVE_TYPE_8050, false, 0x4fff, true, -1},
        {DRIVE_TYPE_8050, false, 0x50ff, true, -1},    {DRIVE_TYPE_8050, false, 0x5100, false, 0x51},
        {DRIVE_TYPE_8050, false, 0xc000, false, 0x44}, {DRIVE_TYPE_8050, false, 0xbfff, false, 0xbf},
        {DRIVE_TYPE_1001, false, 0xc000, false, 0x44}, {DRIVE_TYPE_3040, false, 0xd000, false, 0x55},
        {DRIVE_TYPE_3040, false, 0xcfff, false, 0xcf}, {DRIVE_TYPE_2040, false, 0xe000, false, 0x66},
        {DRIVE_TYPE_2040, false, 0xdfff, false, 0xdf}, {DRIVE_TYPE_2040, false, 0x3000, true, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " $" << std::hex << c.addr);
        // The flag has to be set before drive_set_type, which builds the page tables from it.
        drive[0].drive_ram8_enabled = c.ram8;
        ASSERT_EQ(drive_set_type(c.type, 0), 0);
        if (c.value >= 0) {
            // Read before the store, which would replace the initial contents where there is RAM.
            EXPECT_EQ(drivecpu_read(ctx, c.addr), c.value);
        }
        drivecpu_store(ctx, c.addr, 0x5a);
        EXPECT_EQ(drivecpu_read(ctx, c.addr) == 0x5a, c.ram);
    }
    // Past $FFFF: the page-0 handlers.
    EXPECT_EQ(ctx->read_func[256], ctx->read_func[0]);
    EXPECT_EQ(drive[0].rom_start, 0xe000);

    // Addresses of an IEEE-488 drive that reach the same byte of drive RAM.
    struct Alias {
        int type;
        WORD addr;
        WORD same;
        int ram_offset;
    };
    // From $1000 on, each 4 KB block repeats 1 KB of shared RAM, stored after the 0x100 bytes of
    // RIOT RAM. $33FF is in the third block: 0x100 + 2 * 0x400 + 0x3ff = 0xcff.
    const Alias aliases[] = {
        {DRIVE_TYPE_8050, 0x0000, 0x0100, 0x000}, {DRIVE_TYPE_8050, 0x0480, 0x0c80, 0x080},
        {DRIVE_TYPE_8050, 0x1000, 0x1400, 0x100}, {DRIVE_TYPE_8050, 0x1000, 0x1c00, 0x100},
        {DRIVE_TYPE_8050, 0x2000, 0x2400, 0x500}, {DRIVE_TYPE_8050, 0x33ff, 0x3fff, 0xcff},
        {DRIVE_TYPE_8050, 0x4000, 0x4800, 0xd00}, {DRIVE_TYPE_8050, 0x5000, 0x5000, 0x1100},
        {DRIVE_TYPE_3040, 0x10a6, 0x18a6, 0x1a6},
    };
    for (const Alias &c : aliases) {
        SCOPED_TRACE(testing::Message() << c.type << " $" << std::hex << c.addr);
        ASSERT_EQ(drive_set_type(c.type, 0), 0);
        // $0000 and $0100 are the same bytes here, so the stack lies at the start of drive RAM,
        // not 0x100 into it.
        EXPECT_EQ(ctx->stack_page, ctx->drive_ram);
        drivecpu_store(ctx, c.addr, 0xa5);
        EXPECT_EQ(drivecpu_read(ctx, c.same), 0xa5);
        EXPECT_EQ(ctx->drive_ram[c.ram_offset], 0xa5);
        // A different value goes back the other way, which shows one shared byte and not a copy
        // made by the first store.
        drivecpu_store(ctx, c.same, 0x3c);
        EXPECT_EQ(drivecpu_read(ctx, c.addr), 0x3c);
    }
}

TEST_F(DriveCpuTest, FetchWindowTable)
{
    write_rom("dos1541", drive_test_rom(0x8000, {}, 0x8000));
    write_rom("dos1001", drive_test_rom(0x4000));
    write_rom("dos2040", drive_test_rom(0x2000, {}, 0xe000));
    drive_init(985248, 1022730);
    drive_context_t *ctx = &drive_context[0];
    enum Window { NONE, RAM, ROM };
    struct Case {
        int type;
        bool ram8;
        bool ramA;
        WORD pc;
        Window window;
    };
    const Case cases[] = {
        {DRIVE_TYPE_1541, false, false, 0x0300, RAM},  {DRIVE_TYPE_1541, false, false, 0x8000, ROM},
        {DRIVE_TYPE_1541, false, false, 0x5000, NONE}, {DRIVE_TYPE_1541, true, false, 0x8000, NONE},
        {DRIVE_TYPE_1541, true, false, 0xa000, ROM},   {DRIVE_TYPE_1541, false, true, 0xa000, NONE},
        {DRIVE_TYPE_1541, false, true, 0xbffe, NONE},  {DRIVE_TYPE_1541, false, true, 0xc000, ROM},
        // The RIOT RAM and the shared RAM are no plain window on drive RAM.
        {DRIVE_TYPE_8050, false, false, 0x0000, NONE}, {DRIVE_TYPE_8050, false, false, 0x0300, NONE},
        {DRIVE_TYPE_8050, false, false, 0x1100, NONE}, {DRIVE_TYPE_8050, false, false, 0xc000, ROM},
        {DRIVE_TYPE_1001, false, false, 0x0080, NONE}, {DRIVE_TYPE_2040, false, false, 0x1000, NONE},
        {DRIVE_TYPE_2040, false, false, 0xdfff, NONE}, {DRIVE_TYPE_2040, false, false, 0xe000, ROM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " $" << std::hex << c.pc);
        drive[0].drive_ram8_enabled = c.ram8;
        drive[0].drive_ramA_enabled = c.ramA;
        ASSERT_EQ(drive_set_type(c.type, 0), 0);
        ctx->cpu_regs.pc = c.pc;
        // The window is chosen from the pc, so the pc must be set first.
        drivecpu_set_bank_base(ctx);
        switch (c.window) {
        case NONE:
            EXPECT_EQ(ctx->bank_base, nullptr);
            // No pc is at or below -1, so a limit check turns every address away.
            EXPECT_EQ(ctx->bank_limit, -1);
            break;
        case RAM:
            EXPECT_EQ(ctx->bank_base, ctx->drive_ram);
            // The last pc from which a three-byte instruction still fits: 0x7fd + 2 is 0x7ff, the
            // end of the 2 KB of RAM. The ROM limit 0xfffd follows the same rule.
            EXPECT_EQ(ctx->bank_limit, 0x7fd);
            break;
        case ROM:
            // The base is shifted down by 0x8000 so that the full address is the index: $C000
            // reaches rom[0x4000].
            EXPECT_EQ(ctx->bank_base, drive[0].rom - 0x8000);
            EXPECT_EQ(ctx->bank_limit, 0xfffd);
            EXPECT_EQ(ctx->bank_base[c.pc], drivecpu_read(ctx, c.pc));
            break;
        }
    }
}

}  // namespace
