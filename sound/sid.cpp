// The C64 side of the SID.

#include "sound/sid.h"
#include "sound/sid_internal.h"

#include <cstdlib>
#include <cstring>

#include "c64/c64mem.h"
#include "c64/maincpu.h"
#include "core/cmdline.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/snapshot.h"
#include "core/util.h"
#include "sound/fastsid.h"
#include "sound/sound.h"
#include "sound/tresk/tresk.h"

// Serves the processor's accesses to the SID registers and routes the sound framework's engine
// calls to the fast or the Tresk engine. A store is kept in sid_registers and handed to
// sound_store, which brings the samples up to date and comes back through sid_machine_store. A
// read takes the same path through sound_read unless the mouse supplies the value, and a
// substitute is made up when no engine can answer. sid_registers outlives the engines and seeds
// the next one opened, so settings and snapshots take effect by closing the engine and letting it
// reopen.
BYTE sid_registers[SID_NUM_REGISTERS];
BYTE sid_last_read;
int sid_engine_is_tresk;

sid_hooks_t sid_hooks;
sid_tresk_engine_t sid_tresk_engine = tresk_sid_engine;

// The open engine: one of the two states.
struct sound_engine_s {
    // sid_engine_is_tresk tells which pointer is in use; the other one stays null.
    fastsid_state_t *fast;
    void *tresk;
};

namespace {

constexpr BYTE snapshot_major = 1;
constexpr BYTE snapshot_minor = 0;

struct sid_state_t {
    int filters = 1;
    int model = 0;
    int use_tresk = 0;
    // 1351 mouse: the two pot positions and the mickeys not yet counted
    // (each position step is three mickeys).
    BYTE pot_x_position = 0;
    BYTE pot_y_position = 0;
    int mickey_rest_x = 0;
    int mickey_rest_y = 0;
    // Must never be 0: the shifts and XORs in random_byte would then give 0 for ever.
    uint32_t random_state = 0x9e3779b9u;
};

sid_state_t sid;

BYTE random_byte()
{
    uint32_t x = sid.random_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    sid.random_state = x;
    return static_cast<BYTE>(x >> 24);
}

// Only closes device and engine. The next sound_run opens them again, and sid_machine_open then
// reads the new setting.
void request_reopen()
{
    sound_restart();
}

int set_sid_filters(resource_value_t value, intptr_t)
{
    sid.filters = value.to_int();
    request_reopen();
    return 0;
}

int set_sid_model(resource_value_t value, intptr_t)
{
    sid.model = value.to_int();
    request_reopen();
    return 0;
}

int set_sid_use_tresk(resource_value_t value, intptr_t)
{
    sid.use_tresk = value.to_int();
    request_reopen();
    return 0;
}

const resource_t resources[] = {
    {"SidFilters", RES_INTEGER, resource_value_t(1), &sid.filters, set_sid_filters, 0},
    {"SidModel", RES_INTEGER, resource_value_t(0), &sid.model, set_sid_model, 0},
    {"SidUseTresk", RES_INTEGER, resource_value_t(0), &sid.use_tresk, set_sid_use_tresk, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

const cmdline_option_t cmdline_options[] = {
    {"-sidmodel", SET_RESOURCE, 1, nullptr, 0, "SidModel", resource_value_t(), "<model>",
     "Specify SID model (1: 8580, 0: 6581)"},
    {"-sidfilters", SET_RESOURCE, 0, nullptr, 0, "SidFilters", resource_value_t(1), nullptr,
     "Emulate SID filters"},
    {"+sidfilters", SET_RESOURCE, 0, nullptr, 0, "SidFilters", resource_value_t(0), nullptr,
     "Do not emulate SID filters"},
    {"-tresk", SET_RESOURCE, 0, nullptr, 0, "SidUseTresk", resource_value_t(1), nullptr,
     "Use Tresk emulation"},
    {"+tresk", SET_RESOURCE, 0, nullptr, 0, "SidUseTresk", resource_value_t(0), nullptr,
     "Use fast SID emulation"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

void catch_up_video(clk_t cycles)
{
    if (sid_hooks.catch_up_video != nullptr) {
        sid_hooks.catch_up_video(cycles);
    }
}

// Adds the movement since the last read to the pot positions.
void mouse_take_movement()
{
    int x = 0;
    int y = 0;
    if (sid_hooks.mouse_mickeys != nullptr) {
        sid_hooks.mouse_mickeys(&x, &y);
    }
    // The rest keeps the sign of the movement, so slow motion adds up in both directions: a rest
    // of 2 plus 5 mickeys gives 7, that is 2 steps and a rest of 1, while -7 gives -2 steps and a
    // rest of -1.
    const int total_x = sid.mickey_rest_x + x;
    const int total_y = sid.mickey_rest_y + y;
    // The cast lets the position wrap modulo 256, so movement has no end stop.
    sid.pot_x_position = static_cast<BYTE>(sid.pot_x_position + total_x / 3);
    sid.pot_y_position = static_cast<BYTE>(sid.pot_y_position + total_y / 3);
    sid.mickey_rest_x = total_x % 3;
    sid.mickey_rest_y = total_y % 3;
}

int read_pot(unsigned int reg)
{
    if (sid_hooks.mouse_available == nullptr || !sid_hooks.mouse_available()) {
        return 0xff;
    }
    if (sid_hooks.mouse_moved != nullptr && sid_hooks.mouse_moved()) {
        mouse_take_movement();
        if (sid_hooks.mouse_clear_moved != nullptr) {
            sid_hooks.mouse_clear_moved();
        }
    }
    // The mask clears bit 0, so four neighbouring positions share one reading: 0x80 to 0x83 all
    // give 0x40.
    if (reg == 25) {
        return (sid.pot_x_position >> 1) & 0x7e;
    }
    // The Y position is inverted before scaling, so a growing position lowers the reading:
    // position 0 gives 0x7e and position 0xff gives 0.
    return ((~sid.pot_y_position & 0xff) >> 1) & 0x7e;
}

}  // namespace

void sid_init()
{
    mem_set_io_chip(MEM_IO_SID, sid_read, sid_store, sid_read);
}

BYTE sid_read(WORD addr)
{
    catch_up_video(0);
    const unsigned int reg = addr & 0x1f;
    int value;
    if ((reg == 25 || reg == 26) && sid_hooks.mouse_enabled != nullptr &&
        sid_hooks.mouse_enabled()) {
        value = read_pot(reg);
    } else {
        value = sound_read(reg);
    }
    // Negative means that sound_read had no running engine, for instance with playback off or
    // during a suspension. read_pot itself never returns a negative value.
    if (value < 0) {
        if (reg == 25 || reg == 26) {
            value = 0xff;
        } else if (reg == 27 || reg == 28) {
            value = random_byte();
        } else {
            value = 0;
        }
    }
    // Kept for sid_store, which writes this byte back first when a read-modify-write instruction
    // follows.
    sid_last_read = static_cast<BYTE>(value);
    return sid_last_read;
}

void sid_store(WORD addr, BYTE value)
{
    const unsigned int reg = addr & 0x1f;
    sid_registers[reg] = value;
    // -1 (after a snapshot was read) does not count as a read-modify-write.
    const int rmw = maincpu_rmw_flag == 1 ? 1 : 0;
    catch_up_video(static_cast<clk_t>(rmw + 1));
    // The first write puts back the byte just read, one cycle before the new value. The clock is
    // lowered around the call so that sound_run and the engine see that earlier time.
    // sid_registers holds just the final value.
    if (rmw) {
        maincpu_clk--;
        sound_store(reg, sid_last_read);
        maincpu_clk++;
    }
    sound_store(reg, value);
}

void sid_reset()
{
    // Cleared before the stores because the first sound_store may open an engine, which copies its
    // registers from here. sound_reset comes last, so samples computed during the loop are
    // dropped.
    std::memset(sid_registers, 0, sizeof sid_registers);
    for (unsigned int reg = 0; reg < SID_NUM_REGISTERS; reg++) {
        sound_store(reg, 0);
    }
    sound_reset();
}

int sid_resources_init()
{
    return resources_register(resources);
}

int sid_cmdline_options_init()
{
    return cmdline_register_options(cmdline_options);
}

// ---------------------------------------------------------------------------
// Engine hooks.

sound_engine_t *sid_machine_open(int speed, int cycles_per_sec)
{
    // Latched here so that the calls below keep going to the engine that is open. When
    // "SidUseTresk" changes, the old engine must still be closed by its own close function.
    sid_engine_is_tresk = sid.use_tresk;
    // Filled on the stack first, so a failed open returns null with nothing to free. sound_open
    // then closes the device as well.
    sound_engine_s engine = {nullptr, nullptr};
    if (sid_engine_is_tresk) {
        if (sid_tresk_engine.open != nullptr) {
            engine.tresk = sid_tresk_engine.open(speed, cycles_per_sec, sid.filters, sid_registers,
                                                 sid.model != 0);
        }
        if (engine.tresk == nullptr) {
            return nullptr;
        }
    } else {
        engine.fast = fastsid_open(speed, cycles_per_sec);
        if (engine.fast == nullptr) {
            return nullptr;
        }
    }
    auto *p = static_cast<sound_engine_s *>(xmalloc(sizeof(sound_engine_s)));
    *p = engine;
    return p;
}

void sid_machine_close(sound_engine_t *psid)
{
    if (psid == nullptr) {
        return;
    }
    if (sid_engine_is_tresk) {
        if (sid_tresk_engine.close != nullptr) {
            sid_tresk_engine.close(psid->tresk);
        }
    } else {
        fastsid_close(psid->fast);
    }
    std::free(psid);
}

void sid_machine_init()
{
}

int sid_machine_calculate_samples(sound_engine_t *psid, int16_t *pbuf, int nr)
{
    if (sid_engine_is_tresk) {
        return sid_tresk_engine.calculate_samples(psid->tresk, pbuf, nr);
    }
    return fastsid_calculate_samples(psid->fast, pbuf, nr);
}

void sid_machine_store(sound_engine_t *psid, unsigned int addr, unsigned char val)
{
    if (sid_engine_is_tresk) {
        sid_tresk_engine.store(psid->tresk, addr, val);
    } else {
        fastsid_store(psid->fast, addr, val);
    }
}

unsigned char sid_machine_read(sound_engine_t *psid, unsigned int addr)
{
    if (sid_engine_is_tresk) {
        return sid_tresk_engine.read(psid->tresk, addr);
    }
    return fastsid_read(psid->fast, addr);
}

// sound_flush releases the result with std::free, so the Tresk branch too returns an allocated
// string, though an empty one.
char *sid_machine_dump_state(sound_engine_t *psid)
{
    if (sid_engine_is_tresk) {
        return stralloc("");
    }
    return fastsid_dump_state(psid->fast);
}

// The Tresk table has no slot for clock calls, so for that engine this and the next function do
// nothing.
void sid_machine_reset_clock(sound_engine_t *psid, clk_t clk)
{
    if (!sid_engine_is_tresk) {
        fastsid_reset_clock(psid->fast, clk);
    }
}

void sid_machine_prevent_clk_overflow(sound_engine_t *psid, clk_t sub)
{
    if (!sid_engine_is_tresk) {
        fastsid_prevent_clk_overflow(psid->fast, sub);
    }
}

// ---------------------------------------------------------------------------
// Snapshot.

int sid_snapshot_write_module(snapshot_t *snapshot)
{
    snapshot_module_t *m = snapshot_module_create(snapshot, "SID", snapshot_major, snapshot_minor);
    if (m == nullptr) {
        return -1;
    }
    if (snapshot_module_write_byte_array(m, sid_registers, sizeof sid_registers) < 0) {
        snapshot_module_close(m);
        return -1;
    }
    return snapshot_module_close(m) < 0 ? -1 : 0;
}

int sid_snapshot_read_module(snapshot_t *snapshot)
{
    // Closes the engine so that the next one opened starts from the restored registers; nothing is
    // stored into a running engine here.
    sound_restart();
    BYTE major = 0;
    BYTE minor = 0;
    snapshot_module_t *m = snapshot_module_open(snapshot, "SID", &major, &minor);
    if (m == nullptr) {
        return -1;
    }
    if (major > snapshot_major || minor != snapshot_minor) {
        log_error(LOG_DEFAULT, "SID: Snapshot module version (%d.%d) newer than %d.%d.", major,
                  minor, snapshot_major, snapshot_minor);
        return snapshot_module_close(m);
    }
    // Read into a local array first, so a failed read leaves sid_registers as it was.
    BYTE registers[SID_NUM_REGISTERS];
    if (snapshot_module_read_byte_array(m, registers, sizeof registers) < 0) {
        snapshot_module_close(m);
        return -1;
    }
    std::memcpy(sid_registers, registers, sizeof registers);
    return snapshot_module_close(m);
}

// Close any open engine before calling this: clearing sid_engine_is_tresk would send a Tresk state
// to fastsid_close. The Tresk table is left empty, so a test that needs that engine must plug one
// in.
void sid_reset_for_tests()
{
    std::memset(sid_registers, 0, sizeof sid_registers);
    sid_last_read = 0;
    sid_engine_is_tresk = 0;
    sid_hooks = sid_hooks_t{};
    sid_tresk_engine = sid_tresk_engine_t{};
    sid = sid_state_t{};
}
