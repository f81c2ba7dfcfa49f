// The flip list: per unit 8-11 a ring of image names the user steps through.
#pragma once

struct fliplist_entry_t {
    fliplist_entry_t *next;
    fliplist_entry_t *prev;
    char *name;
    int unit;
};

// Remembers the image attached last.
void fliplist_set_current(unsigned int unit, const char *name);
// Puts the image attached last into its unit's ring as the current entry,
// before the old current one.
void fliplist_add_image();
// Unit -1: the unit of the image attached last (8 when none). A null name or
// the current entry's name removes the current entry.
void fliplist_remove(int unit, const char *name);
// Steps forward (1) or back (0) and attaches the entry.
void fliplist_attach_next(int unit, int forward);

// For the menus: from the current entry once around the ring.
fliplist_entry_t *fliplist_get_head(unsigned int unit);
fliplist_entry_t *fliplist_get_next(fliplist_entry_t *entry);
const char *fliplist_get_current_name(unsigned int unit);
const char *fliplist_get_next_name(unsigned int unit);
const char *fliplist_get_prev_name(unsigned int unit);
const char *fliplist_get_entry_name(const fliplist_entry_t *entry);
int fliplist_get_entry_unit(const fliplist_entry_t *entry);
