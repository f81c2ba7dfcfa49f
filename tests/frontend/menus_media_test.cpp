// The image, snapshot, cartridge and palette menus on the whole machine,
// driven by scripted BIOS keys, with images in a temporary directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/c64rom_internal.h"
#include "c64/cartridge.h"
#include "c64/cia1_internal.h"
#include "c64/cia2_internal.h"
#include "c64/kbdbuf_internal.h"
#include "c64/keyboard_internal.h"
#include "c64/machine.h"
#include "c64/machine_internal.h"
#include "c64/maincpu_internal.h"
#include "core/log_internal.h"
#include "core/resources.h"
#include "core/resources_internal.h"
#include "core/sysfile.h"
#include "core/sysfile_internal.h"
#include "frontend/canvas.h"
#include "frontend/canvas_internal.h"
#include "frontend/dos/doskbd_internal.h"
#include "frontend/dos/vga.h"
#include "frontend/dos/vga_internal.h"
#include "frontend/dos/vgatext.h"
#include "frontend/pckbd.h"
#include "frontend/dos/vgatext_internal.h"
#include "frontend/tui.h"
#include "frontend/tui_internal.h"
#include "frontend/tuimenu.h"
#include "frontend/ui.h"
#include "frontend/ui_internal.h"
#include "frontend/uimenu_internal.h"
#include "frontend/uimenumedia_internal.h"
#include "frontend/vsync_internal.h"
#include "peripherals/autostart/autostart_internal.h"
#include "peripherals/disk/attach.h"
#include "peripherals/disk/fliplist.h"
#include "peripherals/disk/fliplist_internal.h"
#include "peripherals/disk/imagecontents.h"
#include "peripherals/disk/vdrive.h"
#include "peripherals/tape/datasette.h"
#include "peripherals/tape/t64_builder.h"
#include "peripherals/tape/tap.h"
#include "peripherals/tape/tape.h"
#include "peripherals/tape/tape_internal.h"
#include "sound/sid_internal.h"
#include "sound/sound_internal.h"
#include "support/bioskeys.h"
#include "support/machinesetup.h"
#include "support/testenv.h"
#include "video/vicii_internal.h"

namespace {

constexpr int K_ENTER = TUI_KEY_ENTER;

// Do-nothing hooks that SetUp places in ui_menu_visit_hooks, so scripted visits run without the
// real ones.
void quiet_suspend() {}
int quiet_resume()
{
    return 0;
}
int quiet_sound()
{
    return 0;
}
double no_speed()
{
    return 0;
}

// Joins key groups into one script, as in {'a', '8'}, the text "one" and Enter, which become a, 8,
// o, n, e, Enter. Positions in the joined list, counted from 0, are what look_at in run() refers
// to.
std::vector<int> keys(std::initializer_list<std::vector<int>> parts)
{
    std::vector<int> out;
    for (const std::vector<int> &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A file that cannot be examined gives -1, so comparing with -1 also checks that a file does not
// exist.
off_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Gives each test a freshly initialised machine with a new temporary directory as the working
// directory, so bare file names typed in the menus land in dir. Tests feed keys through run() and
// then check the machine, the files or the captured screen. The modules keep global state, which
// is why reset_all() runs both before and after a test.
class MediaMenus : public testing::Test {
protected:
    void SetUp() override
    {
        testenv_init();
        reset_all();
        dir = testenv_make_dir("media");
        // Saved before the chdir, since TearDown needs it to return.
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        testenv_log_to_file("media.log");
        ASSERT_EQ(resources_init("C64"), 0);
        sysfile_init("C64");
        ASSERT_EQ(sysfile_init_resources(), 0);
        ASSERT_EQ(machine_init_resources(), 0);
        resources_set_defaults();
        // Must follow resources_set_defaults(), which would put the default back over this path.
        ASSERT_EQ(resources_set_value(
                      "Directory", (std::string(ZEKO_TEST_ROM_DIR) + ";" + ZEKO_DATA_DIR).c_str()),
                  0);
        vga_use_headless(1);
        ASSERT_EQ(canvas_init(), 0);
        // The initialiser goes by position, so the order here has to match the members of the hook
        // structure.
        ui_menu_visit_hooks = {quiet_sound, no_speed, no_speed, quiet_suspend, quiet_resume,
                               quiet_suspend};
        ASSERT_EQ(machine_init(), 0);
        // As in a menu visit: the BIOS reads the keys, not the emulation.
        pckbd_uninstall();
        vgatext_set_mode(25);
        root = ui_main_menu();
        ASSERT_NE(root, nullptr);
    }
    void TearDown() override
    {
        bioskeys_reset();
        attach_detach_disk_image(-1);
        tape_image_detach();
        // Set only by the test that watches the deck. The table of operations is global, so the
        // real function has to be back in it before another test attaches a tape; the null marks
        // it as restored.
        if (real_set_tape_image != nullptr) {
            tape_tap_ops.set_tape_image = real_set_tape_image;
            real_set_tape_image = nullptr;
        }
        cartridge_detach_image();
        reset_all();
        EXPECT_EQ(chdir(old_cwd), 0);
    }
    static void reset_all()
    {
        machine_shutdown();
        uimenu_reset_for_tests();
        uimenumedia_reset_for_tests();
        ui_reset_for_tests();
        tui_reset_for_tests();
        doskbd_reset_for_tests();
        vgatext_reset_for_tests();
        autostart_reset_for_tests();
        fliplist_reset_for_tests();
        machinesetup_reset_machine();
    }

    // The main menu on the keys; Tab closes it when the keys leave it open.
    // The screen while the key at look_at waits goes to *seen.
    void run(std::vector<int> script, bool closes_all = false, int look_at = -1,
             std::string *seen = nullptr)
    {
        // The added Tab has the index script.size() before the push, so a look_at of that value
        // shows the screen left by the last scripted key: with {'d'}, index 1 is the open detach
        // menu. Pass closes_all when the keys close everything themselves, or the unread Tab fails
        // the check below.
        if (!closes_all) {
            script.push_back(TUI_KEY_TAB);
        }
        bioskeys_script(script);
        if (seen != nullptr) {
            // The lambda copies the pointer, not the string, so the text goes straight into the
            // caller's variable.
            bioskeys_set_observer([=](int i) {
                if (i == look_at) {
                    *seen = bioskeys_screen_text(0, 0, 80, 25);
                }
            });
        }
        tui_menu_update(root);
        try {
            // A script that is too short ends in the exception, which becomes an ordinary test
            // failure instead of leaving the menus waiting for input.
            EXPECT_EQ(tui_menu_handle(root, 0), 1);
        } catch (const bioskeys_used_up &) {
            ADD_FAILURE() << "the menus wanted more keys";
        }
        // The opposite mistake: keys left over mean the menus closed earlier than the script
        // expected.
        EXPECT_EQ(bioskeys_left(), 0);
        // The observer holds a pointer to the caller's string, so it must not outlive this call.
        bioskeys_set_observer(nullptr);
    }

    // Builds a disk with cc1541 holding the same small BASIC program, 10 PRINT"HI", under the
    // names first and second. A failure is only recorded with EXPECT, because ASSERT cannot be
    // used in a function that returns a value.
    std::string make_d64(const std::string &name)
    {
        const std::string prg = dir + "/hello.prg";
        testenv_write_file(prg, std::string("\x01\x08\x0b\x08\x0a\x00\x99\x22\x48\x49\x22\x00\x00\x00", 14));
        const std::string path = dir + "/" + name;
        const std::string cmd = "cc1541 -q -n 'media' -i zk -f first -w " + prg + " -f second -w " +
                                prg + " " + path + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return path;
    }

    // The TAP the datasette holds, seen on its way into the deck.
    static tap_t *deck;
    // These are static because the table of tape operations takes a plain function pointer.
    // seen_tape_image notes the tape and passes it on, so the datasette still receives it.
    static void (*real_set_tape_image)(tap_t *);
    static void seen_tape_image(tap_t *tap)
    {
        deck = tap;
        real_set_tape_image(tap);
    }

    std::string dir;
    char old_cwd[4096] = "";
    tui_menu_t *root = nullptr;
};

tap_t *MediaMenus::deck = nullptr;
void (*MediaMenus::real_set_tape_image)(tap_t *) = nullptr;

TEST_F(MediaMenus, DiskAttachedThroughTheSelectorOnceAndDetached)
{
    const std::string image = make_d64("one.d64");
    run(keys({{'a', '8'}, bioskeys_text("one"), {K_ENTER}}));
    ASSERT_NE(attach_get_disk_name(8), nullptr);
    EXPECT_EQ(std::string(attach_get_disk_name(8)), image);
    // Kept to compare below: the same image pointer after the second visit shows that the disk was
    // not attached anew.
    const void *first = attach_get_vdrive(8)->image;

    // The selector opens on the attached image; choosing it again attaches nothing.
    std::string screen;
    // Index 2 is the Enter, so the screen is taken while the selector is still open.
    run({'a', '8', K_ENTER}, false, 2, &screen);
    EXPECT_NE(screen.find("Attach a disk image"), std::string::npos) << screen;
    EXPECT_EQ(attach_get_vdrive(8)->image, first);

    // Both menus show it; the detach menu removes it.
    run({'d'}, false, 1, &screen);
    // Looking for just the last 20 characters leaves room for a menu that shortens long paths; the
    // path must be at least that long.
    EXPECT_NE(screen.find(image.substr(image.size() - 20)), std::string::npos) << screen;
    run({'d', '8'});
    EXPECT_EQ(attach_get_disk_name(8), nullptr);
    run({'d'}, false, 1, &screen);
    EXPECT_NE(screen.find("(none)"), std::string::npos) << screen;
}

TEST_F(MediaMenus, ProgramPickedInThePreviewAutostartsAndClosesAllMenus)
{
    make_d64("two.d64");
    ASSERT_EQ(autostart_get_state(), AUTOSTART_NONE);
    // Space previews; Down, Enter picks the second program.
    run(keys({{'a', '8'}, bioskeys_text("two"), {' ', TUI_KEY_DOWN, K_ENTER}}), true);
    EXPECT_EQ(autostart_get_state(), AUTOSTART_HASDISK);
}

TEST_F(MediaMenus, TapeAttachedAutostartedAndDetached)
{
    t64_image_t t64;
    t64_entry_t game;
    game.name = "GAME";
    game.data = {0x0b, 0x08, 0x0a, 0x00, 0x9e, '2', '0', '6', '1', 0, 0, 0, 0x60};
    t64.entries.push_back(game);
    const std::vector<BYTE> bytes = t64.bytes();
    const std::string image = dir + "/game.t64";
    testenv_write_file(image, std::string(bytes.begin(), bytes.end()));

    std::string screen;
    // Index 5 is the last letter of "game", so the screen shows the selector before Enter is read.
    run(keys({{'a', 't'}, bioskeys_text("game"), {K_ENTER}}), false, 5, &screen);
    ASSERT_NE(tape_get_file_name(), nullptr);
    EXPECT_EQ(std::string(tape_get_file_name()), image);
    EXPECT_NE(screen.find("game.t64"), std::string::npos) << screen;

    ASSERT_EQ(autostart_get_state(), AUTOSTART_NONE);
    run({'a', 'p'}, true);
    EXPECT_EQ(autostart_get_state(), AUTOSTART_HASTAPE);

    run({'d', 't'});
    EXPECT_EQ(tape_get_file_name(), nullptr);

    // Not a tape at all.
    testenv_write_file(dir + "/junk.t64", "junk");
    // The first Enter chooses the file; the second, at index 7, answers the error message, which
    // is on the screen while that key waits.
    run(keys({{'a', 't'}, bioskeys_text("junk"), {K_ENTER, K_ENTER}}), false, 7, &screen);
    EXPECT_NE(screen.find("Invalid tape image."), std::string::npos) << screen;
    EXPECT_EQ(tape_get_file_name(), nullptr);
}

TEST_F(MediaMenus, DatasetteButtonsReachTheDeck)
{
    std::vector<BYTE> pulses(64, 0x30);
    std::string tap = "C64-TAPE-RAW";
    // The length is explicit because the string contains NULs. These four bytes follow the 12-byte
    // signature, and the loop adds the data size with the low byte first: 64 becomes 40 00 00 00.
    tap += std::string("\x01\0\0\0", 4);
    for (int i = 0; i < 4; i++) {
        tap += static_cast<char>((pulses.size() >> (8 * i)) & 0xff);
    }
    tap.append(pulses.begin(), pulses.end());
    testenv_write_file(dir + "/deck.tap", tap);
    // The real function has to be saved before the replacement goes in, and both must happen
    // before the attach that hands the tape over.
    real_set_tape_image = tape_tap_ops.set_tape_image;
    tape_tap_ops.set_tape_image = seen_tape_image;
    deck = nullptr;
    run(keys({{'a', 't'}, bioskeys_text("deck"), {K_ENTER}}));
    ASSERT_NE(deck, nullptr);

    // Each row expects a different mode from the row before it, so a key that does nothing is
    // noticed. Reset comes after record for this reason, as it also ends in stop.
    const struct {
        int key;
        int mode;
    } cases[] = {
        {'s', DATASETTE_CONTROL_START},  {'t', DATASETTE_CONTROL_STOP},
        {'f', DATASETTE_CONTROL_FORWARD}, {'r', DATASETTE_CONTROL_REWIND},
        {'c', DATASETTE_CONTROL_RECORD}, {'e', DATASETTE_CONTROL_STOP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<char>(c.key));
        run({'e', c.key}, true);
        EXPECT_EQ(deck->mode, c.mode);
    }
    // Reset rewinds to the start.
    deck->current_file_seek_position = 10;
    run({'e', 'e'}, true);
    EXPECT_EQ(deck->current_file_seek_position, 0);
}

TEST_F(MediaMenus, FlipListAddsAndStepsThroughTwoImages)
{
    const std::string first = make_d64("first.d64");
    const std::string second = make_d64("second.d64");
    // After the selector closes, the attach menu is still open, so f and a go on to the flip list
    // in the same visit and add the disk just attached.
    run(keys({{'a', '8'}, bioskeys_text("first"), {K_ENTER}, {'f', 'a'}}));
    run(keys({{'a', '8'}, bioskeys_text("second"), {K_ENTER}, {'f', 'a'}}));
    ASSERT_NE(attach_get_disk_name(8), nullptr);
    EXPECT_EQ(std::string(attach_get_disk_name(8)), second);
    int entries = 0;
    for (fliplist_entry_t *e = fliplist_get_head(8); e != nullptr; e = fliplist_get_next(e)) {
        entries++;
    }
    EXPECT_EQ(entries, 2);

    // The steps start with second attached and wrap around in both directions: next gives first,
    // then second; previous gives first, then second again.
    const struct {
        int key;
        const std::string *attached;
    } steps[] = {{'n', &first}, {'n', &second}, {'p', &first}, {'p', &second}};
    for (const auto &s : steps) {
        SCOPED_TRACE(static_cast<char>(s.key));
        run({'a', 'f', s.key}, true);
        ASSERT_NE(attach_get_disk_name(8), nullptr);
        EXPECT_EQ(std::string(attach_get_disk_name(8)), *s.attached);
    }
}

TEST_F(MediaMenus, BlankDisksNamedByTypeAndNeverOverwrittenUnasked)
{
    // The rows cover an extension added to suit the type, blanks trimmed from both ends, and a
    // typed extension that is kept. A D64 has 683 blocks of 256 bytes, 174848 in all; a D71 has
    // twice that, 349696.
    const struct {
        int type_key;
        const char *typed;
        const char *file;
        off_t size;
    } cases[] = {
        {'7', "mydisk", "mydisk.d71", 349696},
        {'6', "  plain  ", "plain.d64", 174848},
        {'7', "mydisk.img", "mydisk.img", 349696},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        // The menu remembers the name from the previous round, so End and 40 Backspaces empty the
        // field before typing. That is enough for names of up to 40 characters.
        run(keys({{'a', 'b', 't', c.type_key, 'n'},
                  {TUI_KEY_END}, std::vector<int>(40, TUI_KEY_BACKSPACE),
                  bioskeys_text(c.typed),
                  {K_ENTER, 'f'},
                  bioskeys_text("media,zk"),
                  {K_ENTER, 'c'}}));
        EXPECT_EQ(size_of(dir + "/" + c.file), c.size);
    }
    // cc1541 takes the D64 as an image and writes a file to it; its
    // directory then holds the disk name and ID given.
    const std::string prg = dir + "/hello.prg";
    testenv_write_file(prg, std::string("\x01\x08\x00\x00", 4));
    ASSERT_EQ(std::system(("cc1541 -f added -w " + prg + " " + dir + "/plain.d64 >/dev/null 2>&1").c_str()), 0);
    image_contents_t *contents = imagecontents_read_disk((dir + "/plain.d64").c_str());
    ASSERT_NE(contents, nullptr);
    // Comparing only the start keeps padding after the name out of the test. The disk name reads
    // back in lower case as typed in the menu, while the file name cc1541 wrote reads back in
    // capitals.
    EXPECT_EQ(std::string(contents->name).substr(0, 5), "media");
    EXPECT_EQ(std::string(contents->id).substr(0, 2), "zk");
    ASSERT_NE(contents->file_list, nullptr);
    EXPECT_EQ(std::string(contents->file_list->name).substr(0, 5), "ADDED");
    // The caller owns the contents and must free them.
    imagecontents_destroy(contents);

    // An existing file: N keeps it byte for byte, also one attached to a drive.
    testenv_write_file(dir + "/keep.d64", "not a disk");
    run(keys({{'a', 'b', 't', '6', 'n'}, {TUI_KEY_END}, std::vector<int>(40, TUI_KEY_BACKSPACE), bioskeys_text("keep.d64"),
              {K_ENTER, 'c', 'n'}}));
    EXPECT_EQ(testenv_read_file(dir + "/keep.d64"), "not a disk");
    // Relies on the previous visit: the name keep.d64 and type 6 are still set, so 8 creates and
    // attaches that disk once y allows the replacement. The attached name is the relative one that
    // was typed.
    run(keys({{'a', 'b', '8', 'y'}}));
    EXPECT_EQ(size_of(dir + "/keep.d64"), 174848);
    ASSERT_NE(attach_get_disk_name(8), nullptr);
    EXPECT_EQ(std::string(attach_get_disk_name(8)), "keep.d64");

    // Without a name.
    uimenumedia_reset_for_tests();
    std::string screen;
    run({'a', 'b', 'c', K_ENTER}, false, 3, &screen);
    EXPECT_NE(screen.find("Specify a disk image name."), std::string::npos) << screen;
}

TEST_F(MediaMenus, SnapshotWrittenAskedBeforeReplacingAndLoaded)
{
    std::string screen;
    // The name typed here stays in the menu, so the later visits go straight to o. Index 9 is the
    // last Enter, which dismisses the message.
    run(keys({{'f', 'w', 'f'}, bioskeys_text("snap"), {K_ENTER, 'o'}, {K_ENTER}}), false, 9,
        &screen);
    EXPECT_NE(screen.find("Snapshot saved successfully."), std::string::npos) << screen;
    const std::string file = dir + "/snap.zsf";
    const std::string written = testenv_read_file(file);
    // The file must be larger than the 64K of RAM alone.
    ASSERT_GT(written.size(), 65536u);

    // Changing one byte of RAM makes a new snapshot differ from the first, so the file comparisons
    // can tell a refused write from a real one. The same byte is looked for after loading.
    mem_ram[0x1234] = 0x5a;
    run({'f', 'w', 'o', 'n'});
    EXPECT_EQ(testenv_read_file(file), written);
    run({'f', 'w', 'o', 'y', K_ENTER});
    EXPECT_NE(testenv_read_file(file), written);
    // No file under the .new name may remain beside the finished snapshot.
    EXPECT_EQ(size_of(dir + "/snap.zsf.new"), -1);

    // Cleared first, so that $5A can come only from the snapshot.
    mem_ram[0x1234] = 0;
    run(keys({{'f', 'l'}, bioskeys_text("snap"), {K_ENTER}}), true);
    EXPECT_EQ(mem_ram[0x1234], 0x5a);

    // A snapshot that cannot be read.
    testenv_write_file(dir + "/bad.zsf", "nothing");
    // A failed load leaves the menus open, unlike the good one above, so a second Enter answers
    // the message and run() adds its Tab.
    run(keys({{'f', 'l'}, bioskeys_text("bad"), {K_ENTER, K_ENTER}}), false, 6, &screen);
    EXPECT_NE(screen.find("Cannot load snapshot."), std::string::npos) << screen;
}

TEST_F(MediaMenus, CartridgeAttachedByTypeAndDetached)
{
    // Exactly 8192 bytes, the size of the generic 8KB type chosen with the key 8.
    testenv_write_file(dir + "/game.bin", std::string(8192, '\x11'));
    run(keys({{'a', 'c', '8'}, bioskeys_text("game"), {K_ENTER}}));
    ASSERT_NE(cartridge_get_file_name(), nullptr);
    EXPECT_EQ(std::string(cartridge_get_file_name()), dir + "/game.bin");
    EXPECT_EQ(cartridge_type, CARTRIDGE_GENERIC_8KB);

    std::string screen;
    testenv_write_file(dir + "/short.bin", "xx");
    // Two bytes are too few for a cartridge image; index 9 is the Enter that answers the message.
    run(keys({{'a', 'c', '1'}, bioskeys_text("short"), {K_ENTER, K_ENTER}}), false, 9, &screen);
    EXPECT_NE(screen.find("Invalid cartridge image."), std::string::npos) << screen;

    run({'d', 'c'});
    EXPECT_EQ(cartridge_get_file_name(), nullptr);
}

TEST_F(MediaMenus, ColorSetRowsSetThePaletteFile)
{
    // The default row comes last, when PaletteFile still holds amber, so that row has to change
    // the setting as well.
    const struct {
        int key;
        const char *file;
        const char *shown;
    } cases[] = {
        {'v', "vivid", "Vivid"},  {'s', "soft", "Soft"},          {'m', "mono", "Monochrome"},
        {'g', "green", "Green monitor"}, {'a', "amber", "Amber monitor"}, {'d', "default", "Default"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::string screen;
        // Index 3 is the added Tab, so the screen already shows the result of the choice.
        run({'v', 'p', c.key}, false, 3, &screen);
        EXPECT_STREQ(resources_get_string("PaletteFile"), c.file);
        EXPECT_NE(screen.find(c.shown), std::string::npos) << screen;
    }
    // A palette outside the table, and one that is refused.
    testenv_write_file(dir + "/mine.zpl", testenv_read_file(std::string(ZEKO_DATA_DIR) + "/mono.zpl"));
    std::string screen;
    run(keys({{'v', 'p', 'u'}, bioskeys_text("mine"), {K_ENTER}}), false, 8, &screen);
    EXPECT_EQ(std::string(resources_get_string("PaletteFile")), dir + "/mine.zpl");
    EXPECT_NE(screen.find("Custom"), std::string::npos) << screen;
    testenv_write_file(dir + "/broken.zpl", "zz\n");
    run(keys({{'v', 'p', 'u'}, bioskeys_text("broken"), {K_ENTER, K_ENTER}}), false, 10, &screen);
    EXPECT_NE(screen.find("Invalid palette file"), std::string::npos) << screen;
    // The refused file must leave the previous palette in place.
    EXPECT_EQ(std::string(resources_get_string("PaletteFile")), dir + "/mine.zpl");
}

}  // namespace
