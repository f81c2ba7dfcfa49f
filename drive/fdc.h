// The floppy controller of the IEEE-488 drives (2040, 3040, 4040, 1001, 8050,
// 8250): a state machine on the drive clock that does the controller's
// start-up handshake in the RAM shared with the DOS, then every 30000 cycles
// runs the jobs the DOS posted there directly on the disk image.
#pragma once

#include "core/types.h"

struct diskimage_t;
struct snapshot_t;

// Offsets into the shared RAM (the DOS sees offset k below $400 at $1000 + k).
inline constexpr int FDC_JOB_BASE = 3;        // job code of buffer i at 3 + i
inline constexpr int FDC_HEADER_BASE = 33;    // header of buffer i at 33 + 8 i
inline constexpr int FDC_BUFFERS = 15;
inline constexpr int FDC_DISK_CHANGE_0 = 166;
inline constexpr int FDC_DISK_CHANGE_1 = 167;
inline constexpr int FDC_SIDES = 172;

// Result codes written back into the job bytes.
inline constexpr BYTE FDC_OK = 1;
inline constexpr BYTE FDC_NO_DISK = 3;
inline constexpr BYTE FDC_FORMAT_FAILED = 5;
inline constexpr BYTE FDC_VERIFY_ERROR = 7;
inline constexpr BYTE FDC_WRITE_PROTECTED = 8;
inline constexpr BYTE FDC_ID_MISMATCH = 11;
inline constexpr BYTE FDC_NOT_SERVED = 15;

// buffer: the unit's drive RAM from $100; rom: its ROM copy from $C000.
void fdc_init(unsigned int index, BYTE *buffer, BYTE *rom);
// The drive processor was reset with the type.
void fdc_image_change(unsigned int index, int type);
// Unit 8 or 9; 0, or -1 for another unit or an image the type cannot take.
int fdc_attach_image(diskimage_t *image, unsigned int unit);
int fdc_detach_image(diskimage_t *image, unsigned int unit);
// One job of buffer number buf on mechanism mech; the result code.
BYTE fdc_execute_jobs(unsigned int index, int buf, int mech, int code, BYTE *header);
int fdc_snapshot_write_module(snapshot_t *s, unsigned int index);
int fdc_snapshot_read_module(snapshot_t *s, unsigned int index);
