// The VGA of the DOS stand-in: the graphics library's start and end, the
// switch between the 256-colour graphics modes and the 80-column text mode,
// and a model of the attribute controller's ports for the overscan (border)
// colour.
//
// Graphics modes go through Allegro 4: an 8-bit window under X11. There is no
// mode-X with a virtual screen there, so the mode-X card is always refused.
//
// Every mode is shown as a DOS monitor shows it: the program draws into the
// mode's own memory (Allegro's screen, of the mode's size), and the monitor
// shows that picture scaled by an integer factor inside a frame of the
// overscan colour (attribute register 11h), a tenth of the mode's width on
// the left and right and a tenth of its height above and below. The factor
// is the largest whose window fits the desktop with room for the window's
// decorations. The window is refreshed VGA_REFRESH_HZ times a second by a
// thread of its own; closing it ends the program as a SIGTERM does.
//
// Headless operation (tests): the library runs with SYSTEM_NONE and the
// "card" is a memory bitmap of the mode's size put in as Allegro's screen.
// Which cards accept a mode is chosen by the test, so the page-flipping and
// the failure paths can be tried too.
//
// Nothing here may be called while holding the IRQ lock.
#pragma once

#include <cstdint>

struct BITMAP;  // Allegro's bitmap

// Starts Allegro once; later calls give the first result again. 0, or -1 when
// it cannot be started. Registers the exit handler that runs the functions
// given to vga_at_library_exit and then marks the library as down, before
// Allegro's own exit handler runs.
int vga_library_init();
// 1 between a successful vga_library_init and the exit handler.
int vga_library_is_up();

using vga_exit_func_t = void (*)();
// fn runs at exit while the library is still up, newest first; a function
// given twice runs once.
void vga_at_library_exit(vga_exit_func_t fn);

// The cards of the graphics mode calls. VESA2L is the 8-bit window (linear),
// AUTODETECT any 8-bit mode the library finds, MODEX a mode with a virtual
// screen (refused outside headless operation).
enum vga_card_t : int { VGA_CARD_AUTODETECT = 0, VGA_CARD_VESA2L = 1, VGA_CARD_MODEX = 2 };

// An 8-bit graphics mode of width x height with a virtual screen of at least
// virtual_width x virtual_height (0: the mode's size). 0, or -1 when the card
// refuses it or the library is not up; the previous mode is gone either way.
int vga_set_graphics_mode(int card, int width, int height, int virtual_width,
                          int virtual_height);
// 80-column text mode with rows lines; the graphics mode (and its screen
// bitmap) is gone. Outside headless operation the text mode's picture
// (640 x 400 for 25 lines, 640 x rows * 8 else) is shown in the window,
// scaled and framed as a graphics mode is, with the 16 text colours as
// palette entries 0-15; the picture comes from vga_show_text_picture.
void vga_set_text_mode(int rows);
// Copies picture (8-bit, at least the text picture's size) into the text
// mode's picture and shows it now. -1 without a text window (headless, or
// a graphics mode).
int vga_show_text_picture(BITMAP *picture);
int vga_is_graphics_mode();
int vga_text_rows();

// The vertical retrace simulation the page flipping relies on: only recorded.
void vga_simulate_retrace(int on);
int vga_retrace_simulated();
// Page flips of a mode with a virtual screen: the visible part starts at
// (x, y). A flip is done at once, so vga_poll_scroll is always 0 (done).
// -1 when the mode has no virtual screen of that size.
int vga_request_scroll(int x, int y);
int vga_poll_scroll();
int vga_scroll_y();

// Port accesses: 3DAh (input status 1; reading it sets the attribute
// controller's flip-flop to index), 3C0h (attribute index and data, written
// alternately; reading gives the index) and 3C1h (attribute data read). Other
// ports read FFh and ignore writes.
inline constexpr uint16_t VGA_PORT_ATTRIBUTE = 0x3c0;
inline constexpr uint16_t VGA_PORT_ATTRIBUTE_READ = 0x3c1;
inline constexpr uint16_t VGA_PORT_INPUT_STATUS = 0x3da;
inline constexpr int VGA_ATTRIBUTE_OVERSCAN = 0x11;
inline constexpr int VGA_NUM_ATTRIBUTES = 0x15;

uint8_t vga_inportb(uint16_t port);
void vga_outportb(uint16_t port, uint8_t value);
// Register index (0-14h) of the attribute controller; 0 outside.
uint8_t vga_attribute_register(int index);
// The overscan colour (a palette index), register 11h.
uint8_t vga_overscan_color();

// How the monitor shows the current mode: the window's size, and where and
// how large the picture lies in it. All 0 in a text mode without a window.
struct vga_presentation_t {
    int scale;
    int window_width;
    int window_height;
    int picture_x;
    int picture_y;
    int picture_width;
    int picture_height;
};
inline constexpr int VGA_REFRESH_HZ = 70;

// The factor for a mode of width x height on a desktop of that size: the
// largest that fits with the decorations, at least 1; 2 when the desktop's
// size is not known (0).
int vga_scale_for_desktop(int width, int height, int desktop_width, int desktop_height);
// The frame around a mode's picture, in the mode's pixels.
void vga_border_of_mode(int width, int height, int *border_x, int *border_y);
vga_presentation_t vga_presentation();
// The monitor's bitmap (the window, or the headless monitor); null in text
// mode.
BITMAP *vga_monitor();
// Refreshes the monitor now from the visible part of the mode's memory. -1
// in text mode. Headless operation has no refresh thread: the tests call it.
int vga_present();

// Headless operation; call before vga_library_init.
void vga_use_headless(int on);
// The desktop size headless operation pretends (0: not known; the default).
void vga_headless_set_desktop(int width, int height);
// Which cards accept modes in headless operation: bit (1 << card). The
// default accepts all but MODEX.
void vga_headless_set_cards(unsigned mask);
