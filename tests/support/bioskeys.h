// BIOS keys for the text screens in tests: each key is sent as the scan
// codes that make it (US layout, Shift for capitals and shifted signs, Alt
// for 256 + a letter's scan code in the Alt range) through the keyboard
// stand-in, one key whenever a text screen waits for one on an empty queue.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Thrown by a wait for a key after the script is used up, so that a screen
// that wants more keys than expected fails the test instead of hanging.
struct bioskeys_used_up {};

// Keys as the BIOS gives them: characters, or 256 + scan code.
void bioskeys_script(const std::vector<int> &keys);
// The keys of a text, one per character.
std::vector<int> bioskeys_text(const char *text);
// Runs before each key of the script is sent, with its index: tests look at
// the screen there, while the screen waits for that key.
void bioskeys_set_observer(std::function<void(int)> observer);

// The text page as lines (characters through vgatext_cp437_to_ascii), and a
// crop of it: characters, or attributes as two hex digits a cell.
std::string bioskeys_screen_text(int x, int y, int width, int height);
std::string bioskeys_screen_attrs(int x, int y, int width, int height);

// Keys of the script not sent yet.
int bioskeys_left();
// The wait hook off and the script emptied.
void bioskeys_reset();
