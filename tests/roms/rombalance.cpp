// Fills the zero bytes at the end of a ROM image so that the 16-bit sum of
// all its bytes becomes the given value: rombalance IN OUT SUM RESERVED.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: rombalance IN OUT SUM RESERVED\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "rombalance: cannot read `%s'\n", argv[1]);
        return 1;
    }
    std::vector<unsigned char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Base 0 accepts decimal, 0x and octal notation; the mask keeps the target in 16 bits.
    const unsigned long want = std::strtoul(argv[3], nullptr, 0) & 0xffff;
    const size_t reserved = std::strtoul(argv[4], nullptr, 0);
    // This check must come first: the loop below subtracts reserved from the unsigned size, which
    // would wrap around for a shorter image.
    if (image.size() < reserved) {
        std::fprintf(stderr, "rombalance: `%s' is too short\n", argv[1]);
        return 1;
    }
    unsigned long sum = 0;
    for (size_t i = 0; i < image.size(); i++) {
        if (i >= image.size() - reserved && image[i] != 0) {
            std::fprintf(stderr, "rombalance: the last %zu bytes of `%s' are not free\n", reserved, argv[1]);
            return 1;
        }
        sum += image[i];
    }
    // The mask makes the difference work modulo 65536: a target of 0x0010 with a sum of 0xfff0
    // needs 0x20 more.
    const unsigned long balance = (want - sum) & 0xffff;
    const size_t full = balance / 255;
    // One byte beyond the full ones holds the remainder: a balance of 1000 takes three 0xff and a
    // final 235, so four bytes. It also rejects a reserve of 0, which keeps image.back() off an
    // empty image.
    if (full + 1 > reserved) {
        std::fprintf(stderr, "rombalance: %zu bytes are too few\n", reserved);
        return 1;
    }
    for (size_t i = 0; i < full; i++) {
        image[image.size() - 2 - i] = 0xff;
    }
    image.back() = static_cast<unsigned char>(balance % 255);
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    return out.good() ? 0 : 1;
}
