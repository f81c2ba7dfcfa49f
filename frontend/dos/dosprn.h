// DOS printer devices of the stand-in layer: the names DOS gives its printer
// ports open the matching Linux device; every other name is a file.
#pragma once

#include <cstdio>

// "PRN" and "LPT1" open /dev/lp0, "LPT2" /dev/lp1 (any case, with or
// without the colon); null when the stream cannot be opened.
FILE *dosprn_fopen(const char *name, const char *mode);
