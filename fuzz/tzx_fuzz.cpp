// TZX tapes through the converter of 64tzxtap.
#define main tzx_tool_main
#include "tools/64tzxtap/64tzxtap.cpp"
#undef main

// Hands the bytes straight to tzx_convert. A tzx_error counts as an ordinary refusal, while a
// result of fewer than 20 bytes aborts the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> file(data, data + size);
    try {
        const std::vector<uint8_t> tap = tzx_convert(file);
        if (tap.size() < 20) {
            std::fprintf(stderr, "a TAP image without its header\n");
            std::abort();
        }
    } catch (const tzx_error &) {
    }
    return 0;
}
