// Whole-machine snapshots with a 1541 at hardware level.
#define SNAPSHOT_FUZZ_TRUE_DRIVE
#include "snapshot_fuzz.cpp"
