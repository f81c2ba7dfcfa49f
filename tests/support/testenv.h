// Shared helpers of the test programs.
#pragma once

#include <string>

// Points the program's directory (settings file, log, "$$") at a fresh private
// directory, so that no test writes into the build tree or the user's home.
void testenv_init();

// The private directory of this test process.
const std::string &testenv_dir();

// A fresh, empty sub-directory of it.
std::string testenv_make_dir(const std::string &name);

std::string testenv_read_file(const std::string &path);
void testenv_write_file(const std::string &path, const std::string &content);
