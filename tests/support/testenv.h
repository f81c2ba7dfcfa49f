// Shared helpers of the test programs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Points the program's directory (settings file, log, "$$") at a fresh private
// directory, so that no test writes into the build tree or the user's home.
void testenv_init();

// The private directory of this test process.
const std::string &testenv_dir();

// A fresh, empty sub-directory of it.
std::string testenv_make_dir(const std::string &name);

std::string testenv_read_file(const std::string &path);
void testenv_write_file(const std::string &path, const std::string &content);

// Logs into the fresh file `name` of the private directory, unbuffered, so
// that it can be read back at any time; its path.
std::string testenv_log_to_file(const std::string &name);

// How many times text stands in all (overlapping ones counted).
size_t testenv_count(const std::string &all, const std::string &text);

// The calls separated by blanks, runs of equal ones folded into
// "<call>*<count>".
std::string testenv_fold_runs(const std::vector<std::string> &calls);

// Runs a program found on PATH in cwd (or here), its standard output into
// the file out (or nowhere), its errors nowhere; its exit status, or -1
// when it did not exit.
int testenv_run(const std::vector<std::string> &args, const std::string &cwd = "",
                const std::string &out = "");
