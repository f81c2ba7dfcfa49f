// Virtual drive: snapshot modules.

#include "peripherals/disk/vdrive_snapshot.h"

#include <cstdio>

#include "core/log.h"
#include "core/snapshot.h"
#include "peripherals/disk/vdrive.h"

namespace {

// Writes one module without contents for each unit from the start unit to 11 that has an image,
// and opens and closes such modules again on reading. No drive state changes in either direction.
// Module names carry the unit number, so both sides must build them alike.
log_t vdrive_snapshot_log = LOG_ERR;

constexpr BYTE major_version = 1;
constexpr BYTE minor_version = 0;

}  // namespace

void vdrive_snapshot_init()
{
    vdrive_snapshot_log = log_open("VDriveSnapshot");
}

int vdrive_snapshot_write_module(snapshot_t *snapshot, int start)
{
    for (int unit = start; unit <= 11; unit++) {
        vdrive_t *vdrive = vdrive_get_unit(static_cast<unsigned>(unit));
        if (vdrive == nullptr || vdrive->image == nullptr) {
            continue;
        }
        char name[24];
        std::snprintf(name, sizeof name, "VDRIVEIMAGE%i", unit);
        snapshot_module_t *module =
            snapshot_module_create(snapshot, name, major_version, minor_version);
        if (module == nullptr) {
            return -1;
        }
        if (snapshot_module_close(module) < 0) {
            return -1;
        }
    }
    return 0;
}

int vdrive_snapshot_read_module(snapshot_t *snapshot, int start)
{
    for (int unit = start; unit <= 11; unit++) {
        char name[24];
        std::snprintf(name, sizeof name, "VDRIVEIMAGE%i", unit);
        BYTE major, minor;
        snapshot_module_t *module = snapshot_module_open(snapshot, name, &major, &minor);
        // A missing module ends the reading and counts as success.
        if (module == nullptr) {
            return 0;
        }
        // The minor number matters only when the major ones agree: 1.1 is newer than 1.0, 0.9 is
        // not. A newer module is logged and still accepted.
        if (major > major_version || (major == major_version && minor > minor_version)) {
            log_message(vdrive_snapshot_log, "Snapshot module version (%d.%d) newer than %d.%d.",
                        major, minor, major_version, minor_version);
        }
        snapshot_module_close(module);
    }
    return 0;
}
