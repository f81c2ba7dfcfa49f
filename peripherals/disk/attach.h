// The disk units 8-11: each keeps its virtual drive for the whole run;
// images are attached to every layer that can serve the unit, and a unit
// without an image answers by its "FileSystemDevice" setting.
#pragma once

struct serial_device_t;
struct vdrive_t;

struct attach_unit_t {
    serial_device_t *serial;
    vdrive_t *vdrive;
};

// Units 8-11, in order.
extern attach_unit_t attach_unit_table[4];

int attach_init_resources();
int attach_init_cmdline_options();

// Gives every unit its drive and registers it on the bus.
void attach_init();
// Detaches, writes and closes the images of units 8-11.
void attach_shutdown();

// 0 or -1.
int attach_disk_image(unsigned int unit, const char *name);
// A negative unit: all four.
void attach_detach_disk_image(int unit);

// The attached image's file name, or null.
const char *attach_get_disk_name(unsigned int unit);
vdrive_t *attach_get_vdrive(unsigned int unit);

int attach_set_readonly(int value, unsigned int unit);
int attach_set_file_system_device(int value, unsigned int unit);
