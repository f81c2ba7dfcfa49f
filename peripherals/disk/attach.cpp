// The attach layer: the drives of units 8-11, attaching and detaching disk
// images, and the settings of each unit.

#include "peripherals/disk/attach.h"
#include "peripherals/disk/attach_internal.h"

#include <cstdlib>

#include "core/cmdline.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/util.h"
#include "frontend/ui.h"
#include "peripherals/disk/diskimage.h"
#include "peripherals/disk/fliplist.h"
#include "peripherals/disk/fsdevice.h"
#include "drive/drive.h"
#include "drive/fdc.h"
#include "drive/wd1770.h"
#include "peripherals/disk/vdrive.h"
#include "peripherals/disk/vdrive_iec.h"
#include "peripherals/serial/serial.h"

// Binds one heap-allocated image per unit to the emulation layers that can use it, and keeps the
// bus registration in step with whether an image is present. A request passes the unit check,
// opens the new image, takes the old one off, offers the new one to the layers, then re-registers
// the unit and updates the front end. Four arrays indexed by unit - 8 hold the drives, images and
// two settings, so unit numbers must be checked before they are used as an index. attach_init has
// to run before images can be attached, because it allocates the drives.
attach_unit_t attach_unit_table[4];

namespace {

// The attach slot returns 0 when the layer takes the image. Either slot may be null, and callers
// going through the layers array test for that.
struct layer_t {
    int (*attach)(diskimage_t *image, unsigned int unit);
    void (*detach)(diskimage_t *image, unsigned int unit);
};

// Reads the unit's drive without a null test, so callers must have made sure that it was
// allocated.
int vdrive_layer_attach(diskimage_t *image, unsigned int unit)
{
    vdrive_t *vdrive = attach_unit_table[unit - 8].vdrive;
    if (vdrive_attach_image(image, unit, vdrive) < 0) {
        // A refused image is never left behind in the drive.
        if (vdrive->image == image) {
            vdrive->image = nullptr;
        }
        return -1;
    }
    return 0;
}

void vdrive_layer_detach(diskimage_t *image, unsigned int unit)
{
    // Detaching runs over all layers, including those that refused the image. The comparison keeps
    // this one from detaching an image that its drive does not hold.
    vdrive_t *vdrive = attach_unit_table[unit - 8].vdrive;
    if (vdrive->image == image) {
        vdrive_detach_image(image, unit, vdrive);
    }
    vdrive->image = nullptr;
}

constexpr layer_t vdrive_layer = {vdrive_layer_attach, vdrive_layer_detach};

// Fits the drive's detach call to the void slot of layer_t; no result reaches the caller. The fdc
// and wd1770 wrappers below do the same.
void drive_layer_detach(diskimage_t *image, unsigned int unit) { drive_detach_image(image, unit); }

constexpr layer_t drive_layer = {drive_attach_image, drive_layer_detach};

void fdc_layer_detach(diskimage_t *image, unsigned int unit) { fdc_detach_image(image, unit); }

constexpr layer_t fdc_layer = {fdc_attach_image, fdc_layer_detach};

void wd1770_layer_detach(diskimage_t *image, unsigned int unit) { wd1770_detach_image(image, unit); }

constexpr layer_t wd1770_layer = {wd1770_attach_image, wd1770_layer_detach};

// Units 8 and 9, in the order images are offered.
layer_t layers[4] = {drive_layer, vdrive_layer, fdc_layer, wd1770_layer};

// Owns the attached images; null means none. The layers only borrow the pointer, so it must leave
// them before it is freed.
diskimage_t *unit_images[4];
int readonly_setting[4];
int file_system_device_setting[4];
log_t attach_log = LOG_ERR;

bool valid_unit(unsigned int unit)
{
    // With unsigned input a negative number cast by a caller becomes huge and fails here too. Unit
    // 7 must be refused because 7 - 8 would wrap around as an index.
    return unit >= 8 && unit <= 11;
}

// Registers a unit without image by its setting as host-directory drive,
// otherwise (or with an image) as virtual drive.
void register_unit(unsigned int unit)
{
    // Example: unit 9 with setting 1 and no image becomes a host-directory drive; once an image is
    // attached the same call makes it a virtual drive, and after a detach it goes back.
    if (unit_images[unit - 8] == nullptr && file_system_device_setting[unit - 8]) {
        if (fsdevice_attach(unit, "FS Drive") != 0) {
            log_error(attach_log, "Could not initialize FS drive for device #%i", unit);
        }
    } else {
        fsdevice_close_all_channels(unit);
        if (vdrive_iec_attach(unit) != 0) {
            log_error(attach_log, "Could not initialize vdrive emulation for device #%i", unit);
        }
    }
    // Read again after each registration, so that the table shows the device now serving the unit.
    attach_unit_table[unit - 8].serial = serial_get_device(unit);
}

// The old image off every layer, closed and freed; the drive's files are
// written and closed first.
void detach_image(unsigned int unit)
{
    diskimage_t *image = unit_images[unit - 8];
    if (image == nullptr) {
        return;
    }
    if (unit <= 9) {
        // Reverse of the order in which images are offered: wd1770, fdc, virtual drive, drive. All
        // of them must let go before the image is closed and freed below.
        for (int i = 3; i >= 0; i--) {
            if (layers[i].detach != nullptr) {
                layers[i].detach(image, unit);
            }
        }
    } else {
        // Units 10 and 11 are only ever offered to the virtual drive, so the other layers have
        // nothing to release.
        vdrive_layer.detach(image, unit);
    }
    diskimage_close(image);
    std::free(image);
    unit_images[unit - 8] = nullptr;
}

int attach_disk_image_internal(unsigned int unit, const char *name)
{
    if (name == nullptr || *name == '\0') {
        log_error(attach_log, "No name, cannot attach floppy image.");
        return -1;
    }
    auto *image = static_cast<diskimage_t *>(xcalloc(1, sizeof(diskimage_t)));
    // The image gets its own copy of the name, since it outlives the caller's string.
    image->name = stralloc(name);
    image->read_only = readonly_setting[unit - 8];
    // Opened before the old image is touched: if this fails, the previous disk stays attached and
    // working.
    if (diskimage_open(image) < 0) {
        std::free(image->name);
        std::free(image);
        log_error(attach_log, "Cannot open file `%s'.", name);
        return -1;
    }
    vdrive_t *vdrive = attach_unit_table[unit - 8].vdrive;
    // From here on the old image is gone, even if the new one is then refused by every layer.
    detach_image(unit);
    vdrive_close_all_channels(vdrive);
    vdrive_setup_device(vdrive, unit);

    bool accepted = false;
    if (unit <= 9) {
        // No early exit: several layers can share the same image, and one acceptance is enough for
        // success.
        for (const layer_t &layer : layers) {
            if (layer.attach != nullptr && layer.attach(image, unit) == 0) {
                accepted = true;
            }
        }
    } else {
        accepted = vdrive_layer.attach(image, unit) == 0;
    }
    if (!accepted) {
        diskimage_close(image);
        std::free(image);
        return -1;
    }
    unit_images[unit - 8] = image;
    return 0;
}

void tell_front_end(unsigned int unit)
{
    // The front end counts drives from 0, so unit 10 is reported as drive 2. An empty name stands
    // for no image.
    const char *name = attach_get_disk_name(unit);
    ui_display_drive_current_image(unit - 8, name != nullptr ? name : "");
}

// Resource callback; the unit arrives as the last field of the table entry below.
int set_readonly(resource_value_t value, intptr_t unit)
{
    return attach_set_readonly(value.to_int(), static_cast<unsigned>(unit));
}

int set_file_system_device(resource_value_t value, intptr_t unit)
{
    return attach_set_file_system_device(value.to_int(), static_cast<unsigned>(unit));
}

// Factory values are 0 for read-only and 1 for the file system device. The entry with a null name
// ends the table.
const resource_t attach_resources[] = {
    {"AttachDevice8Readonly", RES_INTEGER, 0, &readonly_setting[0], set_readonly, 8},
    {"AttachDevice9Readonly", RES_INTEGER, 0, &readonly_setting[1], set_readonly, 9},
    {"AttachDevice10Readonly", RES_INTEGER, 0, &readonly_setting[2], set_readonly, 10},
    {"AttachDevice11Readonly", RES_INTEGER, 0, &readonly_setting[3], set_readonly, 11},
    {"FileSystemDevice8", RES_INTEGER, 1, &file_system_device_setting[0], set_file_system_device, 8},
    {"FileSystemDevice9", RES_INTEGER, 1, &file_system_device_setting[1], set_file_system_device, 9},
    {"FileSystemDevice10", RES_INTEGER, 1, &file_system_device_setting[2], set_file_system_device, 10},
    {"FileSystemDevice11", RES_INTEGER, 1, &file_system_device_setting[3], set_file_system_device, 11},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

// Each pair sets the same resource, to 1 for ro and 0 for rw, and takes no argument.
const cmdline_option_t attach_options[] = {
    {"-attach8ro", SET_RESOURCE, 0, nullptr, 0, "AttachDevice8Readonly", 1, nullptr,
     "Attach disk image for drive #8 read only"},
    {"-attach8rw", SET_RESOURCE, 0, nullptr, 0, "AttachDevice8Readonly", 0, nullptr,
     "Attach disk image for drive #8 read write (if possible)"},
    {"-attach9ro", SET_RESOURCE, 0, nullptr, 0, "AttachDevice9Readonly", 1, nullptr,
     "Attach disk image for drive #9 read only"},
    {"-attach9rw", SET_RESOURCE, 0, nullptr, 0, "AttachDevice9Readonly", 0, nullptr,
     "Attach disk image for drive #9 read write (if possible)"},
    {"-attach10ro", SET_RESOURCE, 0, nullptr, 0, "AttachDevice10Readonly", 1, nullptr,
     "Attach disk image for drive #10 read only"},
    {"-attach10rw", SET_RESOURCE, 0, nullptr, 0, "AttachDevice10Readonly", 0, nullptr,
     "Attach disk image for drive #10 read write (if possible)"},
    {"-attach11ro", SET_RESOURCE, 0, nullptr, 0, "AttachDevice11Readonly", 1, nullptr,
     "Attach disk image for drive #11 read only"},
    {"-attach11rw", SET_RESOURCE, 0, nullptr, 0, "AttachDevice11Readonly", 0, nullptr,
     "Attach disk image for drive #11 read write (if possible)"},
    {nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr, nullptr},
};

}  // namespace

int attach_init_resources()
{
    return resources_register(attach_resources);
}

int attach_init_cmdline_options()
{
    return cmdline_register_options(attach_options);
}

void attach_init()
{
    if (attach_log == LOG_ERR) {
        attach_log = log_open("Attach");
    }
    for (unsigned int unit = 8; unit <= 11; unit++) {
        attach_unit_t &entry = attach_unit_table[unit - 8];
        // Allocated only once, so a repeated call keeps the existing drives and pointers to them
        // stay valid.
        if (entry.vdrive == nullptr) {
            entry.vdrive = static_cast<vdrive_t *>(xcalloc(1, sizeof(vdrive_t)));
        }
        vdrive_setup_device(entry.vdrive, unit);
        register_unit(unit);
    }
    serial_set_vdrive_lookup(attach_get_vdrive);
}

void attach_shutdown()
{
    for (unsigned int unit = 8; unit <= 11; unit++) {
        if (attach_unit_table[unit - 8].vdrive != nullptr) {
            // The drives themselves are kept; only images are released.
            detach_image(unit);
        }
    }
}

int attach_disk_image(unsigned int unit, const char *name)
{
    if (!valid_unit(unit) || attach_unit_table[unit - 8].vdrive == nullptr) {
        log_error(attach_log, "Wrong unit for vdrive");
        return -1;
    }
    if (attach_disk_image_internal(unit, name) < 0) {
        // Needed on failure too: after a failed open this shows the old name again, after a
        // refusal by all layers an empty one.
        tell_front_end(unit);
        return -1;
    }
    // Must follow the successful attach, because the choice of device depends on the image now
    // being recorded.
    register_unit(unit);
    fliplist_set_current(unit, name);
    tell_front_end(unit);
    return 0;
}

void attach_detach_disk_image(int unit)
{
    // Tested before the cast to unsigned, which would turn -1 into an invalid unit instead of all
    // four.
    if (unit < 0) {
        for (int u = 8; u <= 11; u++) {
            attach_detach_disk_image(u);
        }
        return;
    }
    const unsigned int u = static_cast<unsigned>(unit);
    if (!valid_unit(u) || attach_unit_table[u - 8].vdrive == nullptr) {
        log_error(attach_log, "Cannot detach unit %i.", unit);
        return;
    }
    detach_image(u);
    vdrive_t *vdrive = attach_unit_table[u - 8].vdrive;
    vdrive_close_all_channels(vdrive);
    vdrive_setup_device(vdrive, u);
    // With the image gone, the setting decides again whether the unit answers as a host-directory
    // drive.
    register_unit(u);
    tell_front_end(u);
}

const char *attach_get_disk_name(unsigned int unit)
{
    if (!valid_unit(unit) || unit_images[unit - 8] == nullptr) {
        return nullptr;
    }
    // This is the image's own string, not a copy; ask again after any attach or detach.
    return unit_images[unit - 8]->name;
}

vdrive_t *attach_get_vdrive(unsigned int unit)
{
    if (!valid_unit(unit)) {
        log_error(attach_log, "Wrong unit for vdrive");
        return nullptr;
    }
    return attach_unit_table[unit - 8].vdrive;
}

int attach_set_readonly(int value, unsigned int unit)
{
    if (!valid_unit(unit)) {
        return -1;
    }
    // Only stored here. The flag is copied into an image when it is attached, so a change takes
    // effect at the next attach.
    readonly_setting[unit - 8] = value;
    return 0;
}

int attach_set_file_system_device(int value, unsigned int unit)
{
    if (!valid_unit(unit)) {
        return -1;
    }
    file_system_device_setting[unit - 8] = value;
    // Factory values come before the drives exist.
    vdrive_t *vdrive = attach_unit_table[unit - 8].vdrive;
    // While an image is attached the value is merely remembered, and register_unit applies it
    // after the detach. Without an image the unit switches device at once, with its channels
    // closed first.
    if (vdrive != nullptr && unit_images[unit - 8] == nullptr) {
        vdrive_close_all_channels(vdrive);
        vdrive_setup_device(vdrive, unit);
        register_unit(unit);
    }
    return 0;
}

// Replaces one slot of the array used by units 8 and 9; units 10 and 11 bypass that array and are
// unaffected. Null functions make the layer be skipped.
void attach_set_layer_for_tests(int layer, int (*attach)(diskimage_t *image, unsigned int unit),
                                void (*detach)(diskimage_t *image, unsigned int unit))
{
    layers[layer] = {attach, detach};
}

void attach_reset_for_tests()
{
    for (unsigned int unit = 8; unit <= 11; unit++) {
        attach_unit_t &entry = attach_unit_table[unit - 8];
        if (entry.vdrive != nullptr) {
            detach_image(unit);
            vdrive_close_all_channels(entry.vdrive);
            // This buffer is reached through the drive, so it has to be freed before the drive
            // itself.
            std::free(entry.vdrive->channels[15].buffer);
            std::free(entry.vdrive);
        }
        // The cleared entry makes the next attach_init allocate a new drive.
        entry = attach_unit_t{};
        unit_images[unit - 8] = nullptr;
        readonly_setting[unit - 8] = 0;
        // Same values as the factory settings in the resource table, so tests start as a fresh run
        // does.
        file_system_device_setting[unit - 8] = 1;
    }
    layers[ATTACH_LAYER_DRIVE] = drive_layer;
    layers[ATTACH_LAYER_VDRIVE] = vdrive_layer;
    layers[ATTACH_LAYER_FDC] = fdc_layer;
    layers[ATTACH_LAYER_WD1770] = wd1770_layer;
}
