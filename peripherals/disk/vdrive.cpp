// Virtual drive: the record, its geometry, attaching images and private drives.

#include "peripherals/disk/vdrive.h"
#include "peripherals/disk/vdrive_internal.h"

#include <cstdlib>
#include <cstring>

#include "core/util.h"
#include "peripherals/disk/diskimage.h"
#include "peripherals/disk/vdrive_bam.h"
#include "peripherals/disk/vdrive_command.h"
#include "peripherals/disk/vdrive_dir.h"
#include "peripherals/disk/vdrive_iec.h"
#include "peripherals/disk/vdrive_rel.h"
#include "peripherals/disk/vdrive_snapshot.h"

// Manages the drive records and gives checked sector access to the images attached to them. A
// record is set up first and then attached; attaching derives the format, track count and geometry
// from the image before it reads the BAM. Sector reads and writes both validate the address
// through the block index before they reach the image. Private drives take the same path on a heap
// record that owns its image, while a plain attach or detach leaves the image's lifetime to the
// caller. The log handle holds LOG_ERR until vdrive_init opens the log.
log_t vdrive_log = LOG_ERR;

namespace {

// Slot i is unit 8 + i. The table only points at records and never frees them.
vdrive_t *unit_table[4];

// Also serves as the test for supported types: null makes attaching fail and detaching return
// without action.
const char *image_type_name(int type)
{
    switch (type) {
    case DISK_IMAGE_TYPE_X64:
        return "X64";
    case DISK_IMAGE_TYPE_D64:
        return "D64";
    case DISK_IMAGE_TYPE_G64:
        return "G64";
    case DISK_IMAGE_TYPE_D71:
        return "D71";
    case DISK_IMAGE_TYPE_D81:
        return "D81";
    case DISK_IMAGE_TYPE_D80:
        return "D80";
    case DISK_IMAGE_TYPE_D82:
        return "D82";
    default:
        return nullptr;
    }
}

int format_of_type(int type)
{
    switch (type) {
    case DISK_IMAGE_TYPE_D71:
        return VDRIVE_IMAGE_FORMAT_1571;
    case DISK_IMAGE_TYPE_D81:
        return VDRIVE_IMAGE_FORMAT_1581;
    case DISK_IMAGE_TYPE_D80:
        return VDRIVE_IMAGE_FORMAT_8050;
    case DISK_IMAGE_TYPE_D82:
        return VDRIVE_IMAGE_FORMAT_8250;
    default:
        // D64, X64 and G64 all land here; attaching has turned away unsupported types before it
        // asks for the format.
        return VDRIVE_IMAGE_FORMAT_1541;
    }
}

// The image type whose block numbering the format uses.
int type_of_format(int format)
{
    // Not an exact inverse of format_of_type: X64 and G64 images come back as D64 and so share its
    // block numbering.
    switch (format) {
    case VDRIVE_IMAGE_FORMAT_1571:
        return DISK_IMAGE_TYPE_D71;
    case VDRIVE_IMAGE_FORMAT_1581:
        return DISK_IMAGE_TYPE_D81;
    case VDRIVE_IMAGE_FORMAT_8050:
        return DISK_IMAGE_TYPE_D80;
    case VDRIVE_IMAGE_FORMAT_8250:
        return DISK_IMAGE_TYPE_D82;
    default:
        return DISK_IMAGE_TYPE_D64;
    }
}

}  // namespace

void vdrive_init()
{
    vdrive_log = log_open("VDrive");
    vdrive_command_init();
    vdrive_dir_init();
    vdrive_iec_init();
    vdrive_rel_init();
    vdrive_snapshot_init();
}

// Resets the data channels by overwriting their pointers, without freeing, so they must be closed
// before a record is set up again. The record must be zeroed before its first setup because the
// command buffer pointer is tested.
int vdrive_setup_device(vdrive_t *vdrive, unsigned int unit)
{
    vdrive->unit = static_cast<int>(unit);
    for (int i = 0; i < 15; i++) {
        vdrive->channels[i].mode = BUFFER_NOT_IN_USE;
        vdrive->channels[i].buffer = nullptr;
        vdrive->channels[i].side_sector = nullptr;
    }
    vdrive_channel_t *cmd = &vdrive->channels[15];
    cmd->mode = BUFFER_COMMAND_CHANNEL;
    cmd->readmode = 0;
    // A repeated setup keeps the command channel's buffer and only clears it.
    if (cmd->buffer == nullptr) {
        cmd->buffer = static_cast<BYTE *>(xmalloc(256));
    }
    std::memset(cmd->buffer, 0, 256);
    cmd->side_sector = nullptr;
    // The private unit 100 fails this test, so private drives never appear in the table.
    if (unit >= 8 && unit <= 11) {
        unit_table[unit - 8] = vdrive;
    }
    vdrive->last_error = 0;
    vdrive_command_set_error(vdrive, CBMDOS_IPE_DOS_VERSION, 0, 0);
    return 0;
}

vdrive_t *vdrive_get_unit(unsigned int unit)
{
    return unit >= 8 && unit <= 11 ? unit_table[unit - 8] : nullptr;
}

void vdrive_set_disk_geometry(vdrive_t *vdrive)
{
    // The BAM's track, the offsets of the disk name and ID in it, and the
    // directory's first sector, on the BAM's track.
    struct geometry_t {
        int track, name, id, dir_sector;
    };
    // The default serves the 1541 and 1571 formats. In each of the geometries the ID starts 18
    // bytes after the name, for instance $90 + 18 = $A2.
    geometry_t g = {18, 0x90, 0xa2, 1};
    switch (vdrive->image_format) {
    case VDRIVE_IMAGE_FORMAT_1581:
        g = {40, 0x04, 0x16, 3};
        break;
    case VDRIVE_IMAGE_FORMAT_8050:
    case VDRIVE_IMAGE_FORMAT_8250:
        g = {39, 0x06, 0x18, 1};
        break;
    default:
        break;
    }
    vdrive->bam_track = g.track;
    vdrive->bam_sector = 0;
    vdrive->bam_name = g.name;
    vdrive->bam_id = g.id;
    vdrive->dir_track = g.track;
    vdrive->dir_sector = g.dir_sector;
}

int vdrive_calc_num_blocks(int format, int tracks)
{
    switch (format) {
    case VDRIVE_IMAGE_FORMAT_1541:
        // Each track counts 17 sectors, and 88 is the surplus of the longer tracks: 17 * 4 + 7 * 2
        // + 6 * 1. So 35 tracks give 683 blocks and 40 give 768. The sum holds only from 30 tracks
        // up, where all longer tracks are included.
        return 17 * (tracks < 42 ? tracks : 42) + 88;
    case VDRIVE_IMAGE_FORMAT_1571:
        // Both sides have the 88 surplus sectors, so 70 tracks give 1190 + 176 = 1366 blocks.
        return 17 * (tracks < 70 ? tracks : 70) + 176;
    case VDRIVE_IMAGE_FORMAT_1581:
        return 3200;
    case VDRIVE_IMAGE_FORMAT_8050:
        return 2083;
    case VDRIVE_IMAGE_FORMAT_8250:
        return 4166;
    default:
        return -1;
    }
}

// Returning 0 for a track out of range makes vdrive_block_index refuse every sector on it.
int vdrive_get_max_sectors(const vdrive_t *vdrive, int track)
{
    if (track < 1 || track > vdrive->num_tracks) {
        return 0;
    }
    switch (vdrive->image_format) {
    case VDRIVE_IMAGE_FORMAT_1581:
        return 40;
    case VDRIVE_IMAGE_FORMAT_8250:
        // The second side repeats the layout of the first 77 tracks, so track 78 is looked up as 1
        // and track 154 as 77.
        return diskimage_sector_per_track(DISK_IMAGE_TYPE_D80,
                                          static_cast<unsigned>(track > 77 ? track - 77 : track));
    default: {
        int n = diskimage_sector_per_track(type_of_format(vdrive->image_format),
                                           static_cast<unsigned>(track));
        return n < 0 ? 0 : n;
    }
    }
}

int vdrive_block_index(const vdrive_t *vdrive, int track, int sector)
{
    // Negative values must be rejected here, before the casts to unsigned below turn them into
    // large numbers.
    if (sector < 0 || sector >= vdrive_get_max_sectors(vdrive, track)) {
        return -1;
    }
    int block = diskimage_check_sector(type_of_format(vdrive->image_format),
                                       static_cast<unsigned>(track),
                                       static_cast<unsigned>(sector));
    // Keeps every returned number below VDRIVE_MAX_BLOCKS, the number of bits in dir_visited.
    return block < VDRIVE_MAX_BLOCKS ? block : -1;
}

int vdrive_read_sector(vdrive_t *vdrive, BYTE *buf, int track, int sector)
{
    if (vdrive->image == nullptr || vdrive_block_index(vdrive, track, sector) < 0) {
        // A missing image is a negative failure, while a bad address gives 66, the DOS code for an
        // illegal track or sector.
        return vdrive->image == nullptr ? -1 : 66;
    }
    int rc = diskimage_read_sector(vdrive->image, buf, static_cast<unsigned>(track),
                                   static_cast<unsigned>(sector));
    // Code 74, drive not ready in Commodore DOS, is folded into the negative failure; other
    // results pass through unchanged.
    return rc == 74 ? -1 : rc;
}

// Reduces each failure to -1, so unlike a read it does not tell a bad address from a missing
// image.
int vdrive_write_sector(vdrive_t *vdrive, const BYTE *buf, int track, int sector)
{
    if (vdrive->image == nullptr || vdrive_block_index(vdrive, track, sector) < 0) {
        return -1;
    }
    return diskimage_write_sector(vdrive->image, buf, static_cast<unsigned>(track),
                                  static_cast<unsigned>(sector)) == 0
               ? 0
               : -1;
}

// Clearing the pointers makes a second call harmless, since freeing null does nothing.
void vdrive_free_channel(vdrive_channel_t *channel)
{
    std::free(channel->buffer);
    channel->buffer = nullptr;
    std::free(channel->side_sector);
    channel->side_sector = nullptr;
    channel->record_length = 0;
    channel->mode = BUFFER_NOT_IN_USE;
}

void vdrive_close_all_channels(vdrive_t *vdrive)
{
    // Stops short of channel 15, whose buffer has to last as long as the record.
    for (unsigned int i = 0; i < 15; i++) {
        if (vdrive->channels[i].mode != BUFFER_NOT_IN_USE) {
            vdrive_iec_close(vdrive, i);
        }
    }
}

int vdrive_attach_image(diskimage_t *image, unsigned int unit, vdrive_t *vdrive)
{
    const char *type = image_type_name(image->type);
    if (type == nullptr) {
        return -1;
    }
    vdrive->unit = static_cast<int>(unit);
    log_message(vdrive_log, "Unit %d: %s disk image attached: %s.", unit, type, image->name);
    vdrive->image_format = format_of_type(image->type);
    // A G64 image is limited to 35 tracks here, whatever track count the image reports.
    vdrive->num_tracks = image->type == DISK_IMAGE_TYPE_G64 ? 35 : image->tracks;
    vdrive_set_disk_geometry(vdrive);
    // The image must be in place before the BAM is read, because vdrive_read_sector fails without
    // one. If the BAM read fails the pointer is cleared again, and the image stays with the caller
    // to close.
    vdrive->image = image;
    if (vdrive_bam_read_bam(vdrive) != 0) {
        log_error(vdrive_log, "Cannot access BAM.");
        vdrive->image = nullptr;
        return -1;
    }
    return 0;
}

void vdrive_detach_image(diskimage_t *image, unsigned int unit, vdrive_t *vdrive)
{
    if (image == nullptr) {
        return;
    }
    const char *type = image_type_name(image->type);
    if (type == nullptr) {
        return;
    }
    log_message(vdrive_log, "Unit %d: %s disk image detached: %s.", unit, type, image->name);
    // Channels are closed while the image is still attached, as sector access fails once the
    // pointer is null. The image itself is neither closed nor freed here.
    vdrive_close_all_channels(vdrive);
    vdrive->image = nullptr;
}

// On success the returned record owns the image and must be released with
// vdrive_close_private_image; on failure nothing is left for the caller to release.
vdrive_t *vdrive_open_private_image(const char *name, int read_only)
{
    diskimage_t *image = static_cast<diskimage_t *>(xcalloc(1, sizeof(diskimage_t)));
    image->name = stralloc(name);
    image->read_only = read_only;
    if (diskimage_open(image) < 0) {
        std::free(image->name);
        std::free(image);
        log_error(LOG_DEFAULT, "Cannot open file `%s'", name);
        return nullptr;
    }
    // Zeroed memory is required, since the setup tests the command buffer for null before
    // allocating it.
    vdrive_t *vdrive = static_cast<vdrive_t *>(xcalloc(1, sizeof(vdrive_t)));
    vdrive_setup_device(vdrive, VDRIVE_PRIVATE_UNIT);
    if (vdrive_attach_image(image, VDRIVE_PRIVATE_UNIT, vdrive) < 0) {
        diskimage_close(image);
        std::free(image);
        // Setup allocated only this buffer; the data channels have none yet.
        std::free(vdrive->channels[15].buffer);
        std::free(vdrive);
        return nullptr;
    }
    return vdrive;
}

int vdrive_close_private_image(vdrive_t *vdrive)
{
    if (vdrive == nullptr) {
        return -1;
    }
    // Saved first because detaching clears the pointer in the record, and the image still has to
    // be closed and freed.
    diskimage_t *image = vdrive->image;
    vdrive_detach_image(image, VDRIVE_PRIVATE_UNIT, vdrive);
    int rc = 0;
    if (image != nullptr) {
        rc = diskimage_close(image);
        std::free(image);
    }
    std::free(vdrive->channels[15].buffer);
    std::free(vdrive);
    return rc;
}

int vdrive_format_image(const char *name, const char *disk_name)
{
    vdrive_t *vdrive = vdrive_open_private_image(name, 0);
    if (vdrive == nullptr) {
        return -1;
    }
    // Builds the DOS command for a new disk: "GAMES,01" becomes "N:GAMES,01", and a null name
    // becomes a single blank. The trailing null ends the argument list.
    char *command = util_concat("N:", disk_name != nullptr ? disk_name : " ", nullptr);
    int rc = vdrive_command_execute(vdrive, reinterpret_cast<const BYTE *>(command),
                                    static_cast<unsigned>(std::strlen(command)));
    std::free(command);
    // The drive is closed whether or not the command worked, and a failed close makes the whole
    // format fail.
    if (vdrive_close_private_image(vdrive) < 0) {
        return -1;
    }
    return rc == 0 ? 0 : -1;
}

int vdrive_create_and_format_image(const char *name, const char *disk_name, int type)
{
    // The image file must exist before formatting, which opens it by name for writing. A failed
    // format does not remove the new file.
    if (diskimage_create(name, type) < 0) {
        return -1;
    }
    return vdrive_format_image(name, disk_name);
}

// Forgets the units without freeing their records, so vdrive_get_unit returns null until they are
// set up again.
void vdrive_reset_for_tests()
{
    for (auto &entry : unit_table) {
        entry = nullptr;
    }
}
