// Monitor command lines: the tokens of each line under every start
// condition, then the lines parsed and run.
#include <cstdlib>
#include <string>

#include "fuzz_common.h"
#include "monitor/mon_lex.h"
#include "monitor/mon_parse.h"
#include "monitor_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_log();
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (int condition = MON_LEX_COMMAND; condition <= MON_LEX_ASM; condition++) {
        mon_lexer_t lexer;
        mon_lex_start(&lexer, text, condition, 1 + (size ? data[0] % 4 : 0));
        // A token takes at least one character, a condition change none.
        const size_t bound = 2 * size + 16;
        size_t tokens = 0;
        while (mon_lex_next(&lexer).kind != MON_TOK_END) {
            if (++tokens > bound) {
                std::fprintf(stderr, "the scanner does not reach the end, condition %d\n",
                             condition);
                std::abort();
            }
        }
    }

    fuzz_monitor_start(false);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        mon_parse_line(line.c_str());
        start = end + 1;
    }
    fuzz_monitor_stop();
    return 0;
}
