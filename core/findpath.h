// Finding a file along a ';'-separated list of directories.
#pragma once

// A name containing '/' is a path: made absolute against the current
// directory and normalised ("//", "." and ".." removed), without an existence
// test. Any other name is searched in each directory of path_list in turn;
// the first regular file that passes access() with mode is returned. Returns
// a new heap string, or null.
char *findpath_locate_file(const char *name, const char *path_list, int mode);
