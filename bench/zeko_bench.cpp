// Speed figures of the emulator, one line per figure: "name: value unit".
//
//   zeko-bench [seconds]   the budget (default 1): the cpu figure measures
//                          that long; each machine figure runs 30 emulated
//                          seconds per second of it, ending early after
//                          4 x budget + 1 seconds of wall time
//
// cpu: the 6510 interpreter in its real loop on RAM-only code, in emulated
// cycles per second and as a multiple of the PAL machine's 985248 Hz.
//
// machine-draw, machine-warp, machine-sound: the whole machine headless on
// the test ROM set, running the busy program (bench/busy.a: printing and
// scrolling, CIA timer and raster interrupts, three SID voices) for a fixed
// number of emulated seconds, as a multiple of real time. Each run checks
// that the program kept printing and its interrupts kept coming.
//   machine-draw   every frame drawn ("Speed" 0, "RefreshRate" 1), no sound
//   machine-warp   warp mode with its frame skipping
//   machine-sound  every frame drawn, the fast SID engine at 44100 Hz writing
//                  to the "fs" device
//   machine-tresk  the same with the Tresk engine ("SidUseTresk" 1, filters on)
//   machine-truedrive  every frame drawn, no sound, the busy program not run:
//                  a 1541 at hardware level on the test DOS loads a long file
//                  (bench/longfile.a on a D64) through the bit-banged bus;
//                  the run checks that the bytes kept coming
//
// tresk-sid: the Tresk chip alone through its adapter, three busy voices
// through the resonant filter at 44100 Hz, as a multiple of real time.
//
// realtime-cpu: the machine idle at the test kernal's prompt, paced to
// "Speed" 100 with sound on the "sb" device (the virtual card, paced by the
// clock), for 3 seconds per second of the budget (at least 1): the process's
// CPU time over the wall time, in percent of one core. The run checks that
// the emulation kept real time and sound stayed on.
// The children's home (settings, logs, the sound file) is a private
// temporary directory, removed at the end.
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/kbdbuf.h"
#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/alarm.h"
#include "core/clkguard.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/main.h"
#include "core/resources.h"
#include "frontend/dos/vga.h"
#include "sound/sound.h"
#include "sound/tresk/tresk.h"

namespace {

constexpr double PAL_CYCLES_PER_SECOND = 985248.0;
constexpr clk_t CHECK_INTERVAL = 1000000;

// A small assembler: bytes at consecutive addresses, with forward labels.
struct Program {
    WORD origin;
    std::vector<BYTE> bytes;
    WORD here() const { return static_cast<WORD>(origin + bytes.size()); }
    void b(std::initializer_list<int> list)
    {
        for (int v : list) {
            bytes.push_back(static_cast<BYTE>(v));
        }
    }
    void w(int op, WORD addr) { b({op, addr & 0xff, addr >> 8}); }
    // Branch back to a known address.
    void branch(int op, WORD target) { b({op, (target - (here() + 2)) & 0xff}); }
};

// Nested loops over a table: indexed and indirect loads, zero-page and
// absolute stores, arithmetic, a read-modify-write, compares, branches and a
// subroutine call per inner pass.
void build_program()
{
    constexpr WORD table = 0x3000;
    constexpr WORD buffer = 0x3100;
    constexpr WORD counter = 0x3200;
    constexpr WORD sub = 0x1100;

    Program main_code{0x1000, {}};
    const WORD start = main_code.here();
    main_code.b({0xa2, 0x00});  // LDX #0
    const WORD outer = main_code.here();
    main_code.b({0xa0, 0x00});  // LDY #0
    const WORD inner = main_code.here();
    main_code.w(0xb9, table);   // LDA table,Y
    main_code.b({0x18});        // CLC
    main_code.b({0x65, 0x10});  // ADC $10
    main_code.b({0x85, 0x11});  // STA $11
    main_code.b({0xb1, 0x20});  // LDA ($20),Y
    main_code.b({0x49, 0x5a});  // EOR #$5A
    main_code.w(0x9d, buffer);  // STA buffer,X
    main_code.w(0x20, sub);     // JSR sub
    main_code.w(0xee, counter); // INC counter
    main_code.b({0x88});        // DEY
    main_code.branch(0xd0, inner);  // BNE inner
    main_code.b({0xe8});        // INX
    main_code.b({0xe0, 0x10});  // CPX #$10
    main_code.branch(0xd0, outer);  // BNE outer
    main_code.w(0x4c, start);   // JMP start

    Program sub_code{sub, {}};
    sub_code.b({0xa5, 0x11});   // LDA $11
    sub_code.b({0x38});         // SEC
    sub_code.b({0xe9, 0x03});   // SBC #3
    sub_code.b({0x85, 0x12});   // STA $12
    sub_code.b({0x0a});         // ASL A
    sub_code.b({0x26, 0x13});   // ROL $13
    sub_code.w(0xad, counter);  // LDA counter
    sub_code.b({0x60});         // RTS

    for (const Program *program : {&main_code, &sub_code}) {
        for (size_t i = 0; i < program->bytes.size(); i++) {
            mem_ram[program->origin + i] = program->bytes[i];
        }
    }
    for (int i = 0; i < 256; i++) {
        mem_ram[table + i] = static_cast<BYTE>(i * 7);
    }
    mem_ram[0x20] = 0x00;  // ($20) points at the table
    mem_ram[0x21] = table >> 8;
    // RESET vector in the Kernal image (configuration 7 after the reset).
    mem_kernal_rom[0x1ffc] = start & 0xff;
    mem_kernal_rom[0x1ffd] = start >> 8;
}

alarm_t check_alarm;
double budget_seconds = 1.0;
int result_fd = -1;
std::chrono::steady_clock::time_point started;
uint64_t cycles_done = 0;
clk_t last_clk = 0;
bool first_check = true;

[[noreturn]] void report(double rate)
{
    if (write(result_fd, &rate, sizeof rate) != sizeof rate) {
        _exit(1);
    }
    _exit(0);
}

void check_alarm_callback(clk_t, void *)
{
    if (first_check) {
        // Measure from the first check on, past the reset.
        first_check = false;
        started = std::chrono::steady_clock::now();
    } else {
        cycles_done += maincpu_clk - last_clk;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (elapsed >= budget_seconds) {
            report(static_cast<double>(cycles_done) / elapsed);
        }
    }
    alarm_set(&check_alarm, maincpu_clk + CHECK_INTERVAL);
    clk_guard_prevent_overflow(&maincpu_clk_guard);
    last_clk = maincpu_clk;
}

// The program must never stop.
int jam_dialog(const char *, ...)
{
    fprintf(stderr, "zeko-bench: the processor jammed at $%04X\n", maincpu_regs.pc & 0xffff);
    report(-1.0);
    return 0;
}

// Runs body in a child (the processor loop never returns, and the machine's
// state is global), which reports its figure through a pipe and exits.
double run_in_child(void (*body)())
{
    fflush(stdout);
    fflush(stderr);
    int fds[2];
    if (pipe(fds) != 0) {
        return -1.0;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1.0;
    }
    if (pid == 0) {
        close(fds[0]);
        result_fd = fds[1];
        body();
        report(-1.0);
    }
    close(fds[1]);
    double rate = -1.0;
    if (read(fds[0], &rate, sizeof rate) != sizeof rate) {
        rate = -1.0;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return rate;
}

// The Tresk chip alone: a second of samples at a time until the budget is
// spent, in emulated seconds per second.
void tresk_body()
{
    FILE *null_log = fopen("/dev/null", "w");
    if (null_log != nullptr) {
        log_set_file(null_log);
    }
    const BYTE regs[32] = {};
    tresk_adapter_t *a = tresk_open(44100, static_cast<int>(PAL_CYCLES_PER_SECOND), 1, regs, 0);
    const BYTE setup[][2] = {
        {0, 0x34}, {1, 0x12}, {2, 0x00}, {3, 0x08}, {5, 0x22}, {6, 0xa4}, {4, 0x41},
        {7, 0x00}, {8, 0x23}, {12, 0x11}, {13, 0xc8}, {11, 0x23},
        {14, 0x77}, {15, 0x05}, {19, 0x09}, {20, 0xf0}, {18, 0x81},
        {21, 0x05}, {22, 0x60}, {23, 0xf7}, {24, 0x3f}};
    for (const auto &r : setup) {
        tresk_store(a, r[0], r[1]);
    }
    static int16_t buffer[44100];
    const auto start = std::chrono::steady_clock::now();
    double seconds = 0.0;
    double elapsed = 0.0;
    do {
        // Busy voices: the frequencies sweep and the gates toggle.
        tresk_store(a, 1, static_cast<BYTE>(0x10 + static_cast<int>(seconds) % 32));
        tresk_store(a, 4, static_cast<int>(seconds) % 2 ? 0x40 : 0x41);
        for (int part = 0; part < 50; part++) {
            tresk_calculate_samples(a, buffer + part * 882, 882);
            tresk_store(a, 8, static_cast<BYTE>(part * 5));
        }
        seconds += 1.0;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < budget_seconds);
    tresk_close(a);
    report(seconds / elapsed);
}

void cpu_body()
{
    FILE *null_log = fopen("/dev/null", "w");
    if (null_log != nullptr) {
        log_set_file(null_log);
    }
    maincpu_init();
    build_program();
    alarm_init(&check_alarm, &maincpu_alarm_context, "Bench", check_alarm_callback, nullptr);
    alarm_set(&check_alarm, CHECK_INTERVAL);
    maincpu_hooks.jam_dialog = jam_dialog;
    maincpu_mainloop();
}

// --- The whole machine --------------------------------------------------------

// Emulated seconds per second of the budget, and the wall time a figure may
// take at most (a slow build ends early and reports what it measured).
constexpr double EMULATED_SECONDS_PER_BUDGET_SECOND = 30.0;
constexpr double WARM_UP_SECONDS = 0.5;
constexpr double BOOT_SECONDS_MAX = 5.0;
constexpr double MEASURED_CYCLES_MAX = 0x7fffffff;  // within the clock's range
constexpr unsigned HANG_SECONDS = 60;  // a child still running after its wall time
constexpr WORD BUSY_LAUNCH = 0xc000;

// The busy program's counters (see busy.a) and the kernal's.
constexpr WORD FRAMES = 0x00f7;
constexpr WORD LINES = 0x00f9;
constexpr WORD JIFFY = 0x00a0;  // big endian, 24 bits
constexpr WORD IRQ_VECTOR = 0x0314;
constexpr WORD PROMPT = 0x04c8;
constexpr BYTE PROMPT_TEXT[] = {0x12, 0x05, 0x01, 0x04, 0x19, 0x2e};  // "READY."
constexpr WORD BRK_COUNT = 0x02a8;
constexpr clk_t CIA1_TIMER_PERIOD = 0x4025 + 1;

struct machine_figure_t {
    const char *name;
    bool warp;
    bool sound;
    bool realtime;  // paced to real time at the prompt, CPU time measured
    bool tresk = false;
    bool truedrive = false;
};

const machine_figure_t machine_figures[] = {
    {"machine-draw", false, false, false},
    {"machine-warp", true, false, false},
    {"machine-sound", false, true, false},
    {"machine-tresk", false, true, false, true},
    {"machine-truedrive", false, false, false, false, true},
};
const machine_figure_t realtime_figure = {"realtime-cpu", false, true, true};

constexpr double REALTIME_SECONDS_PER_BUDGET_SECOND = 3.0;
constexpr double REALTIME_SECONDS_MIN = 1.0;
constexpr double REALTIME_WARM_UP_SECONDS = 0.5;
// How far the emulation may stray from real time while it is paced.
constexpr double REALTIME_SPEED_MIN = 0.9;
constexpr double REALTIME_SPEED_MAX = 1.1;

const machine_figure_t *figure = nullptr;
std::string work_dir;  // ZEKO_HOME of the children: log, sound file

[[noreturn]] void fail(const std::string &why)
{
    fprintf(stderr, "%s: %s\n", figure->name, why.c_str());
    report(-1.0);
}

std::string sound_file()
{
    return work_dir + "/zekosnd.raw";
}

unsigned ram_word(WORD addr)
{
    return mem_ram[addr] | (mem_ram[addr + 1] << 8);
}

unsigned jiffies()
{
    return (mem_ram[JIFFY] << 16) | (mem_ram[JIFFY + 1] << 8) | mem_ram[JIFFY + 2];
}

void load_busy_program()
{
    FILE *f = fopen(ZEKO_BENCH_PROGRAM, "rb");
    if (f == nullptr) {
        fail("cannot open `" ZEKO_BENCH_PROGRAM "'");
    }
    static BYTE data[0x10002];
    const size_t n = fread(data, 1, sizeof data, f);
    fclose(f);
    if (n < 3) {
        fail("`" ZEKO_BENCH_PROGRAM "' is no program");
    }
    const unsigned addr = data[0] | (data[1] << 8);
    for (size_t i = 2; i < n; i++) {
        mem_ram[(addr + i - 2) & 0xffff] = data[i];
    }
}

// The run, driven by an alarm in the real processor loop: the kernal boots,
// the busy program is launched through the IRQ vector and warms up, then the
// measurement runs for the emulated time (or until the wall time is up).
enum class phase_t { boot, launch, warm_up, measure };

struct machine_run_t {
    phase_t phase = phase_t::boot;
    clk_t step = 0;      // between two visits of the alarm
    clk_t second = 0;    // cycles of an emulated second
    clk_t base = 0;      // start of the current phase
    clk_t total = 0;     // cycles to measure
    double wall_limit = 0.0;
    std::chrono::steady_clock::time_point started;
    double cpu_started = 0.0;  // process CPU seconds
    unsigned frames = 0, ticks = 0, lines = 0;
    unsigned last_frames = 0, last_ticks = 0, last_lines = 0;
    unsigned loaded_base = 0;  // bytes of the long file in memory at the start
};
machine_run_t run;
alarm_t run_alarm;

void run_clk_overflow(clk_t amount, void *)
{
    run.base -= amount;
}

bool prompt_shown()
{
    for (size_t i = 0; i < sizeof PROMPT_TEXT; i++) {
        if (mem_ram[PROMPT + i] != PROMPT_TEXT[i]) {
            return false;
        }
    }
    return true;
}

void read_counters(bool count)
{
    const unsigned frames = ram_word(FRAMES), ticks = jiffies(), lines = ram_word(LINES);
    if (count) {
        run.frames += (frames - run.last_frames) & 0xffff;
        run.ticks += (ticks - run.last_ticks) & 0xffffff;
        run.lines += (lines - run.last_lines) & 0xffff;
    }
    run.last_frames = frames;
    run.last_ticks = ticks;
    run.last_lines = lines;
}

// What the counters must show after cycles of the busy program: raster and
// timer interrupts, and a steady flow of lines. The kernal's CHROUT keeps
// interrupts off through a whole scroll (longer than a frame), so some
// interrupts fall together; at least a quarter of them must come.
void check_busy_program(double cycles)
{
    const double frames_due = cycles / machine_get_cycles_per_frame();
    const double ticks_due = cycles / CIA1_TIMER_PERIOD;
    char text[200];
    if (mem_ram[BRK_COUNT] != 0) {
        fail("the busy program ran into a BRK");
    }
    if (run.frames < frames_due / 4 || run.frames > frames_due + 2.0) {
        snprintf(text, sizeof text, "%u raster interrupts in %.0f frames", run.frames, frames_due);
        fail(text);
    }
    if (run.ticks < ticks_due / 4 || run.ticks > ticks_due + 2.0) {
        snprintf(text, sizeof text, "%u timer interrupts where %.0f were due", run.ticks, ticks_due);
        fail(text);
    }
    if (run.lines < cycles / 100000.0) {
        snprintf(text, sizeof text, "only %u lines printed in %.0f cycles", run.lines, cycles);
        fail(text);
    }
    if (figure->sound) {
        if (resources_get_int("Sound") != 1) {
            fail("sound was switched off (see the log)");
        }
        sound_close(nullptr);  // the file complete
        struct stat st;
        const long bytes = stat(sound_file().c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
        // At least the samples of the measured run, 16 bits each.
        const double due = 2.0 * 44100.0 * cycles / machine_get_cycles_per_second();
        if (bytes < 0.98 * due) {
            snprintf(text, sizeof text, "%ld bytes of samples where %.0f were due", bytes, due);
            fail(text);
        }
    }
}

// The long file's bytes in memory so far: up to the first that differs.
unsigned loaded_bytes()
{
    unsigned n = 0;
    while (n < 30000 && mem_ram[0x1000 + n] == static_cast<BYTE>((n * 7 + (n >> 8)) & 0xff)) {
        n++;
    }
    return n;
}

// The drive figure: the load went on through the whole run, at no less than
// a third of a real 1541's pace (about 400 bytes per second).
void check_load(double cycles)
{
    const double seconds = cycles / machine_get_cycles_per_second();
    const unsigned loaded = loaded_bytes();
    if (loaded < 30000 && loaded - run.loaded_base < seconds * 130.0) {
        char text[200];
        snprintf(text, sizeof text, "%u bytes loaded in %.1f emulated seconds", loaded - run.loaded_base, seconds);
        fail(text);
    }
}

double process_cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The realtime figure: after the prompt and a warm-up in real time, CPU time
// over wall time until the wall time is up.
void realtime_step(clk_t elapsed_cycles)
{
    switch (run.phase) {
    case phase_t::boot:
        if (prompt_shown()) {
            run.phase = phase_t::warm_up;
            run.base = maincpu_clk;
            run.started = std::chrono::steady_clock::now();
        } else if (elapsed_cycles > BOOT_SECONDS_MAX * run.second) {
            fail("the test kernal did not show its prompt");
        }
        break;
    case phase_t::launch:
    case phase_t::warm_up:
        if (seconds_since(run.started) >= REALTIME_WARM_UP_SECONDS) {
            run.phase = phase_t::measure;
            run.base = maincpu_clk;
            run.started = std::chrono::steady_clock::now();
            run.cpu_started = process_cpu_seconds();
        }
        break;
    case phase_t::measure: {
        const double wall = seconds_since(run.started);
        if (wall < run.wall_limit) {
            break;
        }
        const double cpu = process_cpu_seconds() - run.cpu_started;
        const double speed = elapsed_cycles / static_cast<double>(run.second) / wall;
        char text[200];
        if (speed < REALTIME_SPEED_MIN || speed > REALTIME_SPEED_MAX) {
            snprintf(text, sizeof text, "ran at %.0f %% of real time", speed * 100.0);
            fail(text);
        }
        if (resources_get_int("Sound") != 1) {
            fail("sound was switched off (see the log)");
        }
        report(cpu / wall * 100.0);
    }
    }
    alarm_set(&run_alarm, maincpu_clk + run.step);
}

void run_alarm_callback(clk_t, void *)
{
    if (figure->realtime) {
        realtime_step(maincpu_clk - run.base);
        return;
    }
    const clk_t elapsed_cycles = maincpu_clk - run.base;
    switch (run.phase) {
    case phase_t::boot:
        if (prompt_shown() && figure->truedrive) {
            kbdbuf_feed("LOAD\"LONG\",8,1\r");
            run.phase = phase_t::warm_up;
            run.base = maincpu_clk;
        } else if (prompt_shown()) {
            mem_ram[IRQ_VECTOR] = BUSY_LAUNCH & 0xff;
            mem_ram[IRQ_VECTOR + 1] = BUSY_LAUNCH >> 8;
            run.phase = phase_t::launch;
            run.base = maincpu_clk;
        } else if (elapsed_cycles > BOOT_SECONDS_MAX * run.second) {
            fail("the test kernal did not show its prompt");
        }
        break;
    case phase_t::launch:
        if (ram_word(IRQ_VECTOR) != BUSY_LAUNCH) {  // the program's own handler
            run.phase = phase_t::warm_up;
            run.base = maincpu_clk;
        } else if (elapsed_cycles > run.second) {
            fail("the busy program did not start");
        }
        break;
    case phase_t::warm_up:
        if (elapsed_cycles >= WARM_UP_SECONDS * run.second) {
            run.phase = phase_t::measure;
            run.base = maincpu_clk;
            run.loaded_base = loaded_bytes();
            read_counters(false);
            run.started = std::chrono::steady_clock::now();
        }
        break;
    case phase_t::measure: {
        read_counters(true);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count();
        if (elapsed_cycles >= run.total || elapsed >= run.wall_limit) {
            if (figure->truedrive) {
                check_load(static_cast<double>(elapsed_cycles));
            } else {
                check_busy_program(static_cast<double>(elapsed_cycles));
            }
            report(static_cast<double>(elapsed_cycles) / run.second / elapsed);
        }
        const clk_t left = run.total - elapsed_cycles;
        alarm_set(&run_alarm, maincpu_clk + (left < run.step ? left : run.step));
        return;
    }
    }
    alarm_set(&run_alarm, maincpu_clk + run.step);
}

void machine_body()
{
    setenv("ZEKO_HOME", work_dir.c_str(), 1);
    std::string log_name = work_dir + "/" + figure->name + ".log";
    std::string directories = std::string(ZEKO_TEST_ROM_DIR) + ";" + ZEKO_DATA_DIR;
    char arg0[] = "zeko-bench";
    char logfile_option[] = "-logfile";
    char directory_option[] = "-directory";
    char truedrive_option[] = "-truedrive";
    char disk_option[] = "-8";
    char disk[] = ZEKO_BENCH_DISK;
    std::vector<char *> args = {arg0, logfile_option, log_name.data(), directory_option, directories.data()};
    if (figure->truedrive) {
        args.insert(args.end(), {truedrive_option, disk_option, disk});
    }
    const int arg_count = static_cast<int>(args.size());
    args.push_back(nullptr);

    vga_use_headless(1);
    if (main_startup(arg_count, args.data()) < 0) {
        fail("start-up failed");
    }
    resources_set_value("Speed", figure->realtime ? 100 : 0);
    resources_set_value("RefreshRate", figure->realtime ? 0 : 1);
    resources_set_value("WarpMode", figure->warp ? 1 : 0);
    if (figure->realtime) {
        resources_set_value("SoundDeviceName", "sb");
        resources_set_value("Sound", 1);
    } else if (figure->sound) {
        const std::string file = sound_file();
        resources_set_value("SidUseTresk", figure->tresk ? 1 : 0);
        resources_set_value("SidFilters", 1);
        resources_set_value("SoundSampleRate", 44100);
        resources_set_value("SoundDeviceName", "fs");
        resources_set_value("SoundDeviceArg", file.c_str());
        resources_set_value("Sound", 1);
    }
    if (main_startup_machine() < 0) {
        fail("the machine did not start (ROMs in " ZEKO_TEST_ROM_DIR "?)");
    }
    // Above the RAM the kernal clears at reset.
    load_busy_program();

    run.second = static_cast<clk_t>(machine_get_cycles_per_second());
    run.step = run.second / (figure->realtime ? 50 : 10);
    const double total = budget_seconds * EMULATED_SECONDS_PER_BUDGET_SECOND * run.second;
    run.total = static_cast<clk_t>(total < MEASURED_CYCLES_MAX ? total : MEASURED_CYCLES_MAX);
    run.wall_limit = 4.0 * budget_seconds + 1.0;
    if (figure->realtime) {
        run.wall_limit = std::max(REALTIME_SECONDS_MIN,
                                  budget_seconds * REALTIME_SECONDS_PER_BUDGET_SECOND);
    }
    ::alarm(static_cast<unsigned>(run.wall_limit) + HANG_SECONDS);  // SIGALRM ends a hung child
    run.base = maincpu_clk;
    clk_guard_add_callback(&maincpu_clk_guard, run_clk_overflow, nullptr);
    alarm_init(&run_alarm, &maincpu_alarm_context, "Bench", run_alarm_callback, nullptr);
    alarm_set(&run_alarm, maincpu_clk + run.step);
    maincpu_hooks.jam_dialog = jam_dialog;
    maincpu_mainloop();
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void dump_log(const machine_figure_t &f)
{
    const std::string name = work_dir + "/" + f.name + ".log";
    FILE *log = fopen(name.c_str(), "r");
    if (log == nullptr) {
        return;
    }
    char line[512];
    while (fgets(line, sizeof line, log) != nullptr) {
        fprintf(stderr, "  %s", line);
    }
    fclose(log);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 2 || (argc == 2 && (budget_seconds = atof(argv[1])) <= 0.0)) {
        fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
        return 2;
    }
    const double rate = run_in_child(cpu_body);
    if (rate < 0.0) {
        fprintf(stderr, "cpu: measurement failed\n");
        return 1;
    }
    printf("cpu: %.0f Mcycles/s (%.0f x real time)\n", rate / 1e6, rate / PAL_CYCLES_PER_SECOND);
    const double tresk_times = run_in_child(tresk_body);
    if (tresk_times < 0.0) {
        fprintf(stderr, "tresk-sid: measurement failed\n");
        return 1;
    }
    printf("tresk-sid: %.0f x real time\n", tresk_times);

    const char *tmp = getenv("TMPDIR");
    std::string dir_template = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/zeko-bench-XXXXXX";
    if (mkdtemp(dir_template.data()) == nullptr) {
        perror("zeko-bench: mkdtemp");
        return 1;
    }
    work_dir = dir_template;
    int status = 0;
    for (const machine_figure_t &f : machine_figures) {
        figure = &f;
        const double times = run_in_child(machine_body);
        if (times < 0.0) {
            fprintf(stderr, "%s: measurement failed; its log:\n", f.name);
            dump_log(f);
            status = 1;
            continue;
        }
        printf("%s: %.1f x real time\n", f.name, times);
    }
    figure = &realtime_figure;
    const double cpu_percent = run_in_child(machine_body);
    if (cpu_percent < 0.0) {
        fprintf(stderr, "%s: measurement failed; its log:\n", figure->name);
        dump_log(*figure);
        status = 1;
    } else {
        printf("%s: %.1f %% of one core\n", figure->name, cpu_percent);
    }
    nftw(work_dir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
    return status;
}
