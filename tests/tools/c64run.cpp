// c64run: the emulated machine without a screen, for integration tests and
// scripts. It takes zeko's own options and these:
//
//   --flat-ram           the 6510 alone on 64 KB of plain RAM: no ROMs, no chips
//   --load FILE[@ADDR]   put a file into RAM at ADDR (hexadecimal), or at the
//                        load address in its first two bytes (a PRG file); it
//                        must be a regular file that ends at $FFFF at the latest
//   --pc ADDR            start at ADDR instead of at the reset vector
//   --cycles N           stop after N cycles
//   --until-pc ADDR      stop before the instruction at ADDR
//   --until-stuck        stop before an instruction that loops on itself runs
//                        again: a JMP to its own address, or a branch to its
//                        own address that was taken. Code that comes back to
//                        the same address otherwise (an interrupt entered again
//                        right after the first instruction of its handler)
//                        runs on.
//   --dump ADDR:LEN      print LEN bytes of RAM from ADDR after the run
//   --regs               print the registers and the cycle count after the run
//   --frames N           stop after N video frames
//   --type TEXT          type TEXT through the keyboard buffer ("\r" or "\n": RETURN),
//                        at most 16384 characters in all
//   --screen             print the visible text screen after the run
//   --image FILE         write the frame buffer as an image (.bmp, .pcx, .tga)
//   --screenshot FILE    write the VIC-II's picture through the "BMP" screenshot driver
//   --keys SCRIPT        PC key presses and releases: lines "FRAME press|release HEX [E0]"
//                        (a regular file)
//   --monitor-commands FILE
//                        open the monitor before the first instruction and read
//                        FILE (a regular file) as its input, each line echoed
//                        after its prompt; at the end of FILE the run goes on,
//                        and later entries (checkpoints, steps) resume at once.
//                        A JAM enters the monitor while FILE has lines left.
//                        "quit" ends the run, after the reports, with STOP=quit
//   --snapshot FILE      write a snapshot of the whole machine (disks and ROMs
//                        included) after the run
//
// A word that is not an option is the name to autostart, as for zeko ("-autostart"
// does the same); "IMAGE:NAME" starts the program NAME of an image.
//   --text-screen        print the PC's text screen (menus, dialogs) after the run
//
// Counts are decimal, up to 2^64 - 1 cycles (frames times the cycles of a
// frame must fit too); a count that does not fit is refused.
//
// Without ZEKO_HOME, the program's directory is the one beside c64run, or its
// parent, that holds the C64 directory (c64run sits in tests/ of the build
// tree, the factory palette in C64/ of it).
//
// Output lines: "ADDR: XX XX ..." (16 bytes a line) for --dump, then the
// 25 rows of the screen for --screen (screen codes as ASCII, inverse
// characters as their normal forms, blanks at the end cut), then
// "PC=xxxx A=xx X=xx Y=xx SP=xx P=xx CLK=n STOP=reason" for --regs, then
// the rows of the PC's text screen for --text-screen (its characters as
// ASCII, frame lines as + - | =, blanks at the end cut). The key script goes
// on while a text screen waits for a key; when it is used up there, the run
// ends at once with status 0 after the text screen is printed.
// Exit status: 0 after a stop condition or the monitor's "quit", 1 for bad arguments or a failed
// start-up, 3 when the processor jammed. Every run ends with the program's
// orderly exit (machine and sound shut down, a sound file completed).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <allegro.h>

#include "c64/c64mem.h"
#include "c64/kbdbuf.h"
#include "c64/machine.h"
#include "video/raster.h"
#include "video/screenshot.h"
#include "video/vicii.h"
#include "c64/maincpu.h"
#include "core/log.h"
#include "frontend/console.h"
#include "frontend/dos/doskbd.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vgatext.h"
#include "frontend/pckbd.h"
#include "core/clkguard.h"
#include "core/main.h"
#include "core/resources.h"
#include "frontend/sysdep.h"
#include "frontend/sysdep_internal.h"
#include "monitor/mon.h"

namespace {

struct load_request {
    std::string file;
    long addr = -1;  // -1: the file's own load address
};

struct dump_request {
    unsigned addr = 0;
    unsigned len = 0;
};

struct run_options {
    bool flat_ram = false;
    std::vector<load_request> loads;
    long pc = -1;
    bool has_cycles = false;
    uint64_t cycles = 0;
    long until_pc = -1;
    bool until_stuck = false;
    std::vector<dump_request> dumps;
    bool regs = false;
    bool has_frames = false;
    uint64_t frames = 0;
    size_t typed = 0;  // characters of every --type
    std::vector<std::string> type;
    bool screen = false;
    bool text_screen = false;
    std::string image;
    std::string screenshot;
    std::string keys;
    std::string monitor_commands;
    std::string snapshot;
};

bool jammed = false;
WORD jam_pc = 0;
bool monitor_commands = false;

int c64run_jam_dialog(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    jam_pc = static_cast<WORD>(va_arg(ap, unsigned));
    va_end(ap);
    if (monitor_commands && console_input_pending()) {
        return 2;  // the monitor, while its command file has lines left
    }
    jammed = true;
    return 3;  // run the JAM again; the check below stops the loop
}

// What the check before every fetch watches besides the limits.
struct run_watch_t {
    bool until_stuck = false;
    bool stuck = false;
    uint32_t last_pc = UINT32_MAX;  // no instruction yet
    bool clock_moved = false;       // the overflow guard subtracted from the clock
    uint64_t clock_offset = 0;      // all it subtracted
};
run_watch_t watch;

void c64run_clk_overflow(clk_t amount, void *)
{
    watch.clock_offset += amount;
    watch.clock_moved = true;
}

// The instruction at pc as the processor sees it, when it lies in the fetch
// window.
bool fetch_bytes(uint32_t pc, BYTE *bytes)
{
    const BYTE *base = nullptr;
    int32_t limit = 0;
    maincpu_get_fetch_window(&base, &limit);
    if (base == nullptr || static_cast<int64_t>(pc) + 3 > limit) {
        return false;
    }
    for (int i = 0; i < 3; i++) {
        bytes[i] = base[pc + i];
    }
    return true;
}

// A JMP to its own address, or a branch whose target is its own address.
bool loops_on_itself(uint32_t pc)
{
    BYTE op[3];
    if (!fetch_bytes(pc, op)) {
        return false;
    }
    if (op[0] == 0x4c) {
        return static_cast<uint32_t>(op[1] | (op[2] << 8)) == pc;
    }
    return (op[0] & 0x1f) == 0x10 && op[1] == 0xfe;
}

// The same address fetched twice in a row with such an instruction there: it
// ran (the branch was taken) and runs again.
int run_check(uint32_t pc, void *)
{
    if (jammed || watch.clock_moved) {
        return 1;
    }
    if (watch.until_stuck) {
        if (pc == watch.last_pc && loops_on_itself(pc)) {
            watch.stuck = true;
            return 1;
        }
        watch.last_pc = pc;
    }
    return 0;
}

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr, "c64run: %s\n", why);
    std::exit(1);
}

[[noreturn]] void finish(int status);

// A refusal once the machine is up: through the orderly exit.
[[noreturn]] void refuse(const std::string &why)
{
    std::fflush(stdout);
    std::fprintf(stderr, "c64run: %s\n", why.c_str());
    finish(1);
}

// A decimal count of 64 bits: digits only.
bool parse_count(const char *text, uint64_t *value)
{
    if (*text == '\0') {
        return false;
    }
    for (const char *c = text; *c != '\0'; c++) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    errno = 0;
    const unsigned long long v = std::strtoull(text, nullptr, 10);
    if (errno == ERANGE) {
        return false;
    }
    *value = v;
    return true;
}

bool parse_hex(const char *text, long *value)
{
    char *end = nullptr;
    long v = std::strtol(text, &end, 16);
    if (end == text || *end != '\0' || v < 0 || v > 0xffff) {
        return false;
    }
    *value = v;
    return true;
}

// Takes c64run's own words out of argv; what is left goes to the start-up.
run_options parse_own_options(int *argc, char **argv)
{
    run_options o;
    int out = 1;
    for (int i = 1; i < *argc; i++) {
        const std::string w = argv[i];
        auto next = [&](const char *what) -> const char * {
            if (i + 1 >= *argc) {
                usage((std::string(what) + " needs an argument").c_str());
            }
            return argv[++i];
        };
        if (w == "--flat-ram") {
            o.flat_ram = true;
        } else if (w == "--load") {
            std::string arg = next("--load");
            load_request r;
            size_t at = arg.rfind('@');
            r.file = arg;
            if (at != std::string::npos) {
                r.file = arg.substr(0, at);
                if (!parse_hex(arg.c_str() + at + 1, &r.addr)) {
                    usage("--load: bad address");
                }
            }
            o.loads.push_back(r);
        } else if (w == "--pc") {
            if (!parse_hex(next("--pc"), &o.pc)) {
                usage("--pc: bad address");
            }
        } else if (w == "--cycles") {
            if (!parse_count(next("--cycles"), &o.cycles)) {
                usage("--cycles: bad count (decimal, below 2^64)");
            }
            o.has_cycles = true;
        } else if (w == "--until-pc") {
            if (!parse_hex(next("--until-pc"), &o.until_pc)) {
                usage("--until-pc: bad address");
            }
        } else if (w == "--until-stuck") {
            o.until_stuck = true;
        } else if (w == "--dump") {
            std::string arg = next("--dump");
            size_t colon = arg.find(':');
            long a = 0;
            char *end = nullptr;
            if (colon == std::string::npos || !parse_hex(arg.substr(0, colon).c_str(), &a)) {
                usage("--dump: expected ADDR:LEN");
            }
            long len = std::strtol(arg.c_str() + colon + 1, &end, 0);
            if (*end != '\0' || len <= 0 || len > 0x10000) {
                usage("--dump: bad length");
            }
            o.dumps.push_back({static_cast<unsigned>(a), static_cast<unsigned>(len)});
        } else if (w == "--regs") {
            o.regs = true;
        } else if (w == "--frames") {
            if (!parse_count(next("--frames"), &o.frames)) {
                usage("--frames: bad count (decimal, below 2^64)");
            }
            o.has_frames = true;
        } else if (w == "--type") {
            o.type.push_back(next("--type"));
            o.typed += o.type.back().size();
            if (o.typed > KBDBUF_SIZE) {
                usage("--type: more than 16384 characters");
            }
        } else if (w == "--screen") {
            o.screen = true;
        } else if (w == "--text-screen") {
            o.text_screen = true;
        } else if (w == "--image") {
            o.image = next("--image");
        } else if (w == "--screenshot") {
            o.screenshot = next("--screenshot");
        } else if (w == "--keys") {
            o.keys = next("--keys");
        } else if (w == "--monitor-commands") {
            o.monitor_commands = next("--monitor-commands");
        } else if (w == "--snapshot") {
            o.snapshot = next("--snapshot");
        } else {
            argv[out++] = argv[i];
        }
    }
    argv[out] = nullptr;
    *argc = out;
    return o;
}

// Opens name for reading without blocking (a FIFO or a device would block
// or never end); -1 with a message unless it is a regular file.
int open_regular_file(const std::string &name, const char *what)
{
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "c64run: %s: cannot open `%s': %s\n", what, name.c_str(),
                     std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "c64run: %s: `%s' is not a regular file\n", what, name.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

bool load_into_ram(const load_request &r)
{
    const int fd = open_regular_file(r.file, "--load");
    if (fd < 0) {
        return false;
    }
    // One byte more than a PRG file of the whole address space, to see a
    // file that is too long.
    std::vector<BYTE> data(0x10003);
    size_t got = 0;
    for (;;) {
        const ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            std::fprintf(stderr, "c64run: --load: cannot read `%s': %s\n", r.file.c_str(),
                         std::strerror(errno));
            close(fd);
            return false;
        }
        if (n == 0 || (got += static_cast<size_t>(n)) == data.size()) {
            break;
        }
    }
    close(fd);
    data.resize(got);
    size_t skip = 0;
    long addr = r.addr;
    if (addr < 0) {
        if (data.size() < 2) {
            std::fprintf(stderr, "c64run: `%s' has no load address\n", r.file.c_str());
            return false;
        }
        addr = data[0] | (data[1] << 8);
        skip = 2;
    }
    if (addr + (data.size() - skip) > 0x10000) {
        std::fprintf(stderr, "c64run: --load: `%s' at $%04lX goes past $FFFF\n", r.file.c_str(),
                     addr);
        return false;
    }
    for (size_t i = skip; i < data.size(); i++) {
        mem_ram[addr + (i - skip)] = data[i];
    }
    return true;
}

// Screen code to ASCII: letters and signs as in the upper-case set, inverse
// characters as their normal forms, graphics characters as '.'.
char screen_code_to_ascii(BYTE code)
{
    code &= 0x7f;
    if (code < 0x20) {
        return static_cast<char>(code + 0x40);
    }
    if (code < 0x40) {
        return static_cast<char>(code);
    }
    return '.';
}

void print_text_screen()
{
    const int rows = vgatext_rows() != 0 ? vgatext_rows() : 25;
    for (int row = 0; row < rows; row++) {
        std::string line;
        for (int x = 0; x < VGATEXT_COLS; x++) {
            line += vgatext_cp437_to_ascii(static_cast<uint8_t>(vgatext_cell(x, row)));
        }
        line.erase(line.find_last_not_of(' ') + 1);
        std::printf("%s\n", line.c_str());
    }
}

bool text_screen_wanted = false;

// A text screen waits for a key: the key script goes on without frames.
void text_screen_wait()
{
    while (!doskbd_bios_key_ready()) {
        if (!pckbd_script_advance()) {
            if (text_screen_wanted) {
                print_text_screen();
            }
            finish(0);
        }
    }
}

void print_screen()
{
    const unsigned base = static_cast<unsigned>(mem_vbank) * 0x4000 +
                          ((vicii_peek(0xd018) >> 4) & 0x0f) * 0x400;
    for (unsigned row = 0; row < 25; row++) {
        std::string line;
        for (unsigned col = 0; col < 40; col++) {
            line += screen_code_to_ascii(mem_ram[(base + row * 40 + col) & 0xffff]);
        }
        line.erase(line.find_last_not_of(' ') + 1);
        std::printf("%s\n", line.c_str());
    }
}

bool save_image(const std::string &file)
{
    BITMAP *fb = vicii.raster.frame_buffer;
    if (fb == nullptr) {
        std::fprintf(stderr, "c64run: no frame buffer to save (console mode?)\n");
        return false;
    }
    PALETTE pal;
    get_palette(pal);
    if (save_bitmap(file.c_str(), fb, pal) != 0) {
        std::fprintf(stderr, "c64run: cannot write `%s'\n", file.c_str());
        return false;
    }
    return true;
}

const char *stop_name(int reason)
{
    switch (reason) {
    case MAINCPU_STOP_CLK:
        return "cycles";
    case MAINCPU_STOP_PC:
        return "pc";
    case MAINCPU_STOP_STUCK:
        return "stuck";
    default:
        return jammed ? "jam" : watch.stuck ? "stuck" : "check";
    }
}

// Without ZEKO_HOME: the directory beside the program, or its parent, that
// holds the machine's system files (C64/), as zeko beside them finds them.
void find_program_directory()
{
    const char *home = std::getenv("ZEKO_HOME");
    if (home != nullptr && *home != '\0') {
        return;
    }
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return;
    }
    std::string dir(exe, static_cast<size_t>(n));
    for (int up = 0; up < 2; up++) {
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos) {
            return;
        }
        dir.erase(slash > 0 ? slash : 1);
        struct stat st;
        if (stat((dir + "/C64").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            sysdep_set_boot_path_for_tests(dir.c_str());
            return;
        }
    }
}

// Cycles run since start, across the overflow guard's subtractions.
uint64_t cycles_since(clk_t start)
{
    return static_cast<uint64_t>(maincpu_clk) + watch.clock_offset - start;
}

// Runs to the budget of cycles (none: no such limit) in pieces that keep the
// clock below the overflow guard's limit; returns the reason of the stop.
int run_to_limits(clk_t start, bool has_budget, uint64_t budget, maincpu_run_limits_t limits)
{
    for (;;) {
        if (maincpu_clk >= CLK_GUARD_MAX_VALUE) {
            clk_guard_prevent_overflow(&maincpu_clk_guard);  // flat RAM has no frames
        }
        const uint64_t room = CLK_GUARD_MAX_VALUE - maincpu_clk;
        const uint64_t done = cycles_since(start);
        const uint64_t left = has_budget ? (budget > done ? budget - done : 0) : UINT64_MAX;
        const bool last_piece = left <= room;
        limits.until_clk = maincpu_clk + static_cast<clk_t>(last_piece ? left : room);
        watch.clock_moved = false;
        const int reason = maincpu_run(limits);
        if ((reason == MAINCPU_STOP_CLK && !last_piece) ||
            (reason == MAINCPU_STOP_CHECK && watch.clock_moved && !jammed && !watch.stuck)) {
            continue;
        }
        return reason;
    }
}

// Ends through the program's exit handlers; their own lines do not reach
// the output.
[[noreturn]] void finish(int status)
{
    std::fflush(stdout);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    std::exit(status);
}

run_options opts;
clk_t run_start = 0;

// The reports of the run; false when the image could not be written.
bool report(const char *stop)
{
    for (const dump_request &d : opts.dumps) {
        for (unsigned i = 0; i < d.len; i += 16) {
            std::printf("%04X:", (d.addr + i) & 0xffff);
            for (unsigned j = i; j < d.len && j < i + 16; j++) {
                std::printf(" %02X", mem_ram[(d.addr + j) & 0xffff]);
            }
            std::printf("\n");
        }
    }
    if (opts.screen) {
        print_screen();
    }
    bool image_ok = opts.image.empty() || save_image(opts.image);
    if (!opts.screenshot.empty() && screenshot_save("BMP", opts.screenshot.c_str(), 0) < 0) {
        std::fprintf(stderr, "c64run: cannot write the screenshot `%s'\n", opts.screenshot.c_str());
        image_ok = false;
    }
    if (!opts.snapshot.empty() && machine_write_snapshot(opts.snapshot.c_str(), 1, 1) < 0) {
        std::fprintf(stderr, "c64run: cannot write the snapshot `%s'\n", opts.snapshot.c_str());
        image_ok = false;
    }
    if (opts.regs) {
        std::printf("PC=%04X A=%02X X=%02X Y=%02X SP=%02X P=%02X CLK=%llu STOP=%s\n",
                    maincpu_regs.pc & 0xffff, maincpu_regs.a, maincpu_regs.x, maincpu_regs.y,
                    maincpu_regs.sp, cpu_status_byte(maincpu_regs),
                    static_cast<unsigned long long>(cycles_since(run_start)), stop);
    }
    if (opts.text_screen) {
        print_text_screen();
    }
    return image_ok;
}

// The monitor's "quit": the reports, then the orderly exit with status 0.
void c64run_quit()
{
    report("quit");
    finish(0);
}

}  // namespace

int main(int argc, char **argv)
{
    opts = parse_own_options(&argc, argv);
    const run_options &o = opts;
    if (!o.has_cycles && o.until_pc < 0 && !o.until_stuck && !o.has_frames) {
        usage("no stop condition (--cycles, --frames, --until-pc or --until-stuck)");
    }
    if (o.flat_ram && !o.snapshot.empty()) {
        usage("--snapshot needs the whole machine (not --flat-ram)");
    }
    find_program_directory();

    // The screen is a memory bitmap: no window, no display needed.
    vga_use_headless(1);
    if (main_startup(argc, argv) < 0) {
        finish(1);
    }
    // As fast as the host allows, every frame drawn.
    resources_set_value("Speed", 0);
    resources_set_value("RefreshRate", 1);
    if (!o.flat_ram && main_startup_machine() < 0) {
        finish(1);
    }
    if (!o.keys.empty()) {
        const int fd = open_regular_file(o.keys, "--keys");
        if (fd < 0) {
            finish(1);
        }
        close(fd);
        if (pckbd_script_load(o.keys.c_str()) < 0) {
            refuse("--keys: bad script");
        }
    }
    log_startup_done();
    if (o.flat_ram) {
        maincpu_init();
        maincpu_hooks.machine_reset = nullptr;  // no chips to reset
    }
    maincpu_hooks.jam_dialog = c64run_jam_dialog;
    text_screen_wanted = o.text_screen;
    vgatext_set_wait_hook(text_screen_wait);

    // Serve the RESET, so that the tables and registers are as at power-on.
    maincpu_loop_start();
    maincpu_run_limits_t first;
    first.until_clk = 0;
    maincpu_run(first);

    if (o.flat_ram) {
        // Every line of the processor port low: RAM everywhere.
        mem_store(0x0000, 0xff);
        mem_store(0x0001, 0x00);
        maincpu_regs.pc = mem_ram[0xfffc] | (mem_ram[0xfffd] << 8);
    }
    for (const load_request &r : o.loads) {
        if (!load_into_ram(r)) {
            finish(1);
        }
    }
    if (o.flat_ram) {
        maincpu_regs.pc = mem_ram[0xfffc] | (mem_ram[0xfffd] << 8);
    }
    if (o.pc >= 0) {
        maincpu_regs.pc = static_cast<uint32_t>(o.pc);
    }
    for (const std::string &text : o.type) {
        if (kbdbuf_type_text(text.c_str()) < 0) {
            refuse("--type: the text cannot be typed");
        }
    }

    bool has_budget = false;
    uint64_t budget = 0;
    if (o.has_frames) {
        const uint64_t per_frame = static_cast<uint64_t>(machine_get_cycles_per_frame());
        if (__builtin_mul_overflow(o.frames, per_frame, &budget)) {
            refuse("--frames: too many frames (their cycles must stay below 2^64)");
        }
        has_budget = true;
    }
    if (o.has_cycles && (!has_budget || o.cycles < budget)) {
        budget = o.cycles;
        has_budget = true;
    }

    // Registered last: maincpu_init starts the guard afresh.
    clk_guard_add_callback(&maincpu_clk_guard, c64run_clk_overflow, nullptr);
    watch.until_stuck = o.until_stuck;
    const clk_t start = maincpu_clk;
    run_start = start;

    if (!o.monitor_commands.empty()) {
        const int fd = open_regular_file(o.monitor_commands, "--monitor-commands");
        FILE *commands = fd >= 0 ? fdopen(fd, "r") : nullptr;
        if (commands == nullptr) {
            finish(1);
        }
        if (o.flat_ram) {
            mon_init(&maincpu_monitor_interface, nullptr, nullptr);
        }
        console_set_stdio(commands, nullptr, 1);
        mon_set_quit_handler(c64run_quit);
        monitor_commands = true;
        mon_hook_memspace = MON_SPACE_COMPUTER;
        mon_enter(maincpu_regs.pc & 0xffff);
    }
    maincpu_run_limits_t limits;
    limits.until_pc = static_cast<int32_t>(o.until_pc);
    limits.check = run_check;
    const int reason = run_to_limits(start, has_budget, budget, limits);

    const bool image_failed = !report(stop_name(reason));
    if (jammed) {
        std::fprintf(stderr, "c64run: JAM at $%04X\n", jam_pc);
    }
    finish(jammed ? 3 : image_failed ? 1 : 0);
}
