// What a disk or tape image holds, read without attaching it: disk name and ID, the
// files with name, type and size, and the free blocks.
#pragma once

struct image_contents_file_t {
    char name[17];  // the 16 name bytes as stored ($A0 fill included) and a zero
    char type[7];   // ' ' or '*' (unclosed), the type name, '<' (locked) or ' '
    int size;       // blocks
    image_contents_file_t *next;
    image_contents_file_t *prev;
};

struct image_contents_t {
    char name[17];  // the 16 bytes of the disk name as stored and a zero
    char id[6];     // ID, separator and DOS type; empty for tapes
    int blocks_free;  // -1 for a tape
    image_contents_file_t *file_list;  // directory order
};

image_contents_t *imagecontents_new();
void imagecontents_destroy(image_contents_t *contents);

// Null when the image cannot be opened, its BAM or a directory sector cannot
// be read, or the directory chain comes back to a sector already visited.
image_contents_t *imagecontents_read_disk(const char *file_name);

// Null when the file is not a T64 image; one entry per used record.
image_contents_t *imagecontents_read_tape(const char *file_name);

// A new copy of the name of the n-th file (from 1), or null.
char *imagecontents_filename_by_number_disk(const char *file_name, unsigned int n);
char *imagecontents_filename_by_number_tape(const char *file_name, unsigned int n);

// The listing as text (a new string).
char *imagecontents_to_string(const image_contents_t *contents);
