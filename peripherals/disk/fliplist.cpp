// The flip list: rings of image names for units 8-11.

#include "peripherals/disk/fliplist.h"
#include "peripherals/disk/fliplist_internal.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/util.h"
#include "peripherals/disk/attach.h"

namespace {

// Indexed by unit minus 8. A ring is circular and doubly linked: a lone entry is its own next and
// prev, so code that holds an entry can follow both links without a null test. A null slot is an
// empty ring.
fliplist_entry_t *rings[4];  // the current entry of each unit's ring
unsigned int current_unit = 0;  // of the image attached last; 0: none
char *current_name = nullptr;

// The ring of a unit 8-11, or null for any other unit.
fliplist_entry_t **ring_of(unsigned int unit)
{
    return unit >= 8 && unit <= 11 ? &rings[unit - 8] : nullptr;
}

// The unit must be 8 to 11, because it indexes rings without a check here.
void show(unsigned int unit)
{
    const fliplist_entry_t *head = rings[unit - 8];
    log_message(LOG_DEFAULT, "Fliplist[%u] contains:", unit);
    if (head == nullptr) {
        log_message(LOG_DEFAULT, "\tnothing");
        return;
    }
    const fliplist_entry_t *entry = head;
    // The test stands after the body because the walk starts on the entry it has to stop at.
    do {
        log_message(LOG_DEFAULT, "\tUnit %d %s (n: %s, p:%s)", entry->unit, entry->name,
                    entry->next->name, entry->prev->name);
        entry = entry->next;
    } while (entry != head);
}

// Frees the entry and its name, so the caller must not touch either afterwards. When the current
// entry goes, its successor becomes current; when the last one goes, the ring becomes null.
void unlink(fliplist_entry_t **ring, fliplist_entry_t *entry)
{
    if (entry->next == entry) {
        *ring = nullptr;
    } else {
        entry->prev->next = entry->next;
        entry->next->prev = entry->prev;
        if (*ring == entry) {
            *ring = entry->next;
        }
    }
    std::free(entry->name);
    std::free(entry);
}

}  // namespace

void fliplist_set_current(unsigned int unit, const char *name)
{
    current_unit = unit;
    util_string_set(&current_name, name);
}

void fliplist_add_image()
{
    fliplist_entry_t **ring = ring_of(current_unit);
    if (ring == nullptr || current_name == nullptr || *current_name == '\0') {
        log_message(LOG_DEFAULT, "No image attached: nothing added to the fliplist.");
        return;
    }
    auto *entry = static_cast<fliplist_entry_t *>(xcalloc(1, sizeof(fliplist_entry_t)));
    entry->name = stralloc(current_name);
    entry->unit = static_cast<int>(current_unit);
    log_message(LOG_DEFAULT, "Adding `%s' to fliplist[%u]", entry->name, current_unit);
    if (*ring == nullptr) {
        entry->next = entry;
        entry->prev = entry;
    } else {
        // The new entry goes between the old current entry and that entry's predecessor. With A
        // current in the ring A, B, adding C gives C, A, B. The old prev has to be read here,
        // before the lines below overwrite it.
        entry->next = *ring;
        entry->prev = (*ring)->prev;
        (*ring)->prev->next = entry;
        (*ring)->prev = entry;
    }
    *ring = entry;
    show(current_unit);
}

void fliplist_remove(int unit, const char *name)
{
    if (unit == -1) {
        unit = current_unit != 0 ? static_cast<int>(current_unit) : 8;
    }
    // A negative unit is caught before the cast, which would turn it into a large unsigned number.
    fliplist_entry_t **ring = unit >= 0 ? ring_of(static_cast<unsigned>(unit)) : nullptr;
    if (ring == nullptr) {
        log_message(LOG_DEFAULT, "No fliplist for unit %d.", unit);
        return;
    }
    if (*ring == nullptr) {
        log_message(LOG_DEFAULT, "Fliplist[%d] is empty: nothing removed.", unit);
        return;
    }
    fliplist_entry_t *entry = *ring;
    if (name == nullptr || std::strcmp(name, entry->name) == 0) {
        log_message(LOG_DEFAULT, "Removing `%s' from fliplist[%d]", entry->name, unit);
        unlink(ring, entry);
    } else {
        // The current entry has been compared already, so the search begins behind it, and coming
        // back to it means no match. Among equal names the first one going forward is taken.
        for (entry = entry->next; entry != *ring && std::strcmp(entry->name, name) != 0;
             entry = entry->next) {
        }
        if (entry == *ring) {
            log_message(LOG_DEFAULT, "Cannot remove `%s'; not found in fliplist[%d]", name, unit);
            return;
        }
        unlink(ring, entry);
    }
    show(static_cast<unsigned>(unit));
}

void fliplist_attach_next(int unit, int forward)
{
    // The chosen entry becomes current before it is attached. A ring with one entry steps onto
    // itself and attaches the same image again.
    fliplist_entry_t **ring = unit >= 0 ? ring_of(static_cast<unsigned>(unit)) : nullptr;
    if (ring == nullptr) {
        log_message(LOG_DEFAULT, "No fliplist for unit %d.", unit);
        return;
    }
    if (*ring == nullptr) {
        log_message(LOG_DEFAULT, "Fliplist[%d] is empty: no image to attach.", unit);
        return;
    }
    *ring = forward ? (*ring)->next : (*ring)->prev;
    // The entry may go away while it is attached (a menu of the front end).
    char *name = stralloc((*ring)->name);
    attach_disk_image(static_cast<unsigned>((*ring)->unit), name);
    std::free(name);
    show(static_cast<unsigned>(unit));
}

fliplist_entry_t *fliplist_get_head(unsigned int unit)
{
    fliplist_entry_t **ring = ring_of(unit);
    return ring != nullptr ? *ring : nullptr;
}

fliplist_entry_t *fliplist_get_next(fliplist_entry_t *entry)
{
    if (entry == nullptr) {
        return nullptr;
    }
    // The end is found by comparing with the ring's present current entry, so a walk should not be
    // mixed with calls that change it.
    fliplist_entry_t *head = fliplist_get_head(static_cast<unsigned>(entry->unit));
    return entry->next == head ? nullptr : entry->next;
}

const char *fliplist_get_current_name(unsigned int unit)
{
    fliplist_entry_t *head = fliplist_get_head(unit);
    return head != nullptr ? head->name : nullptr;
}

const char *fliplist_get_next_name(unsigned int unit)
{
    // With a single entry this is the current name again. The pointer belongs to the entry and
    // dies with it.
    fliplist_entry_t *head = fliplist_get_head(unit);
    return head != nullptr ? head->next->name : nullptr;
}

const char *fliplist_get_prev_name(unsigned int unit)
{
    fliplist_entry_t *head = fliplist_get_head(unit);
    return head != nullptr ? head->prev->name : nullptr;
}

const char *fliplist_get_entry_name(const fliplist_entry_t *entry)
{
    return entry != nullptr ? entry->name : nullptr;
}

int fliplist_get_entry_unit(const fliplist_entry_t *entry)
{
    return entry != nullptr ? entry->unit : -1;
}

void fliplist_reset_for_tests()
{
    for (fliplist_entry_t *&ring : rings) {
        // unlink moves the ring on to the next entry and sets it to null after the last, which
        // ends the loop.
        while (ring != nullptr) {
            unlink(&ring, ring);
        }
    }
    current_unit = 0;
    std::free(current_name);
    current_name = nullptr;
}
