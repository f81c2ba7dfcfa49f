// The tune player.
#include "c64/psid.h"
#include "c64/psid_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "c64/c64mem.h"
#include "c64/machine.h"
#include "c64/maincpu.h"
#include "core/cmdline.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/main.h"
#include "core/resources.h"
#include "core/util.h"
#include "core/zfile.h"
#include "frontend/ui.h"
#include "frontend/vsync.h"

// Loads a PSID tune into a single heap record and lays it out in C64 memory. psid_load_file parses
// and checks the file, psid_init_driver patches the vectors, the Kernal image and the driver code,
// and psid_init_tune writes the parameters and the tune's data. They share the record "psid" and
// the chosen song "psid_tune"; without a record psid_init_tune does nothing. Setting "PSIDTune" on
// an initialised machine also requests a RESET, whereas psid_set_tune just stores the choice.
psid_t *psid = nullptr;
int psid_tune = 0;

namespace {

constexpr int header_v1 = 118;
// Version 2 adds a flags word and a reserved double word: 118 + 2 + 4 = 124 bytes.
constexpr int header_v2 = 124;
constexpr WORD param_area = 0x0306;
constexpr WORD driver_code = 0x0312;
// Exclusive. $0306-$040F is 266 bytes, which with the 6 vector bytes makes up PSID_DRIVER_SIZE,
// 272.
constexpr WORD driver_end = 0x0410;
constexpr WORD pal_flag = 0x02a6;

// "VideoStandard" as registered here when no other component has it.
int video_standard = MACHINE_SYNC_PAL;

// Asks the resource rather than video_standard, which is not bound to it when another component
// registered "VideoStandard".
int current_video_standard()
{
    resource_value_t value;
    if (resources_query_type("VideoStandard") == RES_INTEGER &&
        resources_get_value("VideoStandard", &value) == 0) {
        return value.to_int();
    }
    return MACHINE_SYNC_PAL;
}

WORD big_endian_word(const BYTE *p) { return static_cast<WORD>((p[0] << 8) | p[1]); }

DWORD big_endian_dword(const BYTE *p)
{
    // The cast keeps the top byte out of signed arithmetic: a value of $80 or more shifted by 24
    // would not fit an int.
    return (static_cast<DWORD>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

void copy_text(char *to, const BYTE *from)
{
    std::memcpy(to, from, 32);
    // A text that fills all 32 bytes loses its last character to the terminator.
    to[31] = '\0';
}

// Both the RAM and the Kernal image.
void store_ram_and_kernal(WORD addr, BYTE value)
{
    // The processor may have either RAM or ROM banked in at the top of memory, so the vectors must
    // be right in both.
    mem_ram[addr] = value;
    mem_store_rom(addr, value);
}

void free_tune()
{
    // free accepts null, so this may be called with no tune loaded.
    std::free(psid);
    psid = nullptr;
}

// A load failure after the record exists.
int fail(FILE *f, const char *message)
{
    // Null is for callers that have logged the reason themselves or reject the file silently.
    if (message != nullptr) {
        log_message(LOG_DEFAULT, "%s", message);
    }
    zfile_fclose(f);
    free_tune();
    return -1;
}

bool range_overlaps(uint32_t start, uint32_t size, uint32_t lo, uint32_t hi)
{
    // The data wrap at $FFFF: test both pieces.
    const uint32_t end = start + size;  // exclusive, may pass $10000
    auto overlaps = [&](uint32_t a, uint32_t b) { return a < hi && lo < b; };
    if (end <= 0x10000) {
        return overlaps(start, end);
    }
    // Data of $0200 bytes at $FF00 end at $10100 and are tested as $FF00-$FFFF and $0000-$00FF.
    return overlaps(start, 0x10000) || overlaps(0, end - 0x10000);
}

// Covers the three places the player occupies: the PAL flag, parameters with driver, and the
// vectors. The size is tested first because an empty range starting inside one of them would
// otherwise count as an overlap.
bool data_overlap_the_player(const psid_t &t)
{
    return t.data_size > 0 && (range_overlaps(t.load_addr, t.data_size, pal_flag, pal_flag + 1) ||
                               range_overlaps(t.load_addr, t.data_size, param_area, driver_end) ||
                               range_overlaps(t.load_addr, t.data_size, 0xfffa, 0x10000));
}

int set_psid_tune(resource_value_t value, intptr_t)
{
    int tune = value.to_int();
    // -1 is accepted as another way to ask for the file's start song, which is stored as 0.
    if (tune == -1) {
        tune = 0;
    }
    psid_tune = tune;
    // At registration there is no processor to restart yet.
    if (!machine_is_initialized()) {
        return 0;
    }
    machine_play_psid(tune);
    vsync_suspend_speed_eval();
    // The RESET makes the C64 start again with the newly chosen song.
    interrupt_trigger_reset(&maincpu_int_status, maincpu_clk);
    return 0;
}

int set_video_standard(resource_value_t value, intptr_t)
{
    video_standard = value.to_int();
    machine_change_timing(video_standard);
    return 0;
}

const resource_t resources[] = {
    {"PSIDTune", RES_INTEGER, resource_value_t(0), &psid_tune, set_psid_tune, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

const resource_t video_standard_resources[] = {
    {"VideoStandard", RES_INTEGER, resource_value_t(MACHINE_SYNC_PAL), &video_standard,
     set_video_standard, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

int cmdline_zsid(const char *, intptr_t)
{
    sidplayer_mode = 1;
    return 0;
}

const cmdline_option_t cmdline_options[] = {
    {"-tune", SET_RESOURCE, 1, nullptr, 0, "PSIDTune", resource_value_t(), "<number>",
     "Specify PSID tune <number>"},
    {"-zsid", CALL_FUNCTION, 0, cmdline_zsid, 0, nullptr, resource_value_t(), nullptr,
     "SID player mode"},
    {"-pal", SET_RESOURCE, 0, nullptr, 0, "VideoStandard", resource_value_t(MACHINE_SYNC_PAL),
     nullptr, "Use PAL sync factor"},
    {"-ntsc", SET_RESOURCE, 0, nullptr, 0, "VideoStandard", resource_value_t(MACHINE_SYNC_NTSC),
     nullptr, "Use NTSC sync factor"},
    {"-ntscold", SET_RESOURCE, 0, nullptr, 0, "VideoStandard",
     resource_value_t(MACHINE_SYNC_NTSCOLD), nullptr, "Use old NTSC sync factor"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

}  // namespace

int psid_init_resources()
{
    // A component that brings its own "VideoStandard" must register it before this call, as the
    // local one is added only when the name is still free.
    if (resources_query_type("VideoStandard") < 0 &&
        resources_register(video_standard_resources) < 0) {
        return -1;
    }
    return resources_register(resources);
}

int psid_init_cmdline_options() { return cmdline_register_options(cmdline_options); }

int psid_load_file(const char *file_name)
{
    FILE *f = zfile_fopen(file_name, "rb");
    if (f == nullptr) {
        return -1;
    }
    // The previous tune is released only after the new file has been opened; a name that cannot be
    // opened leaves it in place.
    free_tune();
    psid = static_cast<psid_t *>(xcalloc(1, sizeof(psid_t)));

    BYTE header[header_v2];
    // Six bytes hold the magic and the version, and the version decides how long the rest of the
    // header is.
    if (std::fread(header, 1, 6, f) != 6 || std::memcmp(header, "PSID", 4) != 0) {
        return fail(f, nullptr);
    }
    psid->version = big_endian_word(header + 4);
    if (psid->version != 1 && psid->version != 2) {
        log_error(LOG_DEFAULT, "PSID: Unknown version number: %d.", psid->version);
        return fail(f, nullptr);
    }
    const size_t header_size = psid->version == 1 ? header_v1 : header_v2;
    if (std::fread(header + 6, 1, header_size - 6, f) != header_size - 6) {
        return fail(f, "PSID: Error reading header.");
    }
    psid->data_offset = big_endian_word(header + 6);
    psid->load_addr = big_endian_word(header + 8);
    psid->init_addr = big_endian_word(header + 10);
    psid->play_addr = big_endian_word(header + 12);
    psid->songs = big_endian_word(header + 14);
    psid->start_song = big_endian_word(header + 16);
    psid->speed = big_endian_dword(header + 18);
    copy_text(psid->name, header + 22);
    copy_text(psid->author, header + 54);
    copy_text(psid->copyright, header + 86);
    if (psid->version == 2) {
        psid->flags = big_endian_word(header + 118);
        psid->reserved = big_endian_dword(header + 120);
    }

    // A zero load address means that the data begin with it, low byte first unlike the header.
    // Reading it here leaves the file at the first byte to be loaded.
    if (psid->load_addr == 0) {
        BYTE addr[2];
        if (std::fread(addr, 1, 2, f) != 2) {
            return fail(f, "PSID: Error reading load address.");
        }
        psid->load_addr = static_cast<WORD>(addr[0] | (addr[1] << 8));
    }
    // Must follow the step above, so that the final load address is used.
    if (psid->init_addr == 0) {
        psid->init_addr = psid->load_addr;
    }

    psid->data_size = static_cast<uint32_t>(std::fread(psid->data, 1, PSID_MAX_DATA, f));
    // A short read is the normal case, so ferror is what tells a failure from the end of the file.
    if (std::ferror(f)) {
        return fail(f, "PSID: Error reading data.");
    }
    BYTE more;
    // A full buffer may be an exact fit: only one more readable byte proves that the file is too
    // long.
    if (psid->data_size == PSID_MAX_DATA && std::fread(&more, 1, 1, f) == 1) {
        return fail(f, "PSID: More than 64K data.");
    }
    zfile_fclose(f);
    return 0;
}

void psid_init_driver()
{
    for (WORD i = 0; i < 6; i++) {
        store_ram_and_kernal(static_cast<WORD>(0xfffa + i), psid_driver[i]);
    }
    // The Kernal's interrupt handler returns through the driver.
    static const BYTE jmp_through_0312[] = {0x6c, 0x12, 0x03};
    // 6C is an indirect jump: the first two bytes copied to $0312 are the address it goes to, not
    // instructions.
    for (WORD i = 0; i < sizeof jmp_through_0312; i++) {
        mem_store_rom(static_cast<WORD>(0xea31 + i), jmp_through_0312[i]);
    }
    // And its register restore: PLA, TAY, PLA, TAX, PLA, RTI.
    static const BYTE restore[] = {0x68, 0xa8, 0x68, 0xaa, 0x68, 0x40};
    for (WORD i = 0; i < sizeof restore; i++) {
        mem_store_rom(static_cast<WORD>(0xea81 + i), restore[i]);
    }
    // Skips the 6 vector bytes and the 12 parameter bytes, giving 18; the remaining 254 bytes fill
    // $0312-$040F. The parameters are left to psid_init_tune.
    const int code_offset = 6 + (driver_code - param_area);
    std::memcpy(&mem_ram[driver_code], psid_driver + code_offset,
                static_cast<size_t>(PSID_DRIVER_SIZE - code_offset));
    mem_ram[pal_flag] = current_video_standard() == MACHINE_SYNC_PAL ? 1 : 0;
}

void psid_init_tune()
{
    if (psid == nullptr) {
        return;
    }
    psid->frames_played = 0;
    ui_display_tune_name(psid->name);
    ui_display_tune_author(psid->author);
    ui_display_tune_copyright(psid->copyright);
    ui_display_tune_sync(current_video_standard());

    int song = psid_tune != 0 ? psid_tune : psid->start_song;
    // With 5 songs, a request for song 9 falls back to the start song. Zero passes the test and is
    // handled by the clamp below.
    if (song != 0 && (song < 1 || song > psid->songs)) {
        log_warning(LOG_DEFAULT, "Tune out of range.");
        song = psid->start_song;
    }
    int shift = song - 1;
    // The speed word has 32 bits: song 1 uses bit 0, song 32 and all later ones use bit 31, and
    // song 0 is treated like song 1.
    shift = shift < 0 ? 0 : shift > 31 ? 31 : shift;
    const char *irq = ((psid->speed >> shift) & 1) ? "CIA 1" : "VICII";
    if (psid->play_addr != 0) {
        log_message(LOG_DEFAULT, "Using %s interrupt", irq);
    } else {
        log_message(LOG_DEFAULT, "Using custom (%s ?) interrupt", irq);
    }
    ui_display_tune_number(song);
    ui_display_default_tune(psid->start_song);
    ui_display_number_of_tunes(psid->songs);
    ui_display_play_time(0);

    // The driver's parameters, ten bytes from $0306, with the addresses and the speed word low
    // byte first.
    BYTE *const p = &mem_ram[param_area];
    p[0] = static_cast<BYTE>(psid->init_addr);
    p[1] = static_cast<BYTE>(psid->init_addr >> 8);
    p[2] = static_cast<BYTE>(psid->play_addr);
    p[3] = static_cast<BYTE>(psid->play_addr >> 8);
    p[4] = static_cast<BYTE>(psid->songs);
    p[5] = static_cast<BYTE>(song);
    for (int i = 0; i < 4; i++) {
        p[6 + i] = static_cast<BYTE>(psid->speed >> (8 * i));
    }

    if (data_overlap_the_player(*psid)) {
        log_warning(LOG_DEFAULT, "PSID: Tune data overlap the player.");
    }
    // Written after the parameters, so the tune's bytes win where the two overlap. The mask wraps
    // at the top of memory: the byte at offset $20 of data loaded at $FFF0 goes to $0010.
    for (uint32_t i = 0; i < psid->data_size; i++) {
        mem_ram[(psid->load_addr + i) & 0xffff] = psid->data[i];
    }
}

void psid_set_tune(int tune)
{
    if (tune == -1) {
        free_tune();
        psid_tune = 0;
    } else {
        psid_tune = tune;
    }
}

int psid_get_tunes(int *start_song)
{
    if (psid == nullptr) {
        *start_song = 0;
        return 0;
    }
    *start_song = psid->start_song;
    return psid->songs;
}

DWORD psid_count_frames()
{
    // Counts before returning: the first call after psid_init_tune gives 1.
    return psid != nullptr ? ++psid->frames_played : 0;
}

void psid_reset_for_tests()
{
    free_tune();
    psid_tune = 0;
    video_standard = MACHINE_SYNC_PAL;
}
