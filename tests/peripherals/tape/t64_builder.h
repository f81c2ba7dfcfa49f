// T64 images built by the tests: a header, the directory records and the
// files' data, with fields that can be set to malformed values.
#pragma once

#include <string>
#include <vector>

#include "core/types.h"

struct t64_entry_t {
    BYTE entry_type = 1;
    WORD start = 0x0801;
    WORD end = 0;  // 0: start + data size
    std::string name;  // padded with blanks to 16
    std::vector<BYTE> data;
};

// A negative count stands for "work it out", so a test can still write 0 as a wrong count. The
// counts change only the two header fields; how many records are laid out follows entries.size().
struct t64_image_t {
    std::string signature = "C64 tape image file";
    std::string tape_name = "TEST TAPE";
    int num_entries = -1;  // -1: the number of entries
    int num_used = -1;     // -1: the entries of type 1
    std::vector<t64_entry_t> entries;

    std::vector<BYTE> bytes() const
    {
        // Header and records are sized first and the data is appended behind them, so with three
        // entries the first file's data starts at 64 + 96 = 160.
        std::vector<BYTE> out(64 + 32 * entries.size(), 0);
        for (size_t i = 0; i < 32 && i < signature.size(); i++) {
            out[i] = static_cast<BYTE>(signature[i]);
        }
        int used = 0;
        for (const t64_entry_t &e : entries) {
            used += e.entry_type == 1;
        }
        const int n = num_entries >= 0 ? num_entries : static_cast<int>(entries.size());
        const int u = num_used >= 0 ? num_used : used;
        put_word(out, 32, 0x0101);
        put_word(out, 34, static_cast<WORD>(n));
        put_word(out, 36, static_cast<WORD>(u));
        for (size_t i = 0; i < 24; i++) {
            out[40 + i] = i < tape_name.size() ? static_cast<BYTE>(tape_name[i]) : ' ';
        }
        for (size_t k = 0; k < entries.size(); k++) {
            const t64_entry_t &e = entries[k];
            const size_t rec = 64 + 32 * k;
            out[rec] = e.entry_type;
            out[rec + 1] = 0x82;
            put_word(out, rec + 2, e.start);
            // The sum wraps at 16 bits: start 0xff00 with 0x100 bytes gives an end of 0x0000.
            put_word(out, rec + 4, e.end != 0 ? e.end : static_cast<WORD>(e.start + e.data.size()));
            // Taken before the insert below, while the size of the image is still the place where
            // this file's data will begin.
            const DWORD offset = static_cast<DWORD>(out.size());
            for (int b = 0; b < 4; b++) {
                out[rec + 8 + b] = static_cast<BYTE>(offset >> (8 * b));
            }
            for (size_t i = 0; i < 16; i++) {
                out[rec + 16 + i] = i < e.name.size() ? static_cast<BYTE>(e.name[i]) : ' ';
            }
            out.insert(out.end(), e.data.begin(), e.data.end());
        }
        return out;
    }

    // Stores the low byte first; the caller must have sized the vector to hold at + 1.
    static void put_word(std::vector<BYTE> &out, size_t at, WORD v)
    {
        out[at] = static_cast<BYTE>(v & 0xff);
        out[at + 1] = static_cast<BYTE>(v >> 8);
    }
};
