// The parallel cable: the lines are the AND of the C64's byte and the
// units' bytes.
#include "drive/parcable.h"
#include "drive/parcable_internal.h"

#include "c64/cia2.h"
#include "c64/maincpu.h"
#include "drive/drive.h"
#include "drive/drivecpu.h"
#include "drive/via1d.h"

// Holds one byte for the C64 and one for each unit, and a read gives the AND of all three. C64
// accesses first run the enabled units up to the main clock, so that bytes and handshakes arrive
// in order. Handshakes go to the C64 as a CIA2 flag and to the drives as a VIA signal.
BYTE parallel_cable_cpu_value = 0xff;
BYTE parallel_cable_drive_value[2] = {0xff, 0xff};

namespace {

bool any_enabled() { return drive[0].enable || drive[1].enable; }

void run_enabled()
{
    for (int i = 0; i < 2; i++) {
        if (drive[i].enable) {
            drivecpu_execute(&drive_context[i], maincpu_clk);
        }
    }
}

void drive_write(int i, BYTE value, int handshake)
{
    // With a handshake, the write also raises the flag that the C64 waits on.
    if (handshake) {
        cia2_set_flag();
    }
    parallel_cable_drive_value[i] = value;
}

}  // namespace

bool parcable_unit_on_cable(unsigned int dnr)
{
    const drive_t &d = drive[dnr];
    return d.parallel_cable_enabled &&
           (d.type == DRIVE_TYPE_1541 || d.type == DRIVE_TYPE_1541II);
}

int parcable_enabled()
{
    for (unsigned int i = 0; i < 2; i++) {
        if (drive[i].enable && parcable_unit_on_cable(i)) {
            return 1;
        }
    }
    return 0;
}

void parcable_cpu_write(BYTE value)
{
    // With no unit enabled the byte is dropped and the old value stays.
    if (!any_enabled()) {
        return;
    }
    run_enabled();
    parallel_cable_cpu_value = value;
}

BYTE parcable_cpu_read()
{
    // A cable without an enabled unit on it reads as all lines high.
    if (!parcable_enabled()) {
        return 0xff;
    }
    run_enabled();
    return parcable_peek();
}

void parcable_cpu_pulse()
{
    if (!any_enabled()) {
        return;
    }
    run_enabled();
    for (unsigned int i = 0; i < 2; i++) {
        // All enabled units were run, but only those on the cable get the pulse.
        if (drive[i].enable && parcable_unit_on_cable(i)) {
            via1d_signal(&drive_context[i], VIA_SIG_CB1, 0);
        }
    }
}

void parcable_cpu_undump(BYTE value) { parallel_cable_cpu_value = value; }

void parcable_run_drives()
{
    if (any_enabled()) {
        run_enabled();
    }
}

void parcable_drive0_write(BYTE value, int handshake) { drive_write(0, value, handshake); }
void parcable_drive1_write(BYTE value, int handshake) { drive_write(1, value, handshake); }

BYTE parcable_drive_read(int handshake)
{
    if (handshake) {
        cia2_set_flag();
    }
    return parcable_peek();
}

BYTE parcable_peek()
{
    // A 0 from any party wins: 0xf0, 0xff and 0x3f give 0x30.
    return static_cast<BYTE>(parallel_cable_cpu_value & parallel_cable_drive_value[0] &
                             parallel_cable_drive_value[1]);
}

void parcable_reset_for_tests()
{
    parallel_cable_cpu_value = 0xff;
    parallel_cable_drive_value[0] = parallel_cable_drive_value[1] = 0xff;
}
