// Speed figures of the emulator, one line per figure: "name: value unit".
//
//   zeko-bench [seconds]   measuring time per figure (default 1)
//
// cpu: the 6510 interpreter in its real loop on RAM-only code, in emulated
// cycles per second and as a multiple of the PAL machine's 985248 Hz.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "c64/c64mem.h"
#include "c64/maincpu.h"
#include "core/alarm.h"
#include "core/clkguard.h"
#include "core/log.h"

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

void report(double rate)
{
    if (write(result_fd, &rate, sizeof rate) != sizeof rate) {
        _exit(1);
    }
    _exit(0);
}

void check_alarm_callback(clk_t)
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
    report(-1.0);
    return 0;
}

// The processor loop never returns, so it runs in a child that reports its
// rate through a pipe and exits.
double bench_cpu()
{
    int fds[2];
    if (pipe(fds) != 0) {
        return -1.0;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        return -1.0;
    }
    if (pid == 0) {
        close(fds[0]);
        result_fd = fds[1];
        FILE *null_log = fopen("/dev/null", "w");
        if (null_log != nullptr) {
            log_set_file(null_log);
        }
        maincpu_init();
        build_program();
        alarm_init(&check_alarm, &maincpu_alarm_context, "Bench", check_alarm_callback);
        alarm_set(&check_alarm, CHECK_INTERVAL);
        maincpu_hooks.jam_dialog = jam_dialog;
        maincpu_mainloop();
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

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        budget_seconds = atof(argv[1]);
        if (budget_seconds <= 0.0) {
            fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
            return 2;
        }
    }
    const double rate = bench_cpu();
    if (rate < 0.0) {
        fprintf(stderr, "cpu: measurement failed\n");
        return 1;
    }
    printf("cpu: %.0f Mcycles/s (%.0f x real time)\n", rate / 1e6, rate / PAL_CYCLES_PER_SECOND);
    return 0;
}
