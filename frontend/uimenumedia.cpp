// The image, snapshot, cartridge and palette menus.
#include "frontend/uimenumedia.h"
#include "frontend/uimenumedia_internal.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "c64/cartridge.h"
#include "c64/machine.h"
#include "core/resources.h"
#include "frontend/fileselector.h"
#include "frontend/tui.h"
#include "frontend/tuimenu.h"
#include "frontend/ui.h"
#include "peripherals/autostart/autostart.h"
#include "peripherals/disk/attach.h"
#include "peripherals/disk/diskimage.h"
#include "peripherals/disk/fliplist.h"
#include "peripherals/disk/imagecontents.h"
#include "peripherals/disk/vdrive.h"
#include "peripherals/tape/datasette.h"
#include "peripherals/tape/tape.h"

namespace {

using def_t = tui_menu_item_def_t;
// Last row of every item table in the code below. tui_menu_add gets a table without a count, so a
// table has to close with this row.
constexpr def_t end_of_table = {nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr};
// Row that parts groups inside a table. Menus built item by item call tui_menu_add_separator
// instead.
constexpr def_t separator = {"--", nullptr, nullptr, 0, 0, 0, nullptr, nullptr};

// Asked before a disk image or a snapshot replaces a file. It is passed as the argument of a "%s"
// format, so its text is never read as a format itself.
const char *const replace_question = "The specified file already exists.  Replace?  (Y/N)";

// Menu-owned state, kept for the whole run.
struct media_state_t {
    std::string create_name;  // empty: none
    // Name and ID as typed. The text may be empty and still count as an answer, which is why
    // have_format_text exists beside it.
    std::string format_text;
    bool have_format_text = false;
    // Index into disk_types, not a DISK_IMAGE_TYPE code. The start value 0 selects the first row,
    // D64.
    int create_type = 0;
    std::string snapshot_name;
    // Both flags hold 0 or 1. snapshot_flag toggles them and write_snapshot passes them on.
    int save_roms = 0;
    int save_disks = 0;
};
// Item callbacks return c_str() of these strings as the value to show, so such a pointer holds
// only until the string is next changed. Keeping them here rather than in locals makes the pointer
// outlive the callback.
media_state_t state;

// Turns the null that stands for "nothing attached" into text the menu can show. A real name is
// passed through as the same pointer, without a copy.
const char *or_none(const char *name)
{
    return name != nullptr ? name : "(none)";
}

std::string directory_of(const std::string &path)
{
    // The slash stays in the result: "/games/a.d64" gives "/games/". A name without a slash gives
    // an empty string, which choose_file hands to the selector as a null directory.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string file_part(const std::string &path)
{
    // The other half of directory_of: joined together, the two results give the path again. A path
    // that ends in a slash has an empty file part.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool file_exists(const std::string &name)
{
    // Only the success of stat counts, so a directory of that name also leads to the replace
    // question.
    struct stat st;
    return stat(name.c_str(), &st) == 0;
}

std::string trimmed(const char *text)
{
    std::string s(text);
    // Only spaces are cut, and only at the ends. For "  a b " begin is 2 and the last other
    // character is at 4, so the length is 4 - 2 + 1 = 3 and "a b" remains.
    const size_t begin = s.find_first_not_of(' ');
    // Needed for text that is empty or all spaces: substr would throw if it were given npos as its
    // start.
    if (begin == std::string::npos) {
        return std::string();
    }
    return s.substr(begin, s.find_last_not_of(' ') - begin + 1);
}

// The extension appended when the name has no '.' after its last separator.
std::string with_extension(const std::string &name, const char *extension)
{
    const size_t separator_at = name.find_last_of("/\\");
    const size_t dot = name.rfind('.');
    // A dot in front of the last separator belongs to a directory. In "disks.old/game" the dot is
    // at 5 and the separator at 9, so ".d64" is still added; "game.old" is returned as it stands.
    if (dot == std::string::npos || (separator_at != std::string::npos && dot < separator_at)) {
        return name + extension;
    }
    return name;
}

// The file selector: 0 with the chosen file (and, with a reader, the program
// picked in its preview: index from 1, 0 for none), -1 when it was left.
int choose_file(const char *title, const std::string &directory, const char *patterns,
                const std::string &default_name, fileselector_contents_reader_t reader,
                std::string *file, std::string *program_name, int *program_index)
{
    // Starts as null so that the tests below and the free also work when the selector picks no
    // program or is not asked for one.
    char *program = nullptr;
    int index = 0;
    // An empty directory becomes null here. The program slot is passed only when the caller wants
    // a program name, and without it the index reported below is 0 as well.
    char *chosen = fileselector_run(title, directory.empty() ? nullptr : directory.c_str(),
                                    patterns, default_name.c_str(), reader,
                                    program_name != nullptr ? &program : nullptr, &index);
    // Both program results are written before the cancelled case is handled, so the caller never
    // reads stale values after -1.
    if (program_name != nullptr) {
        *program_name = program != nullptr ? program : "";
    }
    if (program_index != nullptr) {
        *program_index = program != nullptr ? index : 0;
    }
    // The selector's two strings belong to this function and are freed here once they are copied.
    // Freeing null does nothing.
    std::free(program);
    if (chosen == nullptr) {
        return -1;
    }
    *file = chosen;
    // Released only after the copy into *file. On the cancelled path there is nothing to free, and
    // *file keeps its old content.
    std::free(chosen);
    return 0;
}

// ---- Disk and tape attach

const char *disk_attach(int activated, int unit, int *, int *behaviour)
{
    // Runs on both kinds of call. With activated at 0 the callback only reports the attached name;
    // otherwise it first lets the user choose.
    const char *current = attach_get_disk_name(static_cast<unsigned>(unit));
    if (activated) {
        // A copy of its own, because the name is compared with the choice after the selector has
        // run. It also gives the selector its starting directory and file.
        const std::string name = current != nullptr ? current : "";
        std::string file, program;
        int index = 0;
        const int r = choose_file("Attach a disk image", directory_of(name),
                                  "*.d64;*.d71;*.d81;*.g64;*.g41;*.x64;*.d80;*.d82;*.d6z;*.d7z;"
                                  "*.d8z;*.g6z;*.g4z;*.x6z;*.zip;*.gz;*.lzh",
                                  file_part(name), imagecontents_read_disk, &file, &program,
                                  &index);
        // An index above 0 means a program was picked in the preview, so the image is autostarted
        // instead of just attached. Index 0 means the file itself was chosen.
        if (r == 0 && index > 0) {
            // The disk is started by the program's index, with null as the name. tape_attach does
            // it the other way round, with the name and index 0.
            if (autostart_disk(file.c_str(), nullptr, static_cast<unsigned>(index)) < 0) {
                tui_error("Cannot autostart disk image.");
            } else {
                *behaviour = TUI_MENU_CLOSE_ALL;
            }
        } else if (r == 0 && file != name) {
            // Reached only for a file other than the attached one, so confirming the preselected
            // file leaves the drive as it is.
            if (attach_disk_image(static_cast<unsigned>(unit), file.c_str()) < 0) {
                tui_error("Invalid disk image.");
            }
        }
        ui_update_menus();
        // Asked again because attaching or autostarting may have changed the image. The pointer
        // from before the selector must not be returned here.
        current = attach_get_disk_name(static_cast<unsigned>(unit));
    }
    return or_none(current);
}

const char *tape_attach(int activated, int, int *, int *behaviour)
{
    if (activated) {
        const char *current = tape_get_file_name();
        // Copied for the same reason as in disk_attach: the old name is still needed after the
        // selector, for the comparison with the choice.
        const std::string name = current != nullptr ? current : "";
        std::string file, program;
        int index = 0;
        const int r = choose_file("Attach a tape image", directory_of(name),
                                  "*.t64;*.tap;*.t6z;*.taz;*.zip;*.gz;*.lzh", file_part(name),
                                  imagecontents_read_tape, &file, &program, &index);
        if (r == 0 && index > 0) {
            // The program picked in the preview is started by its name; the index served only to
            // tell that one was picked.
            if (autostart_tape(file.c_str(), program.c_str(), 0) < 0) {
                tui_error("Cannot autostart tape image.");
            } else {
                *behaviour = TUI_MENU_CLOSE_ALL;
            }
        } else if (r == 0 && file != name) {
            if (tape_image_attach(file.c_str()) < 0) {
                tui_error("Invalid tape image.");
            }
        }
        ui_update_menus();
    }
    // Fetched after any change, so the item shows the new tape at once, or "(none)".
    return or_none(tape_get_file_name());
}

const char *autostart_unit(int activated, int unit, int *, int *behaviour)
{
    // The unit comes from the item's parameter: 8 for the drive entry, 1 for the tape entry. The
    // test of activated comes first, so drawing the menu never starts anything.
    if (activated && autostart_device(unit) < 0) {
        // The items are registered with TUI_MENU_CLOSE_ALL. After a failure the line below
        // overrides that, so the user stays in the menu.
        tui_error("Cannot autostart device #%d", unit);
        *behaviour = TUI_MENU_STAY;
    }
    return nullptr;
}

// ---- Blank disks

struct disk_type_t {
    const char *label;
    const char *help;
    // Short name shown as the current value of the "Disk Image _Type" entry.
    const char *shown;
    // Includes the dot, because with_extension appends it unchanged.
    const char *extension;
    // Type code passed to vdrive_create_and_format_image. The menu code itself works with row
    // indexes.
    int code;
};

// A row's position is the parameter of its menu item and the value kept in state.create_type.
// Reordering the rows therefore changes which type is preselected.
const disk_type_t disk_types[] = {
    {"D_64", "Create D64 disk image", "D64", ".d64", DISK_IMAGE_TYPE_D64},
    {"D_71", "Create D71 disk image", "D71", ".d71", DISK_IMAGE_TYPE_D71},
    {"D8_0", "Create D80 disk image", "D80", ".d80", DISK_IMAGE_TYPE_D80},
    {"D_81", "Create D81 disk image", "D81", ".d81", DISK_IMAGE_TYPE_D81},
    {"D8_2", "Create D82 disk image", "D82", ".d82", DISK_IMAGE_TYPE_D82},
    {"_G64", "Create GCR disk image", "G64", ".g64", DISK_IMAGE_TYPE_G64},
    {"_X64", "Create X64 disk image", "X64", ".x64", DISK_IMAGE_TYPE_X64},
};
constexpr int num_disk_types = static_cast<int>(sizeof disk_types / sizeof disk_types[0]);

const char *disk_type_choice(int activated, int param, int *become_default, int *)
{
    // One callback serves all the types. When activated it stores its own row; otherwise it
    // reports whether its row is the current one, so exactly one entry is marked.
    if (activated) {
        state.create_type = param;
    } else {
        *become_default = state.create_type == param;
    }
    return nullptr;
}

const char *disk_type_value(int, int, int *, int *)
{
    // The index needs no check: create_type starts at 0 and is set only from the row parameters
    // given in create_disk_menu.
    return disk_types[state.create_type].shown;
}

// Asks for a file name in an input window; an empty answer opens the file
// selector and asks again with its choice. False when left with Esc.
bool ask_file_name(const char *title, const char *selector_title, const char *pattern,
                   const char *extension, std::string *name)
{
    char buffer[1024];
    // The previous name is offered for editing. snprintf cuts it to 1023 characters and always
    // ends it with a zero.
    std::snprintf(buffer, sizeof buffer, "%s", name->c_str());
    for (;;) {
        // Leaving the window keeps *name as it was, since it is written only for an accepted,
        // non-empty answer.
        if (tui_input_string(title, "Enter file name:", buffer, 1023) != 0) {
            return false;
        }
        std::string text = trimmed(buffer);
        // The test runs on the trimmed text, so an answer of spaces alone also opens the file
        // selector.
        if (!text.empty()) {
            *name = with_extension(text, extension);
            return true;
        }
        std::string file;
        const int r = choose_file(selector_title, "", pattern, "", nullptr, &file, nullptr, nullptr);
        // The chosen file is put into the input window for another round rather than taken at
        // once, so it can still be edited. Leaving the selector empties the window and asks again.
        std::snprintf(buffer, sizeof buffer, "%s", r == 0 ? file.c_str() : "");
    }
}

const char *create_name_item(int activated, int, int *, int *)
{
    if (activated) {
        // The extension is that of the type selected at this moment, and it is added only to a
        // name without one. The result can be ignored because a cancelled question leaves the name
        // unchanged.
        ask_file_name("Create disk image", "Create disk image", "*.d64",
                      disk_types[state.create_type].extension, &state.create_name);
    }
    return state.create_name.c_str();
}

const char *format_name_item(int activated, int, int *, int *)
{
    if (activated) {
        char buffer[20] = "";
        // Leaving with Esc keeps the earlier text and flag. Confirming an empty line sets the flag
        // with an empty text, which create_disk passes on as "" instead of null.
        if (tui_input_string("Format disk image", "Name and ID:", buffer, 19) == 0) {
            state.format_text = buffer;
            state.have_format_text = true;
        }
    }
    return state.format_text.c_str();
}

const char *create_disk(int activated, int unit, int *, int *)
{
    // Without this, merely drawing the menu would create a disk: the same callback is also called
    // to ask for an item's value.
    if (!activated) {
        return nullptr;
    }
    // Checked first, since everything below works on the file of that name.
    if (state.create_name.empty()) {
        tui_error("Specify a disk image name.");
        return nullptr;
    }
    const char *name = state.create_name.c_str();
    // The user is asked only when the file exists. Refusing ends here, before anything is written.
    if (file_exists(state.create_name) && !tui_ask_confirmation("%s", replace_question)) {
        return nullptr;
    }
    // A null format text means that no name and ID were ever entered. The row index is turned into
    // the image type's code at this point.
    if (vdrive_create_and_format_image(name,
                                       state.have_format_text ? state.format_text.c_str() : nullptr,
                                       disk_types[state.create_type].code) < 0) {
        tui_error("Could not create disk image!");
        return nullptr;
    }
    // Unit 0 comes from the plain "_Create disk!" item and means that the image is not attached.
    // Units 8 to 11 attach the new file only after it was written successfully.
    if (unit != 0 && attach_disk_image(static_cast<unsigned>(unit), name) < 0) {
        tui_error("Could not attach disk image!");
        return nullptr;
    }
    ui_update_menus();
    return nullptr;
}

tui_menu_t *create_disk_menu()
{
    // The type list is built first because the parent menu needs it as a submenu below.
    tui_menu_t *types = tui_menu_create("Disk image type", 1);
    for (const disk_type_t &t : disk_types) {
        // The pointer difference is the row's index: "D_81" is the fourth row, so its parameter is
        // 3.
        tui_menu_add_item(types, t.label, t.help, disk_type_choice,
                          static_cast<int>(&t - disk_types), 0, TUI_MENU_CLOSE);
    }
    // Stops the build when a row is added or removed, as a reminder to check the code that relies
    // on the table.
    static_assert(num_disk_types == 7);

    tui_menu_t *m = tui_menu_create(nullptr, 1);
    tui_menu_add_submenu(m, "Disk Image _Type", "Specify the type of the disk image", types,
                         disk_type_value, 0, 26);
    tui_menu_add_item(m, "Disk Image _Name:", "Specify the name of the disk image",
                      create_name_item, 0, 30, TUI_MENU_STAY);
    tui_menu_add_item(m, "_Format name", "Specify name and ID used to format the disk",
                      format_name_item, 0, 30, TUI_MENU_STAY);
    tui_menu_add_separator(m);
    // The five creating items share one callback. Their parameter is the unit to attach to, with 0
    // for none.
    tui_menu_add_item(m, "_Create disk!",
                      "Create a blank disk and format it with the specified parameters",
                      create_disk, 0, 0, TUI_MENU_CLOSE);
    tui_menu_add_separator(m);
    tui_menu_add_item(m, "Create disk and attach to drive #_8",
                      "Create a blank disk, format and attach it to drive #8", create_disk, 8, 0,
                      TUI_MENU_CLOSE);
    tui_menu_add_item(m, "Create disk and attach to drive #_9",
                      "Create a blank disk, format and attach it to drive #9", create_disk, 9, 0,
                      TUI_MENU_CLOSE);
    tui_menu_add_item(m, "Create disk and attach to drive #1_0",
                      "Create a blank disk, format and attach it to drive #10", create_disk, 10, 0,
                      TUI_MENU_CLOSE);
    tui_menu_add_item(m, "Create disk and attach to drive #1_1",
                      "Create a blank disk, format and attach it to drive #11", create_disk, 11, 0,
                      TUI_MENU_CLOSE);
    return m;
}

// ---- Flip list

const char *fliplist_item(int activated, int param, int *, int *)
{
    if (activated) {
        // The numbers are the parameters in fliplist_items: 0 adds, 1 removes, 2 goes to the next
        // image and 3 to the previous one. The two have to be changed together.
        switch (param) {
        case 0:
            fliplist_add_image();
            break;
        case 1:
            fliplist_remove(-1, nullptr);
            break;
        default:
            // Parameter 2 becomes direction 1 and parameter 3 becomes 0. The unit is fixed at 8,
            // which matches the title of the submenu.
            fliplist_attach_next(8, param == 2 ? 1 : 0);
            break;
        }
        ui_update_menus();
    }
    return nullptr;
}

const def_t fliplist_items[] = {
    {"_Add current image", "Add current disk image to flip list (ALT-F3)", fliplist_item, 0, 0,
     TUI_MENU_CLOSE, nullptr, nullptr},
    {"_Remove current image", "Remove current disk image from flip list (ALT-F4)", fliplist_item,
     1, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"Attach _next image", "Attach next disk image from flip list (ALT-F1)", fliplist_item, 2, 0,
     TUI_MENU_CLOSE_ALL, nullptr, nullptr},
    {"Attach _previous image", "Attach previous disk image from flip list (ALT-F2)",
     fliplist_item, 3, 0, TUI_MENU_CLOSE_ALL, nullptr, nullptr},
    end_of_table,
};

// ---- Cartridges

const char *cartridge_value(int, int, int *, int *)
{
    // Value of the "_Cartridge:" submenu in the attach menu. It ignores its parameters, as the
    // name is the same for every cartridge type.
    return or_none(cartridge_get_file_name());
}

const char *cartridge_attach(int activated, int type, int *, int *)
{
    if (!activated) {
        return nullptr;
    }
    const char *current = cartridge_get_file_name();
    // Kept as a copy for the comparison after the selector; with no cartridge attached it is empty
    // and any chosen file counts as new.
    const std::string name = current != nullptr ? current : "";
    std::string file;
    // Only the CRT entry filters by extension; the other types list every file. No reader is
    // passed, so there is no program preview.
    const int r = choose_file("Attach cartridge image", directory_of(name),
                              type == CARTRIDGE_CRT ? "*.crt" : "*", file_part(name), nullptr,
                              &file, nullptr, nullptr);
    // The conditions run from left to right: nothing is attached when the selector was left or
    // when the attached file was confirmed again.
    if (r == 0 && file != name && cartridge_attach_image(type, file.c_str()) < 0) {
        tui_error("Invalid cartridge image.");
    }
    ui_update_menus();
    return nullptr;
}

const char *cartridge_default(int activated, int, int *, int *)
{
    if (activated) {
        cartridge_set_default();
    }
    return nullptr;
}

const char *cartridge_detach(int activated, int, int *, int *)
{
    if (activated) {
        cartridge_detach_image();
        ui_update_menus();
    }
    // The same callback detaches and supplies the value. The name is read after the detaching, so
    // the item shows the new state straight away.
    return or_none(cartridge_get_file_name());
}

// The number in each attach row is the cartridge type that cartridge_attach receives as its
// parameter. It decides both the file filter and how the image is attached.
const def_t cartridge_items[] = {
    {"Attach _CRT Image...", "Attach a CRT image, autodetecting its type", cartridge_attach,
     CARTRIDGE_CRT, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"Attach Generic _8KB Image...", "Attach a generic 8KB cartridge dump", cartridge_attach,
     CARTRIDGE_GENERIC_8KB, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"Attach Generic _16KB Image...", "Attach a generic 16KB cartridge dump", cartridge_attach,
     CARTRIDGE_GENERIC_16KB, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"Attach _Action Replay Image...", "Attach an Action Replay cartridge image",
     cartridge_attach, CARTRIDGE_ACTION_REPLAY, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"Attach Atomic _Power Image...", "Attach an Atomic Power cartridge image", cartridge_attach,
     CARTRIDGE_ATOMIC_POWER, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"Attach _Epyx fastload Image...", "Attach an Epyx fastload cartridge image",
     cartridge_attach, CARTRIDGE_EPYX_FASTLOAD, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"Attach _IEEE488 Interface Image...", "Attach an IEEE488 interface cartridge image",
     cartridge_attach, CARTRIDGE_IEEE488, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    {"Attach _Super Snapshot 4 Image...", "Attach an Super Snapshot 4 cartridge image",
     cartridge_attach, CARTRIDGE_SUPER_SNAPSHOT, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    separator,
    {"Set cartridge as _default", "Save the current cartridge to the settings", cartridge_default,
     0, 0, TUI_MENU_CLOSE, nullptr, nullptr},
    end_of_table,
};

// ---- Detach

const char *disk_detach(int activated, int unit, int *, int *)
{
    if (activated) {
        attach_detach_disk_image(unit);
        ui_update_menus();
    }
    // Read after the detaching, so the returned text is already that of the changed drive.
    return or_none(attach_get_disk_name(static_cast<unsigned>(unit)));
}

const char *tape_detach(int activated, int, int *, int *)
{
    if (activated) {
        tape_image_detach();
        ui_update_menus();
    }
    return or_none(tape_get_file_name());
}

// ---- Datasette

const char *datasette_item(int activated, int command, int *, int *)
{
    if (activated) {
        // The item's parameter is the datasette command itself, so a new button needs only a row
        // in datasette_items.
        datasette_control(command);
    }
    return nullptr;
}

const def_t datasette_items[] = {
    {"S_top", "Press the STOP key of the datassette", datasette_item, DATASETTE_CONTROL_STOP, 0,
     TUI_MENU_CLOSE_ALL, nullptr, nullptr},
    {"_Start", "Press the START key of the datassette", datasette_item, DATASETTE_CONTROL_START,
     0, TUI_MENU_CLOSE_ALL, nullptr, nullptr},
    {"_Forward", "Press the FORWARD key of the datassette", datasette_item,
     DATASETTE_CONTROL_FORWARD, 0, TUI_MENU_CLOSE_ALL, nullptr, nullptr},
    {"_Rewind", "Press the REWIND key of the datassette", datasette_item,
     DATASETTE_CONTROL_REWIND, 0, TUI_MENU_CLOSE_ALL, nullptr, nullptr},
    {"Re_cord", "Press the RECORD key of the datassette", datasette_item,
     DATASETTE_CONTROL_RECORD, 0, TUI_MENU_CLOSE_ALL, nullptr, nullptr},
    {"R_eset", "Rewind the tape and stop the datasette", datasette_item, DATASETTE_CONTROL_RESET,
     0, TUI_MENU_CLOSE_ALL, nullptr, nullptr},
    {"Reset C_ounter", "Set the datasette counter to '000'", datasette_item,
     DATASETTE_CONTROL_RESET_COUNTER, 0, TUI_MENU_CLOSE_ALL, nullptr, nullptr},
    end_of_table,
};

// ---- Snapshots

const char *snapshot_name_item(int activated, int, int *, int *)
{
    if (activated) {
        // Works on the stored name directly: a cancelled question leaves the last name in place
        // for the next snapshot.
        ask_file_name("Save snapshot", "Save snapshot file", "*.zsf", ".zsf",
                      &state.snapshot_name);
    }
    return state.snapshot_name.c_str();
}

const char *snapshot_flag(int activated, int param, int *, int *)
{
    // A reference to the chosen flag lets one callback serve both items: parameter 1 is the ROMs,
    // 0 the disks. The toggle comes before the return, so the text shows the new setting.
    int &flag = param != 0 ? state.save_roms : state.save_disks;
    if (activated) {
        flag = !flag;
    }
    return flag ? "On" : "Off";
}

const char *write_snapshot(int activated, int, int *, int *)
{
    if (!activated) {
        return nullptr;
    }
    // Tested before the existence check, so an unset name gives its own message and no replace
    // question.
    if (state.snapshot_name.empty()) {
        tui_error("Specify a file name first.");
        return nullptr;
    }
    if (file_exists(state.snapshot_name) && !tui_ask_confirmation("%s", replace_question)) {
        return nullptr;
    }
    // The ROM flag comes before the disk flag here, while the menu lists the disks first. Both are
    // ints, so the compiler would not notice a swap.
    if (machine_write_snapshot(state.snapshot_name.c_str(), state.save_roms, state.save_disks) <
        0) {
        tui_error("Cannot save snapshot.");
    } else {
        tui_message("Snapshot saved successfully.");
    }
    return nullptr;
}

const char *load_snapshot(int activated, int, int *, int *behaviour)
{
    if (!activated) {
        return nullptr;
    }
    std::string file;
    const int r = choose_file("Load snapshot file", "", "*.zsf", "", nullptr, &file, nullptr,
                              nullptr);
    // The item is registered with TUI_MENU_CLOSE_ALL. Leaving the selector or failing to load
    // overrides this, so only a loaded snapshot returns to the machine.
    if (r != 0) {
        *behaviour = TUI_MENU_STAY;
    } else if (machine_read_snapshot(file.c_str()) < 0) {
        tui_error("Cannot load snapshot.");
        *behaviour = TUI_MENU_STAY;
    }
    return nullptr;
}

const def_t write_snapshot_items[] = {
    {"_File name:", "Specify snapshot file name", snapshot_name_item, 0, 30, TUI_MENU_STAY,
     nullptr, nullptr},
    separator,
    {"Save _Disks:", "Save current disk images in the snapshot file", snapshot_flag, 0, 3,
     TUI_MENU_STAY, nullptr, nullptr},
    {"Save _ROMs:", "Save current ROMs in the snapshot file", snapshot_flag, 1, 3, TUI_MENU_STAY,
     nullptr, nullptr},
    separator,
    {"D_o it!", "Save snapshot with the specified parameters", write_snapshot, 0, 0,
     TUI_MENU_CLOSE, nullptr, nullptr},
    end_of_table,
};

// ---- Palettes

struct palette_row_t {
    // Value stored in "PaletteFile". It is also the key by which the current row is found again.
    const char *file;
    const char *shown;
    const char *label;
    // Null where an entry has no help text; it is handed to the menu that way.
    const char *help;
};

const palette_row_t palettes[] = {
    {"default", "Default", "_Default", "Default ZEKO C64 palette"},
    {"vivid", "Vivid", "_Vivid", nullptr},
    {"soft", "Soft", "_Soft", nullptr},
    {"mono", "Monochrome", "_Monochrome", nullptr},
    {"green", "Green monitor", "_Green monitor", nullptr},
    {"amber", "Amber monitor", "_Amber monitor", nullptr},
};

// Common end of the built-in and the custom choices. The menus are updated after a refused file
// too, so they show whatever setting is in force.
void set_palette(const char *file)
{
    if (resources_set_value("PaletteFile", file) < 0) {
        tui_error("Invalid palette file");
    }
    ui_update_menus();
}

const char *palette_choice(int activated, int row, int *become_default, int *)
{
    if (activated) {
        set_palette(palettes[row].file);
    } else {
        // The mark is derived from the setting and not stored here, so a palette set elsewhere is
        // marked correctly. A null or custom file marks no row.
        const char *file = resources_get_string("PaletteFile");
        *become_default = file != nullptr && std::strcmp(file, palettes[row].file) == 0;
    }
    return nullptr;
}

const char *custom_palette(int activated, int, int *, int *behaviour)
{
    if (activated) {
        std::string file;
        const int r = choose_file("Load custom palette", "", "*.zpl", "", nullptr, &file, nullptr,
                                  nullptr);
        // Leaving the selector keeps this menu open, against the registered TUI_MENU_CLOSE. A
        // chosen file closes it, even when set_palette reports an error.
        if (r == 0) {
            set_palette(file.c_str());
        } else {
            *behaviour = TUI_MENU_STAY;
        }
    }
    return nullptr;
}

}  // namespace

tui_menu_t *uimenumedia_create_attach_menu()
{
    tui_menu_t *m = tui_menu_create("Attach Images", 1);
    const char *const labels[] = {"Drive #_8:", "Drive #_9:", "Drive #1_0:", "Drive #1_1:"};
    // The unit serves twice: unit - 8 picks the label, so unit 10 takes labels[2], and the unit
    // itself becomes the callback's parameter.
    for (int unit = 8; unit <= 11; unit++) {
        char help[64];
        std::snprintf(help, sizeof help, "Attach disk image for disk drive #%d", unit);
        tui_menu_add_item(m, labels[unit - 8], help, disk_attach, unit, 30, TUI_MENU_STAY);
    }
    tui_menu_add_item(m, "Autostart _Drive #8",
                      "Reset the emulator and run the first program in the disk in drive 8",
                      autostart_unit, 8, 0, TUI_MENU_CLOSE_ALL);
    tui_menu_add_submenu(m, "Create _blank disk & attach",
                         "Create a blank disk image and attach it to drive #8", create_disk_menu(),
                         nullptr, 0, 0);
    tui_menu_t *flip = tui_menu_create(nullptr, 1);
    tui_menu_add(flip, fliplist_items);
    tui_menu_add_submenu(m, "_Fliplist for Drive #8...",
                         "Select, add or remove disk images from the flip list", flip, nullptr, 0,
                         0);
    tui_menu_add_separator(m);
    tui_menu_add_item(m, "_Tape:", "Attach tape image for cassette player (device #1)",
                      tape_attach, 0, 30, TUI_MENU_STAY);
    tui_menu_add_item(m, "Autostart Ta_pe",
                      "Reset the emulator and run the first program on the tape image",
                      autostart_unit, 1, 0, TUI_MENU_CLOSE_ALL);
    return m;
}

tui_menu_t *uimenumedia_create_detach_menu()
{
    tui_menu_t *m = tui_menu_create("Detach Images", 1);
    // In the same order as the units from 8 up, since the loop indexes it with unit - 8.
    const char *const labels[] = {"Drive #_8:", "Drive #_9:", "Drive #1_0:", "Drive #1_1:"};
    for (int unit = 8; unit <= 11; unit++) {
        char help[64];
        std::snprintf(help, sizeof help, "Remove disk from disk drive #%d", unit);
        tui_menu_add_item(m, labels[unit - 8], help, disk_detach, unit, 30, TUI_MENU_STAY);
    }
    tui_menu_add_separator(m);
    tui_menu_add_item(m, "_Tape:", "Remove tape from cassette player (device #1)", tape_detach, 0,
                      30, TUI_MENU_STAY);
    return m;
}

tui_menu_t *uimenumedia_create_datasette_control_menu()
{
    tui_menu_t *m = tui_menu_create("Datassette control", 1);
    tui_menu_add(m, datasette_items);
    return m;
}

tui_menu_t *uimenumedia_create_freeze_menu()
{
    tui_menu_t *m = tui_menu_create("Freeze Commands", 1);
    // The snapshot parameters get a submenu of their own, so name and flags can be set before "D_o
    // it!" writes the file.
    tui_menu_t *w = tui_menu_create(nullptr, 1);
    tui_menu_add(w, write_snapshot_items);
    tui_menu_add_submenu(m, "_Write Snapshot", "Write a snapshot file", w, nullptr, 0, 0);
    tui_menu_add_item(m, "_Load Snapshot", "Load a snapshot file", load_snapshot, 0, 0,
                      TUI_MENU_CLOSE_ALL);
    return m;
}

tui_menu_t *uimenumedia_create_color_set_menu()
{
    tui_menu_t *m = tui_menu_create("Color Set", 1);
    for (const palette_row_t &row : palettes) {
        // The parameter is the row's index, which palette_choice uses for both the file to set and
        // the mark.
        tui_menu_add_item(m, row.label, row.help, palette_choice, static_cast<int>(&row - palettes),
                          0, TUI_MENU_CLOSE);
    }
    tui_menu_add_item(m, "C_ustom", "Load a custom palette", custom_palette, 0, 0,
                      TUI_MENU_CLOSE);
    return m;
}

void uimenumedia_add_cartridge_items(tui_menu_t *attach_menu, tui_menu_t *detach_menu)
{
    // The two menus are handled separately and either may be null, because their builders are
    // allowed to return null.
    if (attach_menu != nullptr) {
        tui_menu_add_separator(attach_menu);
        tui_menu_t *c = tui_menu_create("Attach cartridge", 1);
        tui_menu_add(c, cartridge_items);
        tui_menu_add_submenu(attach_menu, "_Cartridge:", "Attach a cartridge image", c,
                             cartridge_value, 0, 30);
    }
    if (detach_menu != nullptr) {
        tui_menu_add_separator(detach_menu);
        tui_menu_add_item(detach_menu, "_Cartridge:", "Detach attached cartridge image",
                          cartridge_detach, 0, 30, TUI_MENU_STAY);
    }
}

const char *uimenumedia_palette_value()
{
    // Rows are matched by the stored file name. A null setting matches none and gives "Custom",
    // like any file outside the table.
    const char *file = resources_get_string("PaletteFile");
    for (const palette_row_t &row : palettes) {
        if (file != nullptr && std::strcmp(file, row.file) == 0) {
            return row.shown;
        }
    }
    return "Custom";
}

int uimenumedia_trigger_freeze()
{
    cartridge_trigger_freeze();
    return 0;
}

int uimenumedia_select_file(const char *title, const char *pattern, std::string *file)
{
    // The empty directory and default name leave the starting point to the selector. The null
    // arguments switch off the preview and its results.
    return choose_file(title, "", pattern, "", nullptr, file, nullptr, nullptr);
}

void uimenumedia_reset_for_tests()
{
    // Assigning a fresh object restores every start value, so a field added later is covered
    // without a change here.
    state = media_state_t{};
}
