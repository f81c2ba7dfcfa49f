// The printer: unit 4 on the serial bus and the user-port printer pass what
// the C64 prints, uninterpreted, to one of three output devices (a file or a
// printer device, opened for appending).
#pragma once

#include "core/types.h"

inline constexpr int PRINTER_NUM_DEVICES = 3;

// The output devices, unit 4 and the user-port printer, in this order.
int printer_init_resources();
int printer_init_cmdline_options();

void printer_init();
void printer_reset();

// Output devices 0-2. A device is open while unit 4 or the user port uses
// it; each open is matched by one close, and the stream closes with the last.
int printer_device_open(int prnr);
void printer_device_close(int prnr);
// Writes the byte, and a line feed after a carriage return; -1 without a stream.
int printer_device_putc(int prnr, BYTE b);
int printer_device_getc(int prnr, BYTE *b);
int printer_device_flush(int prnr);

// Unit 4: registered from serial_init when "Printer4" is set.
int printer_init_serial();
int printer_attach_serial(unsigned int unit);
int printer_detach_serial(unsigned int unit);
int printer_set_enabled(int value);

// The user port: CIA2 port B data and the strobe line.
void printer_userport_write_data(BYTE b);
void printer_userport_write_strobe(int level);
int printer_set_userport_enabled(int value);
