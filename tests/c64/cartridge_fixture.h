// Cartridge images made by the tests (raw dumps and CRT files with their
// 64-byte header and 16-byte packets, big-endian) and the memory map set up
// with the cartridge's hooks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "c64/c64mem.h"
#include "c64/c64mem_internal.h"
#include "c64/cartridge.h"
#include "c64/cartridge_internal.h"
#include "c64/maincpu.h"
#include "c64/maincpu_internal.h"
#include "core/interrupt.h"
#include "core/log_internal.h"
#include "support/testenv.h"

namespace cartfix {

using Bytes = std::vector<BYTE>;

// The byte at offset o of the test data numbered k: differs between every
// pair of pieces at the offsets the tests look at.
inline BYTE img(int k, int o) { return static_cast<BYTE>(k * 0x21 + o * 3 + (o >> 8) * 5 + 1); }

inline Bytes piece(int k, size_t length)
{
    Bytes b(length);
    for (size_t o = 0; o < length; o++) {
        b[o] = img(k, static_cast<int>(o));
    }
    return b;
}

// Raw dump: 8 KB pieces 0, 1, ... (the last one cut to the length), with an
// optional 2-byte load address in front.
inline Bytes raw(size_t length, bool load_address = false)
{
    Bytes b;
    if (load_address) {
        b = {0x00, 0x80};
    }
    for (size_t done = 0; done < length; done += 0x2000) {
        const size_t n = std::min<size_t>(0x2000, length - done);
        Bytes p = piece(static_cast<int>(done / 0x2000), n);
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

struct chip_t {
    int bank;
    int load;      // high byte of the load address
    int size;      // high byte of the ROM size
    int k;         // its data are piece(k, ...)
    int data = -1; // bytes of data that follow, -1: size x 256
};

inline void put_be(Bytes &b, size_t at, unsigned value, int n)
{
    for (int i = 0; i < n; i++) {
        b[at + i] = static_cast<BYTE>(value >> (8 * (n - 1 - i)));
    }
}

inline Bytes crt(int hw_type, const std::vector<chip_t> &chips, int exrom = 0, int game = 1)
{
    Bytes b(64, 0);
    const char sig[] = "C64 CARTRIDGE   ";
    std::copy(sig, sig + 16, b.begin());
    put_be(b, 16, 64, 4);
    put_be(b, 20, 0x0100, 2);
    put_be(b, 22, static_cast<unsigned>(hw_type), 2);
    b[24] = static_cast<BYTE>(exrom);
    b[25] = static_cast<BYTE>(game);
    const char name[] = "ZEKO TEST";
    std::copy(name, name + sizeof name - 1, b.begin() + 32);
    for (const chip_t &c : chips) {
        const size_t length = c.data >= 0 ? static_cast<size_t>(c.data) : static_cast<size_t>(c.size) * 0x100;
        Bytes h(16, 0);
        const char tag[] = "CHIP";
        std::copy(tag, tag + 4, h.begin());
        put_be(h, 4, static_cast<unsigned>(16 + c.size * 0x100), 4);
        put_be(h, 10, static_cast<unsigned>(c.bank), 2);
        put_be(h, 12, static_cast<unsigned>(c.load << 8), 2);
        put_be(h, 14, static_cast<unsigned>(c.size << 8), 2);
        b.insert(b.end(), h.begin(), h.end());
        Bytes p = piece(c.k, length);
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

// Four 8 KB packets of banks 0-3 at $8000.
inline std::vector<chip_t> four_8k()
{
    return {{0, 0x80, 0x20, 0}, {1, 0x80, 0x20, 1}, {2, 0x80, 0x20, 2}, {3, 0x80, 0x20, 3}};
}

inline std::string write(const std::string &name, const Bytes &b)
{
    const std::string path = testenv_dir() + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f != nullptr) {
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
    return path;
}

// An image that attaches as the loaded type t (a raw type, or the hardware
// type of a CRT; 6 is the raw Expert); the type to attach it with.
inline int image_for(int t, std::string *path)
{
    switch (t) {
    case -2: *path = write("c16.bin", raw(0x4000)); return t;
    case -3: *path = write("c8.bin", raw(0x2000)); return t;
    case -4: *path = write("ss4.bin", raw(0x8000)); return t;
    case -11: *path = write("ieee.bin", raw(0x1000)); return t;
    case -12: *path = write("ss5.bin", raw(0x10000)); return t;
    case 6: path->clear(); return t;
    case -6: *path = write("ultimax.crt", crt(0, {{0, 0xe0, 0x20, 0}})); return 0;
    default: break;
    }
    std::vector<chip_t> chips;
    switch (t) {
    case 1: case 9: chips = four_8k(); break;
    case 2: case 4: chips = {{0, 0x80, 0x20, 0}, {0, 0xa0, 0x20, 1}}; break;
    case 3:
        chips = {{0, 0x80, 0x40, 0}, {1, 0x80, 0x40, 2}, {2, 0x80, 0x40, 4}, {3, 0x80, 0x40, 6}};
        break;
    case 5: case 7: case 15: case 17:
        for (int b = 0; b < 16; b++) {
            chips.push_back({b, 0x80, 0x20, b});
        }
        break;
    case 8:
        chips = {{0, 0x80, 0x40, 0}, {1, 0x80, 0x40, 2}, {2, 0x80, 0x40, 4}, {3, 0x80, 0x40, 6}};
        break;
    case 11: case 13: case 16: chips = {{0, 0x80, 0x40, 0}}; break;
    case 10: case 12: chips = {{0, 0x80, 0x20, 0}}; break;
    default: ADD_FAILURE() << "no image for type " << t; break;
    }
    *path = write("hw" + std::to_string(t) + ".crt", crt(t, chips));
    return 0;
}

// The memory map with its tables built, the cartridge's hooks in, the main
// processor's interrupt status and alarms ready; logs into a file.
class CartridgeFixture : public testing::Test {
protected:
    void SetUp() override
    {
        testenv_init();
        log_set_file(std::tmpfile());
        reset();
        maincpu_init();
        interrupt_cpu_status_init(&maincpu_int_status, MAINCPU_NUM_INT_SOURCES,
                                  &maincpu_opcode_info, &maincpu_clk);
        cartridge_init();
        mem_build_tables();
    }
    void TearDown() override { reset(); }
    static void reset()
    {
        cartridge_reset_for_tests();
        mem_reset_for_tests();
        maincpu_reset_for_tests();
    }
    // A reset as the processor serves it: the tables rebuilt, the start state.
    static void rebuild()
    {
        interrupt_cpu_status_init(&maincpu_int_status, MAINCPU_NUM_INT_SOURCES,
                                  &maincpu_opcode_info, &maincpu_clk);
        mem_build_tables();
    }
    static int nmi() { return interrupt_get_nmi(&maincpu_int_status, CARTRIDGE_INT_SOURCE); }
};

}  // namespace cartfix
