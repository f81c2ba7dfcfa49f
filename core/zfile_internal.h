// Test seams of zfile: used by the tests and the test drivers only.
#pragma once

// Closes every listed stream without packing, removes the temporary copies and
// brings the layer back to its state before first use.
void zfile_reset_for_tests();

#include <cstdio>
#include <string>

// The member a listing names, as the archiver of that index (0 unzip, 1 lha)
// printed it: whether one was found, the member, whether it is the first part
// of a zipcode set, and the member lines counted.
bool zfile_scan_listing_for_tests(int archiver, FILE *listing, std::string *member,
                                  bool *zipcode, int *members);

// What the zipcode and Lynx detectors make of the file, unpacking nothing:
// ZFILE_TYPE_ZIPCODE, ZFILE_TYPE_LYNX or ZFILE_TYPE_PLAIN.
int zfile_detect_for_tests(const char *name);
