// CRT files and raw cartridge dumps: byte 0 picks the type to attach as, the
// rest is the file. An attached cartridge is started and its banks read.
#include <cstdlib>
#include <string>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/cartridge.h"
#include "c64/cartridge_internal.h"
#include "c64/maincpu.h"
#include "c64/maincpu_internal.h"
#include "core/cmdline.h"
#include "core/interrupt.h"
#include "core/resources.h"
#include "core/zfile.h"
#include "core/zfile_internal.h"
#include "fuzz_common.h"

namespace {

// Sets up the C64 memory and cartridge modules once, then for each input writes a file and
// attaches it as one of these types. An accepted image is configured and sampled across its ROM
// and I/O ranges, then detached. The machine persists between inputs, so the tables are rebuilt at
// the end of each non-empty run.
constexpr int types[] = {
    CARTRIDGE_CRT,           CARTRIDGE_GENERIC_8KB,    CARTRIDGE_GENERIC_16KB,
    CARTRIDGE_SUPER_SNAPSHOT, CARTRIDGE_SUPER_SNAPSHOT_V5, CARTRIDGE_ACTION_REPLAY,
    CARTRIDGE_ATOMIC_POWER,  CARTRIDGE_EPYX_FASTLOAD,  CARTRIDGE_WESTERMANN,
    CARTRIDGE_IEEE488,
};

void start_machine()
{
    maincpu_init();
    interrupt_cpu_status_init(&maincpu_int_status, MAINCPU_NUM_INT_SOURCES, &maincpu_opcode_info,
                              &maincpu_clk);
    cartridge_init();
    mem_build_tables();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    resources_init("C64");
    cmdline_init();
    cartridge_init_resources();
    cartridge_init_cmdline_options();
    resources_set_defaults();
    start_machine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    // The modulo keeps any byte inside the ten-entry table: 13 gives index 3,
    // CARTRIDGE_SUPER_SNAPSHOT.
    const int type = types[data[0] % (sizeof types / sizeof types[0])];
    const std::string path = fuzz_write("fuzz.crt", data + 1, size - 1);
    if (cartridge_attach_image(type, path.c_str()) == 0) {
        mem_build_tables();
        cartridge_apply_config();
        // Volatile, so the compiler has to keep the additions that use the values read below.
        volatile BYTE sum = 0;
        // One read per 256-byte page, 32 pages per bank: ROML from 0x8000 to 0x9f00, ROMH from
        // 0xa000 to 0xbf00.
        for (unsigned int a = 0x8000; a < 0xa000; a += 0x100) {
            sum = sum + cartridge_read_roml(static_cast<WORD>(a));
            sum = sum + cartridge_read_romh(static_cast<WORD>(a + 0x2000));
        }
        for (unsigned int a = 0; a < 0x100; a += 0x11) {
            sum = sum + cartridge_peek_io1(static_cast<WORD>(0xde00 + a));
            sum = sum + cartridge_peek_io2(static_cast<WORD>(0xdf00 + a));
        }
        cartridge_detach_image();
    }
    mem_build_tables();
    zfile_reset_for_tests();
    return 0;
}
