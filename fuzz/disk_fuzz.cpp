// Disk images of every kind: opened, every sector read, the directory listed,
// and on a writable copy a file saved, scratched and the disk validated.
//
// Byte 0 picks the form: 0 the rest is the whole file (G64, X64, any size);
// otherwise an image of a fixed size whose directory track starts with the
// rest of the input (and whose other blocks follow it).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/util.h"
#include "core/zfile.h"
#include "core/zfile_internal.h"
#include "fuzz_common.h"
#include "peripherals/disk/diskimage.h"
#include "peripherals/disk/gcr.h"
#include "peripherals/disk/imagecontents.h"
#include "peripherals/disk/vdrive.h"
#include "peripherals/disk/vdrive_command.h"
#include "peripherals/disk/vdrive_iec.h"
#include "peripherals/disk/vdrive_internal.h"

namespace {

struct form_t {
    size_t length;
    size_t dir_offset;  // of the directory track
};
constexpr form_t forms[] = {
    {174848, 0x16500},  // D64
    {175531, 0x16500},  // D64 with error bytes
    {196608, 0x16500},  // D64, 40 tracks
    {197376, 0x16500},  // D64, 40 tracks, error bytes
    {349696, 0x16500},  // D71
    {819200, 0x61800},  // D81, track 40
    {533248, 0x44e00},  // D80, track 39
    {1066496, 0x44e00}, // D82, track 39
};

std::vector<uint8_t> image_bytes(const uint8_t *data, size_t size)
{
    const unsigned pick = data[0] % (1 + sizeof forms / sizeof forms[0]);
    if (pick == 0) {
        return std::vector<uint8_t>(data + 1, data + size);
    }
    const form_t &f = forms[pick - 1];
    std::vector<uint8_t> image(f.length, 0);
    size_t n = std::min(size - 1, f.length);
    for (size_t i = 0; i < n; i++) {
        image[(f.dir_offset + i) % f.length] = data[1 + i];
    }
    return image;
}

void read_every_sector(const char *path)
{
    diskimage_t image{};
    image.name = stralloc(path);
    image.read_only = 1;
    if (diskimage_open(&image) != 0) {
        std::free(image.name);
        return;
    }
    BYTE buf[256];
    for (int track = 1; track <= image.tracks; track++) {
        const int sectors = diskimage_sector_per_track(image.type, track);
        for (int sector = 0; sector < sectors; sector++) {
            diskimage_read_sector(&image, buf, track, sector);
        }
    }
    if (image.type == DISK_IMAGE_TYPE_G64) {
        static BYTE track_data[GCR_MAX_TRACK_SIZE];
        for (unsigned int track = 1; track <= DISK_IMAGE_MAX_TRACKS_1541; track++) {
            int track_size = 0;
            diskimage_read_track_g64(&image, track, track_data, &track_size);
        }
        // The whole disk in GCR form, and its sectors decoded from there.
        static gcr_image_t *gcr = gcr_create_image();
        image.gcr = gcr;
        if (diskimage_read_gcr_image(&image) == 0) {
            for (int track = 1; track <= image.tracks; track++) {
                const int sectors = diskimage_sector_per_track(image.type, track);
                for (int sector = 0; sector < sectors; sector++) {
                    diskimage_read_sector(&image, buf, track, sector);
                }
            }
        }
        image.gcr = nullptr;
    }
    diskimage_close(&image);
}

void save_scratch_validate(const char *path)
{
    vdrive_t *vdrive = vdrive_open_private_image(path, 0);
    if (!vdrive) {
        return;
    }
    static const char name[] = "FUZZ,P,W";
    if (vdrive_iec_open(vdrive, name, sizeof name - 1, 2) == 0) {
        for (int i = 0; i < 600; i++) {
            vdrive_iec_write(vdrive, BYTE(i), 2);
        }
        vdrive_iec_close(vdrive, 2);
    }
    static const char scratch[] = "S0:F*";
    vdrive_command_execute(vdrive, reinterpret_cast<const BYTE *>(scratch), sizeof scratch - 1);
    static const char validate[] = "V";
    vdrive_command_execute(vdrive, reinterpret_cast<const BYTE *>(validate), 1);
    vdrive_close_private_image(vdrive);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    diskimage_init();
    vdrive_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::vector<uint8_t> bytes = image_bytes(data, size);
    const std::string path = fuzz_write("image", bytes.data(), bytes.size());

    read_every_sector(path.c_str());
    if (image_contents_t *contents = imagecontents_read_disk(path.c_str())) {
        std::free(imagecontents_to_string(contents));
        imagecontents_destroy(contents);
    }
    save_scratch_validate(path.c_str());
    zfile_reset_for_tests();
    return 0;
}
