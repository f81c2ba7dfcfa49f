// c64run: the emulated machine without a screen, for integration tests and
// scripts. It takes zeko's own options and these:
//
//   --flat-ram           the 6510 alone on 64 KB of plain RAM: no ROMs, no chips
//   --load FILE[@ADDR]   put a file into RAM at ADDR (hexadecimal), or at the
//                        load address in its first two bytes (a PRG file)
//   --pc ADDR            start at ADDR instead of at the reset vector
//   --cycles N           stop after N cycles
//   --until-pc ADDR      stop before the instruction at ADDR
//   --until-stuck        stop when an instruction left the PC unchanged
//   --dump ADDR:LEN      print LEN bytes of RAM from ADDR after the run
//   --regs               print the registers and the cycle count after the run
//   --frames N           stop after N video frames
//   --type TEXT          type TEXT through the keyboard buffer ("\r" or "\n": RETURN)
//   --screen             print the visible text screen after the run
//   --image FILE         write the frame buffer as an image (.bmp, .pcx, .tga)
//   --keys SCRIPT        PC key presses and releases: lines "FRAME press|release HEX [E0]"
//
// Output lines: "ADDR: XX XX ..." (16 bytes a line) for --dump, then the
// 25 rows of the screen for --screen (screen codes as ASCII, inverse
// characters as their normal forms, blanks at the end cut), then
// "PC=xxxx A=xx X=xx Y=xx SP=xx P=xx CLK=n STOP=reason" for --regs.
// Exit status: 0 after a stop condition, 1 for bad arguments or a failed
// start-up, 3 when the processor jammed.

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
#include "video/vicii.h"
#include "c64/maincpu.h"
#include "core/log.h"
#include "frontend/dos/vga.h"
#include "frontend/pckbd.h"
#include "core/main.h"
#include "core/resources.h"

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
    long long cycles = -1;
    long until_pc = -1;
    bool until_stuck = false;
    std::vector<dump_request> dumps;
    bool regs = false;
    long long frames = -1;
    std::vector<std::string> type;
    bool screen = false;
    std::string image;
    std::string keys;
};

bool jammed = false;
WORD jam_pc = 0;

int c64run_jam_dialog(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    jam_pc = static_cast<WORD>(va_arg(ap, unsigned));
    va_end(ap);
    jammed = true;
    return 3;  // run the JAM again; the check below stops the loop
}

int stop_on_jam(uint32_t, void *)
{
    return jammed ? 1 : 0;
}

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr, "c64run: %s\n", why);
    std::exit(1);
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
            char *end = nullptr;
            const char *arg = next("--cycles");
            o.cycles = std::strtoll(arg, &end, 10);
            if (end == arg || *end != '\0' || o.cycles < 0) {
                usage("--cycles: bad count");
            }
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
            char *end = nullptr;
            const char *arg = next("--frames");
            o.frames = std::strtoll(arg, &end, 10);
            if (end == arg || *end != '\0' || o.frames < 0) {
                usage("--frames: bad count");
            }
        } else if (w == "--type") {
            o.type.push_back(next("--type"));
        } else if (w == "--screen") {
            o.screen = true;
        } else if (w == "--image") {
            o.image = next("--image");
        } else if (w == "--keys") {
            o.keys = next("--keys");
        } else {
            argv[out++] = argv[i];
        }
    }
    argv[out] = nullptr;
    *argc = out;
    return o;
}

bool load_into_ram(const load_request &r)
{
    FILE *f = std::fopen(r.file.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "c64run: cannot open `%s'\n", r.file.c_str());
        return false;
    }
    std::vector<BYTE> data;
    int c;
    while ((c = std::fgetc(f)) != EOF && data.size() < 0x10002) {
        data.push_back(static_cast<BYTE>(c));
    }
    std::fclose(f);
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
    for (size_t i = skip; i < data.size(); i++) {
        mem_ram[(addr + (i - skip)) & 0xffff] = data[i];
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
        return jammed ? "jam" : "check";
    }
}

}  // namespace

int main(int argc, char **argv)
{
    run_options o = parse_own_options(&argc, argv);
    if (o.cycles < 0 && o.until_pc < 0 && !o.until_stuck && o.frames < 0) {
        usage("no stop condition (--cycles, --frames, --until-pc or --until-stuck)");
    }

    // The screen is a memory bitmap: no window, no display needed.
    vga_use_headless(1);
    if (main_startup(argc, argv) < 0) {
        return 1;
    }
    // As fast as the host allows, every frame drawn.
    resources_set_value("Speed", 0);
    resources_set_value("RefreshRate", 1);
    if (!o.flat_ram && main_startup_machine() < 0) {
        return 1;
    }
    if (!o.keys.empty() && pckbd_script_load(o.keys.c_str()) < 0) {
        usage("--keys: bad script");
    }
    if (o.flat_ram) {
        maincpu_init();
        maincpu_hooks.machine_reset = nullptr;  // no chips to reset
    }
    maincpu_hooks.jam_dialog = c64run_jam_dialog;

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
            return 1;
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
            usage("--type: the text cannot be typed");
        }
    }

    const clk_t start = maincpu_clk;
    maincpu_run_limits_t limits;
    long long budget = -1;
    if (o.frames >= 0) {
        budget = o.frames * machine_get_cycles_per_frame();
    }
    if (o.cycles >= 0 && (budget < 0 || o.cycles < budget)) {
        budget = o.cycles;
    }
    if (budget >= 0) {
        limits.until_clk = start + static_cast<clk_t>(budget);
    }
    limits.until_pc = static_cast<int32_t>(o.until_pc);
    limits.until_stuck = o.until_stuck;
    limits.check = stop_on_jam;
    const int reason = maincpu_run(limits);

    for (const dump_request &d : o.dumps) {
        for (unsigned i = 0; i < d.len; i += 16) {
            std::printf("%04X:", (d.addr + i) & 0xffff);
            for (unsigned j = i; j < d.len && j < i + 16; j++) {
                std::printf(" %02X", mem_ram[(d.addr + j) & 0xffff]);
            }
            std::printf("\n");
        }
    }
    if (o.screen) {
        print_screen();
    }
    bool image_failed = !o.image.empty() && !save_image(o.image);
    if (o.regs) {
        std::printf("PC=%04X A=%02X X=%02X Y=%02X SP=%02X P=%02X CLK=%u STOP=%s\n",
                    maincpu_regs.pc & 0xffff, maincpu_regs.a, maincpu_regs.x, maincpu_regs.y,
                    maincpu_regs.sp, cpu_status_byte(maincpu_regs), maincpu_clk - start,
                    stop_name(reason));
    }
    if (jammed) {
        std::fprintf(stderr, "c64run: JAM at $%04X\n", jam_pc);
    }
    std::fflush(stdout);
    // Leave without the exit handlers' shutdown noise on stdout.
    std::_Exit(jammed ? 3 : image_failed ? 1 : 0);
}
