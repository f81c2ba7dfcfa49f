// The next-state table shared by every CIA timer.
#include "c64/ciacore.h"

WORD ciat_next_state_table[CIAT_TABLE_SIZE];

void ciat_init_table()
{
    for (unsigned int i = 0; i < CIAT_TABLE_SIZE; i++) {
        ciat_next_state_table[i] = ciat_next_state(i);
    }
}

namespace {

// Built before any chip runs, whether the machine starts or a drive's CIA
// is used alone.
[[maybe_unused]] const bool ciat_table_built = (ciat_init_table(), true);

}  // namespace
