// The printer: output devices, unit 4 and the user-port printer.
#include "peripherals/printer/printer.h"
#include "peripherals/printer/printer_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "c64/cia2.h"
#include "core/cmdline.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/util.h"
#include "frontend/dos/dosprn.h"
#include "peripherals/serial/serial.h"

namespace {

// Carries bytes from serial unit 4 and from the user port to three output streams. Both sides
// open, write and close through the printer_device functions, which count users so that the two
// can share one stream. Unit 4 works through callbacks registered on the serial bus; the user port
// keeps the last data byte and prints it on the strobe. Each side remembers the device number it
// opened, so a changed device setting takes effect at its next open and the close still reaches
// the right stream.
constexpr unsigned int printer_unit = 4;

// fd is set exactly while users is above 0. The name is a heap string owned by the entry; null
// means the device cannot be opened.
struct output_device_t {
    char *name;  // the setting "PrinterDeviceN"
    FILE *fd;
    int users;
};

output_device_t devices[PRINTER_NUM_DEVICES];

// Unit 4.
int printer4_enabled = 0;
int printer4_device = 0;
bool serial_open = false;
int serial_open_device = -1;

// The user port.
int userport_enabled = 0;
int userport_device = 0;
bool userport_open = false;
int userport_open_device = -1;
BYTE userport_data = 0xff;
// The line starts high, so the first low level already counts as an edge.
int userport_strobe = 1;

bool valid(int prnr) { return prnr >= 0 && prnr < PRINTER_NUM_DEVICES; }

// param is the index into devices. A stream that is already open keeps writing to its old target
// until its last user closes it.
int set_device_name(resource_value_t v, intptr_t param)
{
    const char *name = v.to_string();
    char *&slot = devices[param].name;
    // The null checks come first because strcmp needs two strings.
    if (slot == nullptr || name == nullptr || std::strcmp(slot, name) != 0) {
        util_string_set(&slot, name);
    }
    return 0;
}

// printer_set_enabled stores the setting itself, and only after the bus has accepted the unit.
int set_printer4(resource_value_t v, intptr_t) { return printer_set_enabled(v.to_int()); }

// Any number is stored here; one outside 0 to 2 is refused when the device is next opened.
int set_printer4_device(resource_value_t v, intptr_t)
{
    printer4_device = v.to_int();
    return 0;
}

int set_userport(resource_value_t v, intptr_t) { return printer_set_userport_enabled(v.to_int()); }

int set_userport_device(resource_value_t v, intptr_t)
{
    userport_device = v.to_int();
    return 0;
}

// The last column is the index handed to set_device_name, one less than the number in the name:
// PrinterDevice1 is devices[0].
const resource_t resources[] = {
    {"PrinterDevice1", RES_STRING, resource_value_t("zekoprnt.out"), &devices[0].name, set_device_name, 0},
    {"PrinterDevice2", RES_STRING, resource_value_t("LPT1:"), &devices[1].name, set_device_name, 1},
    {"PrinterDevice3", RES_STRING, resource_value_t("LPT2:"), &devices[2].name, set_device_name, 2},
    {"Printer4", RES_INTEGER, resource_value_t(0), &printer4_enabled, set_printer4, 0},
    {"Printer4Device", RES_INTEGER, resource_value_t(0), &printer4_device, set_printer4_device, 0},
    {"PrUser", RES_INTEGER, resource_value_t(0), &userport_enabled, set_userport, 0},
    {"PrUserDev", RES_INTEGER, resource_value_t(0), &userport_device, set_userport_device, 0},
    {nullptr, 0, resource_value_t(), nullptr, nullptr, 0},
};

const cmdline_option_t cmdline_options[] = {
    {"-prdev1", SET_RESOURCE, 1, nullptr, 0, "PrinterDevice1", resource_value_t(), "<name>",
     "Specify name of printer device or dump file"},
    {"-prdev2", SET_RESOURCE, 1, nullptr, 0, "PrinterDevice2", resource_value_t(), "<name>",
     "Specify name of printer device or dump file"},
    {"-prdev3", SET_RESOURCE, 1, nullptr, 0, "PrinterDevice3", resource_value_t(), "<name>",
     "Specify name of printer device or dump file"},
    {"-printer4", SET_RESOURCE, 0, nullptr, 0, "Printer4", resource_value_t(1), nullptr,
     "Enable the IEC device #4 printer emulation"},
    {"+printer4", SET_RESOURCE, 0, nullptr, 0, "Printer4", resource_value_t(0), nullptr,
     "Disable the IEC device #4 printer emulation"},
    {"-pr4dev", SET_RESOURCE, 1, nullptr, 0, "Printer4Device", resource_value_t(), "<0-2>",
     "Specify ZEKO printer device for IEC printer #4"},
    {"-pruser", SET_RESOURCE, 0, nullptr, 0, "PrUser", resource_value_t(1), nullptr,
     "Enable the userport printer emulation"},
    {"+pruser", SET_RESOURCE, 0, nullptr, 0, "PrUser", resource_value_t(0), nullptr,
     "Disable the userport printer emulation"},
    {"-pruserdev", SET_RESOURCE, 1, nullptr, 0, "PrUserDev", resource_value_t(), "<0-2>",
     "Specify ZEKO printer device for userport"},
    {nullptr, 0, 0, nullptr, 0, nullptr, resource_value_t(), nullptr, nullptr},
};

// Unit 4's operations.
int serial_printer_open_device()
{
    if (printer_device_open(printer4_device) < 0) {
        log_error(LOG_DEFAULT, "Couldn't open device %d.", printer4_device);
        return -1;
    }
    // Recorded only after a successful open, so a failed one leaves nothing to close.
    serial_open = true;
    serial_open_device = printer4_device;
    return 0;
}

int serial_printer_open(vdrive_t *, const char *, int, unsigned int)
{
    // A second open must not raise the user count, because a single close follows and would leave
    // the stream open.
    if (serial_open) {
        log_error(LOG_DEFAULT, "Open printer while still open - ignoring.");
        return 0;
    }
    return serial_printer_open_device();
}

// A program may print without opening the unit first; the first byte then opens the device.
int serial_printer_write(vdrive_t *, BYTE data, unsigned int)
{
    if (!serial_open) {
        log_warning(LOG_DEFAULT, "Auto-opening printer!");
        if (serial_printer_open_device() < 0) {
            return -1;
        }
    }
    return printer_device_putc(serial_open_device, data);
}

int serial_printer_close(vdrive_t *, unsigned int)
{
    if (!serial_open) {
        log_error(LOG_DEFAULT, "Close printer while being closed - ignoring.");
        return 0;
    }
    printer_device_close(serial_open_device);
    serial_open = false;
    serial_open_device = -1;
    return 0;
}

void serial_printer_flush(vdrive_t *, unsigned int)
{
    if (!serial_open) {
        log_error(LOG_DEFAULT, "Flush printer while being closed - ignoring.");
        return;
    }
    printer_device_flush(serial_open_device);
}

// The unit only takes output, so a read is answered as if no device were there.
int serial_printer_read(vdrive_t *, BYTE *, unsigned int) { return SERIAL_DEVICE_NOT_PRESENT; }

}  // namespace

int printer_init_resources() { return resources_register(resources); }

int printer_init_cmdline_options() { return cmdline_register_options(cmdline_options); }

// The CIA2 code reaches the user-port printer through these two hooks.
void printer_init()
{
    cia2_hooks.printer_userport_write_strobe = printer_userport_write_strobe;
    cia2_hooks.printer_userport_write_data = printer_userport_write_data;
}

void printer_reset() {}

// The first user opens the stream and later ones only raise the count. With unit 4 and the user
// port both on device 0, users goes to 2, and the stream survives the first close.
int printer_device_open(int prnr)
{
    if (!valid(prnr) || devices[prnr].name == nullptr) {
        return -1;
    }
    output_device_t &d = devices[prnr];
    if (d.fd == nullptr) {
        // Append mode keeps earlier output, and binary mode stops the C library from translating
        // line ends.
        d.fd = dosprn_fopen(d.name, "ab+");
        if (d.fd == nullptr) {
            return -1;
        }
    }
    d.users++;
    return 0;
}

void printer_device_close(int prnr)
{
    // A close without a matching open is ignored, which keeps the count from going below 0.
    if (!valid(prnr) || devices[prnr].users == 0) {
        return;
    }
    output_device_t &d = devices[prnr];
    if (--d.users == 0 && d.fd != nullptr) {
        std::fclose(d.fd);
        d.fd = nullptr;
    }
}

int printer_device_putc(int prnr, BYTE b)
{
    if (!valid(prnr) || devices[prnr].fd == nullptr) {
        return -1;
    }
    FILE *fd = devices[prnr].fd;
    if (std::fputc(b, fd) == EOF) {
        return -1;
    }
    // The bytes 65, 13 go out as 65, 13, 10. A failure here can leave the carriage return written
    // without its line feed.
    if (b == 13 && std::fputc(10, fd) == EOF) {
        return -1;
    }
    return 0;
}

int printer_device_getc(int prnr, BYTE *b)
{
    if (!valid(prnr) || devices[prnr].fd == nullptr) {
        return -1;
    }
    const int c = std::fgetc(devices[prnr].fd);
    if (c == EOF) {
        return -1;
    }
    *b = static_cast<BYTE>(c);
    return 0;
}

int printer_device_flush(int prnr)
{
    if (!valid(prnr) || devices[prnr].fd == nullptr) {
        return -1;
    }
    return std::fflush(devices[prnr].fd) == 0 ? 0 : -1;
}

int printer_init_serial()
{
    // Attaches directly, since printer_set_enabled does nothing when the setting is already on.
    if (printer4_enabled) {
        return printer_attach_serial(printer_unit);
    }
    return 0;
}

int printer_attach_serial(unsigned int unit)
{
    return serial_attach_device(unit, "Printer device", serial_printer_read, serial_printer_write,
                                serial_printer_open, serial_printer_close, serial_printer_flush);
}

int printer_detach_serial(unsigned int unit)
{
    // The device is given up before the unit goes; otherwise its user count would never drop and
    // the stream would stay open.
    if (serial_open) {
        printer_device_flush(serial_open_device);
        printer_device_close(serial_open_device);
        serial_open = false;
        serial_open_device = -1;
    }
    return serial_detach_device(unit);
}

int printer_set_enabled(int value)
{
    const int on = value ? 1 : 0;
    // Only a change attaches or detaches. If the bus refuses the unit, the old setting stays.
    if (on != printer4_enabled) {
        if (on) {
            if (printer_attach_serial(printer_unit) < 0) {
                return -1;
            }
        } else {
            printer_detach_serial(printer_unit);
        }
    }
    printer4_enabled = on;
    return 0;
}

void printer_userport_write_data(BYTE b) { userport_data = b; }

void printer_userport_write_strobe(int level)
{
    // Prints once on the change from high to low; a repeated low level prints nothing.
    if (userport_open && userport_strobe && !level) {
        printer_device_putc(userport_open_device, userport_data);
        // The FLAG pulse follows the byte, as the acknowledgement to the C64.
        cia2_set_flag_from_userport(1);
        cia2_set_flag_from_userport(0);
    }
    // Tracked even while the port is closed, so enabling it with the line already low waits for a
    // real edge.
    userport_strobe = level;
}

int printer_set_userport_enabled(int value)
{
    const int on = value ? 1 : 0;
    // Tests the open state, not the setting, so repeating a value neither opens nor closes twice.
    // A failed open leaves the setting unchanged.
    if (on && !userport_open) {
        if (printer_device_open(userport_device) < 0) {
            log_error(LOG_DEFAULT, "Couldn't open device %d.", userport_device);
            return -1;
        }
        userport_open = true;
        userport_open_device = userport_device;
    } else if (!on && userport_open) {
        printer_device_close(userport_open_device);
        userport_open = false;
        userport_open_device = -1;
    }
    userport_enabled = on;
    return 0;
}

int printer_device_users(int prnr) { return valid(prnr) ? devices[prnr].users : 0; }

void printer_reset_for_tests()
{
    for (output_device_t &d : devices) {
        // Closes the stream whatever its user count; clearing the entry afterwards drops the count
        // and the freed name together.
        if (d.fd != nullptr) {
            std::fclose(d.fd);
        }
        std::free(d.name);
        d = output_device_t{};
    }
    printer4_enabled = 0;
    printer4_device = 0;
    serial_open = false;
    serial_open_device = -1;
    userport_enabled = 0;
    userport_device = 0;
    userport_open = false;
    userport_open_device = -1;
    userport_data = 0xff;
    userport_strobe = 1;
}
