// Image contents: the directory of a disk image, read through a private
// read-only virtual drive.

#include "peripherals/disk/imagecontents.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/util.h"
#include "peripherals/disk/vdrive.h"
#include "peripherals/disk/vdrive_bam.h"
#include "peripherals/tape/t64.h"

namespace {

// Directory sectors seen in one reading, as track/sector pairs.
struct visited_list_t {
    // Holds two ints for each sector, so pair i sits at pairs[2 * i] and pairs[2 * i + 1]; count
    // and room are in pairs, not ints.
    int *pairs = nullptr;
    size_t count = 0;
    size_t room = 0;
};

// False when the sector is in the list already; otherwise it is added.
bool visit(visited_list_t *list, int track, int sector)
{
    for (size_t i = 0; i < list->count; i++) {
        if (list->pairs[2 * i] == track && list->pairs[2 * i + 1] == sector) {
            return false;
        }
    }
    if (list->count == list->room) {
        // The first call finds count and room both 0 and makes room for 512 pairs (1024 ints); a
        // full list then doubles to 1024 pairs.
        list->room = list->room == 0 ? 512 : list->room * 2;
        list->pairs = static_cast<int *>(xrealloc(list->pairs, list->room * 2 * sizeof(int)));
    }
    list->pairs[2 * list->count] = track;
    list->pairs[2 * list->count + 1] = sector;
    list->count++;
    return true;
}

// Writes five characters and a zero, so out needs at least 6 bytes. Type $82 gives " PRG ", $02
// gives "*PRG " and $C2 gives " PRG<".
void file_type_text(BYTE type, char *out)
{
    static const char *const names[8] = {"DEL", "SEQ", "PRG", "USR", "REL", "???", "???", "???"};
    out[0] = (type & FT_CLOSED) ? ' ' : '*';
    // The mask keeps the index within the eight names, so types 5 to 7 show as question marks.
    // Only the three letters are copied; the zero follows at out[5].
    std::memcpy(out + 1, names[type & 7], 3);
    out[4] = (type & FT_LOCKED) ? '<' : ' ';
    out[5] = '\0';
}

// Appends the files of the directory chain; false for a read error or a loop.
bool read_directory(vdrive_t *vdrive, image_contents_t *contents)
{
    visited_list_t visited;
    image_contents_file_t *last = nullptr;
    int track = vdrive->dir_track;
    int sector = vdrive->dir_sector;
    bool ok = true;
    BYTE buffer[256];
    // A link to track 0 ends the chain, whatever the sector byte beside it holds.
    while (track != 0) {
        // The visit test comes before the read and stops a chain that links back to itself, which
        // would otherwise append files without end. Positive read codes count as failures too.
        // Files appended so far stay in contents for the caller to destroy.
        if (!visit(&visited, track, sector) || vdrive_read_sector(vdrive, buffer, track, sector) != 0) {
            ok = false;
            break;
        }
        for (int slot = 0; slot < 8; slot++) {
            const BYTE *entry = buffer + 32 * slot;
            // Only a type byte of exactly 0 marks an empty slot; a closed DEL entry has $80 and is
            // listed.
            if (entry[SLOT_TYPE_OFFSET] == 0) {
                continue;
            }
            // The zeroed record supplies the terminator at name[16] and the null next pointer that
            // ends the list.
            auto *file = static_cast<image_contents_file_t *>(xcalloc(1, sizeof(image_contents_file_t)));
            std::memcpy(file->name, entry + SLOT_NAME_OFFSET, 16);
            file_type_text(entry[SLOT_TYPE_OFFSET], file->type);
            // The block count is stored low byte first: $2C, $01 gives 44 + 256 = 300.
            file->size = entry[SLOT_NR_BLOCKS] | (entry[SLOT_NR_BLOCKS + 1] << 8);
            file->prev = last;
            if (last == nullptr) {
                contents->file_list = file;
            } else {
                last->next = file;
            }
            last = file;
        }
        // The link is in the first two bytes of the sector, which belong to slot 0 but are not
        // used by its entry.
        track = buffer[0];
        sector = buffer[1];
    }
    std::free(visited.pairs);
    return ok;
}

}  // namespace

image_contents_t *imagecontents_new()
{
    auto *contents = static_cast<image_contents_t *>(xcalloc(1, sizeof(image_contents_t)));
    // Marks the free count as unknown; the tape reader leaves it so, and the listing then omits
    // its last line.
    contents->blocks_free = -1;
    return contents;
}

void imagecontents_destroy(image_contents_t *contents)
{
    if (contents == nullptr) {
        return;
    }
    image_contents_file_t *file = contents->file_list;
    while (file != nullptr) {
        // The link must be fetched before the record that holds it is freed.
        image_contents_file_t *next = file->next;
        std::free(file);
        file = next;
    }
    std::free(contents);
}

image_contents_t *imagecontents_read_disk(const char *file_name)
{
    vdrive_t *vdrive = vdrive_open_private_image(file_name, 1);
    if (vdrive == nullptr) {
        return nullptr;
    }
    image_contents_t *contents = imagecontents_new();
    // Attaching has already filled the BAM buffer and set both offsets for the format. The zeroed
    // record ends the name and ID strings.
    std::memcpy(contents->name, vdrive->bam + vdrive->bam_name, 16);
    std::memcpy(contents->id, vdrive->bam + vdrive->bam_id, 5);
    contents->blocks_free = vdrive_bam_free_block_count(vdrive);
    // A partial directory is dropped, so a caller gets the whole listing or null.
    if (!read_directory(vdrive, contents)) {
        imagecontents_destroy(contents);
        contents = nullptr;
    }
    // Reached on success and failure alike; contents holds its own copies and outlives the drive.
    vdrive_close_private_image(vdrive);
    return contents;
}

image_contents_t *imagecontents_read_tape(const char *file_name)
{
    t64_t *t64 = t64_open(file_name);
    if (t64 == nullptr) {
        return nullptr;
    }
    image_contents_t *contents = imagecontents_new();
    std::memcpy(contents->name, t64->header.tape_name, 16);
    image_contents_file_t *last = nullptr;
    for (int i = 0; i < t64->header.num_entries; i++) {
        const t64_file_record_t *rec = &t64->file_records[i];
        // Skipped records take no place in the list, so file numbers count listed files, not T64
        // record positions.
        if (rec->entry_type != 1) {
            continue;
        }
        auto *file = static_cast<image_contents_file_t *>(xcalloc(1, sizeof(image_contents_file_t)));
        std::memcpy(file->name, rec->cbm_name, 16);
        std::strcpy(file->type, " PRG ");
        file->size = t64_get_file_size(rec) / 254;
        file->prev = last;
        if (last == nullptr) {
            contents->file_list = file;
        } else {
            last->next = file;
        }
        last = file;
    }
    t64_close(t64);
    return contents;
}

namespace {

// Takes over contents and frees it on each path, so the name has to be copied before the destroy
// call. The caller owns the returned string.
char *filename_by_number(image_contents_t *contents, unsigned int n)
{
    if (contents == nullptr) {
        return nullptr;
    }
    const image_contents_file_t *file = contents->file_list;
    // Counting starts at 1, so n = 3 steps twice; a list shorter than n leaves file null.
    for (unsigned int i = 1; file != nullptr && i < n; i++) {
        file = file->next;
    }
    char *name = file != nullptr ? stralloc(file->name) : nullptr;
    imagecontents_destroy(contents);
    return name;
}

}  // namespace

char *imagecontents_filename_by_number_disk(const char *file_name, unsigned int n)
{
    // Zero must be refused here: the search loop would not step for it and would return the first
    // file.
    return n == 0 ? nullptr : filename_by_number(imagecontents_read_disk(file_name), n);
}

char *imagecontents_filename_by_number_tape(const char *file_name, unsigned int n)
{
    return n == 0 ? nullptr : filename_by_number(imagecontents_read_tape(file_name), n);
}

char *imagecontents_to_string(const image_contents_t *contents)
{
    std::string text = std::string("0 \"") + contents->name + "\" " + contents->id;
    if (contents->file_list == nullptr) {
        text += "\n(eMPTY IMAGE.)";
    }
    char line[64];
    for (const image_contents_file_t *file = contents->file_list; file != nullptr; file = file->next) {
        size_t len = 0;
        // The name ends at the first $A0 fill byte, a zero or 16 characters. The cast matters
        // where char is signed, as $A0 would then compare as -96.
        while (len < 16 && file->name[len] != '\0' && static_cast<BYTE>(file->name[len]) != 0xa0) {
            len++;
        }
        // Only the number and fixed text go through the small line buffer; names are appended
        // straight to the string.
        std::snprintf(line, sizeof line, "\n%-5d \"", file->size);
        text += line;
        text.append(file->name, len);
        text += "\" ";
        // Padding follows the closing quote to keep the type column aligned: a 5-character name
        // gets 11 blanks here.
        text.append(16 - len, ' ');
        text += file->type;
    }
    // Zero free blocks still prints a line; only the negative marker suppresses it.
    if (contents->blocks_free >= 0) {
        std::snprintf(line, sizeof line, "\n%d blocks free.", contents->blocks_free);
        text += line;
    }
    text += "\n";
    return stralloc(text.c_str());
}
