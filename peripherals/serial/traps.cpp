// Kernal traps.
#include "peripherals/serial/traps.h"
#include "peripherals/serial/traps_internal.h"

#include <cstdlib>

#include "c64/c64mem.h"
#include "c64/maincpu.h"
#include "core/cmdline.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/util.h"
#include "peripherals/serial/parallel.h"

// Each trap is a BRK opcode (0x00) written over the first byte of a ROM routine, with a list node
// that remembers whether the byte really went in. When the processor meets such a BRK,
// traps_handler finds the node by program counter, runs its function and moves execution to the
// resume address. Switching traps_virtual_devices patches or restores the ROM for the whole list,
// while the nodes stay. traps_init empties the list, so traps are added after it.
int traps_virtual_devices = 1;

namespace {

struct trap_node_t {
    // Borrowed: only the node is freed, so the trap_t must outlive its listing.
    const trap_t *trap;
    bool installed;  // its BRK stands in the ROM
    trap_node_t *next;
};

trap_node_t *trap_list = nullptr;
log_t traps_log = LOG_ERR;

void free_list()
{
    while (trap_list != nullptr) {
        trap_node_t *next = trap_list->next;
        std::free(trap_list);
        trap_list = next;
    }
}

int set_virtual_devices(resource_value_t value, intptr_t)
{
    return traps_set_virtual_devices(value.to_int());
}

const resource_t resources[] = {
    {"VirtualDevices", RES_INTEGER, resource_value_t(1), &traps_virtual_devices,
     set_virtual_devices, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

const cmdline_option_t cmdline_options[] = {
    {"-virtualdev", SET_RESOURCE, 0, nullptr, 0, "VirtualDevices", resource_value_t(0), nullptr,
     "Enable general mechanisms for fast disk/tape emulation"},
    {"+virtualdev", SET_RESOURCE, 0, nullptr, 0, "VirtualDevices", resource_value_t(1), nullptr,
     "Disable general mechanisms for fast disk/tape emulation"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

}  // namespace

void traps_init()
{
    // Only nodes are freed here; the ROM is not touched.
    free_list();
    if (traps_log == LOG_ERR) {
        traps_log = log_open("Traps");
    }
}

int traps_init_resources() { return resources_register(resources); }

int traps_init_cmdline_options() { return cmdline_register_options(cmdline_options); }

int traps_add(const trap_t *trap)
{
    auto *node = static_cast<trap_node_t *>(xmalloc(sizeof(trap_node_t)));
    node->trap = trap;
    // With virtual devices off the ROM stays as it is and the node is listed as not installed;
    // traps_set_virtual_devices tries again when they are switched on.
    node->installed = traps_virtual_devices && traps_install_trap(trap) == 0;
    node->next = trap_list;
    trap_list = node;
    return 0;
}

int traps_remove(const trap_t *trap)
{
    // Walking by the address of the link lets the head be unlinked like any other node. The match
    // is by address, not by trap pointer.
    for (trap_node_t **link = &trap_list; *link != nullptr; link = &(*link)->next) {
        trap_node_t *node = *link;
        if (node->trap->address == trap->address) {
            *link = node->next;
            if (traps_virtual_devices && node->installed) {
                traps_uninstall_trap(node->trap);
            }
            std::free(node);
            return 0;
        }
    }
    log_error(traps_log, "Trap `%s' not found.", trap->name);
    return -1;
}

int traps_handler()
{
    const WORD pc = static_cast<WORD>(maincpu_regs.pc & 0xffff);
    for (const trap_node_t *node = trap_list; node != nullptr; node = node->next) {
        if (node->trap->address == pc) {
            // Read before func() runs, and the node is not used afterwards. Writing pc last also
            // overrides any pc that func() sets.
            const WORD resume = node->trap->resume_address;
            node->trap->func();
            maincpu_regs.pc = resume;
            return 0;
        }
    }
    return -1;
}

int traps_set_virtual_devices(int value)
{
    // A trap whose check bytes did not match is not taken out again: the
    // ROM's own routine stands there.
    if (traps_virtual_devices && !value) {
        for (trap_node_t *node = trap_list; node != nullptr; node = node->next) {
            if (node->installed) {
                traps_uninstall_trap(node->trap);
                node->installed = false;
            }
        }
    } else if (!traps_virtual_devices && value) {
        for (trap_node_t *node = trap_list; node != nullptr; node = node->next) {
            node->installed = traps_install_trap(node->trap) == 0;
        }
    }
    // Changed only after the loops, since the tests above compare the new value with the old one.
    // An unchanged value skips the ROM work but still reaches parallel_set_enabled.
    traps_virtual_devices = value;
    parallel_set_enabled(value);
    return 0;
}

int traps_install_trap(const trap_t *trap)
{
    // All three bytes are compared before anything is written, so a mismatch leaves the ROM
    // untouched.
    for (int i = 0; i < 3; i++) {
        if (mem_read_rom(static_cast<WORD>(trap->address + i)) != trap->check[i]) {
            log_error(traps_log, "Incorrect checkbyte for trap `%s'.  Not installed.", trap->name);
            return -1;
        }
    }
    mem_store_rom(trap->address, 0x00);
    return 0;
}

int traps_uninstall_trap(const trap_t *trap)
{
    // Without a BRK at the address nothing is restored, so check[0] never overwrites some other
    // byte.
    if (mem_read_rom(trap->address) != 0x00) {
        log_error(traps_log, "No trap `%s' installed?", trap->name);
        return -1;
    }
    mem_store_rom(trap->address, trap->check[0]);
    return 0;
}

void traps_reset_for_tests()
{
    free_list();
    if (traps_log != LOG_ERR) {
        log_close(traps_log);
    }
    traps_log = LOG_ERR;
    traps_virtual_devices = 1;
}
