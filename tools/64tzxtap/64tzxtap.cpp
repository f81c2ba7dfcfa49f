// 64tzxtap: converts a TZX tape to a version-1 TAP image on standard output.
//
//   64tzxtap FILE.tzx
//
// Durations in the TZX are T-states of a 3.5 MHz clock, each pulse being the
// time between two level changes; two of them make one TAP pulse, in PAL
// cycles. Blocks of C64 tapes are converted; jumps and loops are followed,
// descriptive blocks skipped. Anything else, or a block whose lengths do not
// fit the file, ends the program with a message on standard error, exit
// status 1 and no output.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Kept as whole numbers so that put_pulse() can apply the ratio, about 0.2815 cycles per T-state,
// in integer arithmetic.
constexpr uint64_t tzx_tstates_per_second = 3500000;
constexpr uint64_t tzx_pal_cycles_per_second = 985248;
// The longest time that the three bytes of an escaped TAP pulse can hold; put_pulse() splits
// anything longer.
constexpr uint64_t tzx_max_long_pulse = 0xffffff;
// 256 MiB of pulse data. The bound also keeps the size within the four bytes the TAP header has
// for it.
constexpr size_t tzx_max_output = size_t{256} << 20;
// Counts blocks as they are run, repeats included. This ends a backward jump that cycles through
// blocks without pulses, where neither the steps nor the output would grow.
constexpr uint64_t tzx_max_blocks_run = uint64_t{1} << 24;
// Level changes plus direct-recording bytes of one tape: an hour of a dense
// turbo tape (longer than a side of any cassette), hours of direct recording
// at 44.1 kHz; also the end of loops of pulses too short to add output.
constexpr uint64_t tzx_max_steps = uint64_t{1} << 25;

// Thrown for a tape that cannot be converted; main() turns it into the message and exit status 1.
struct tzx_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The pulses as TAP data: edges are paired, time is kept in T-states and
// turned into cycles from the running total, so rounding never adds up.
struct tzx_tap_writer_t {
    // Pulse bytes without the TAP header, which tzx_convert() puts in front once the size is
    // known.
    std::vector<uint8_t> data;
    uint64_t total_tstates = 0;  // of the TAP pulses written
    // What total_tstates came to in cycles, rounded. The next pulse is the difference between the
    // new end time and this one.
    uint64_t total_cycles = 0;
    uint64_t segment = 0;  // T-states since the last level change
    bool started = false;  // a level change has happened
    bool half = false;     // one half of a TAP pulse is waiting
    uint64_t half_tstates = 0;
    // 0 or 1, flipped by edge(). Generalized and direct-recording blocks compare it with the level
    // they need before deciding on a level change.
    int level = 0;
    // Not reset by finish(), so the limit holds for the tape as a whole and not for each block.
    uint64_t steps = 0;

    void step()
    {
        if (++steps > tzx_max_steps) {
            throw tzx_error("the tape is too long");
        }
    }

    // Appends one whole TAP pulse. Its length is the rounded end time minus the previous rounded
    // end time: two pulses of 4336 T-states end at 1220.58 and 2441.16 cycles, so they get 1221
    // and 1220 cycles, and both are written as the byte 153.
    void put_pulse(uint64_t tstates)
    {
        total_tstates += tstates;
        // Doubling the product and adding one divisor's worth makes the division below round to
        // nearest. The product needs 128 bits, as 64 would overflow beyond about 9.36e12 T-states.
        const unsigned __int128 scaled = static_cast<unsigned __int128>(total_tstates) *
                                             tzx_pal_cycles_per_second * 2 +
                                         tzx_tstates_per_second;
        const uint64_t end = static_cast<uint64_t>(scaled / (tzx_tstates_per_second * 2));
        uint64_t cycles = end - total_cycles;
        total_cycles = end;
        // A pulse too short to reach the next cycle writes nothing, but its T-states stay in the
        // total and lengthen a later pulse.
        if (cycles == 0) {
            return;
        }
        // The short form counts units of 8 cycles, rounded to nearest, and covers 4 to 2043 cycles
        // as 1 to 255. Zero cannot be a short pulse because that byte introduces the long form.
        const uint64_t n = (cycles + 4) / 8;
        if (n >= 1 && n <= 255) {
            data.push_back(static_cast<uint8_t>(n));
        } else {
            // Long form: a zero byte, then the exact cycle count in three bytes, low byte first. A
            // 20 second pause is 19704960 cycles and becomes two records, of 16777215 and 2927745
            // cycles.
            while (cycles > 0) {
                const uint64_t part = cycles > tzx_max_long_pulse ? tzx_max_long_pulse : cycles;
                data.insert(data.end(), {0, static_cast<uint8_t>(part), static_cast<uint8_t>(part >> 8),
                                         static_cast<uint8_t>(part >> 16)});
                cycles -= part;
            }
        }
        // Checked after every pulse, so the data can pass the limit by no more than the records of
        // one pulse.
        if (data.size() > tzx_max_output) {
            throw tzx_error("the tape is too long");
        }
    }

    // Joins the times between level changes two by two. The first of a pair waits in half_tstates
    // until the second arrives or finish() writes it alone.
    void put_half(uint64_t tstates)
    {
        if (half) {
            put_pulse(half_tstates + tstates);
            half = false;
        } else {
            half_tstates = tstates;
            half = true;
        }
    }

    // A level change now.
    void edge()
    {
        step();
        // The first level change after a fresh start has no pulse before it to end; it just starts
        // the clock.
        if (started) {
            put_half(segment);
        }
        started = true;
        segment = 0;
        level ^= 1;
    }

    // Extends the current pulse. The time reaches the data when edge() or finish() closes the
    // segment, so several waits in a row make one longer pulse.
    void wait(uint64_t tstates) { segment += tstates; }

    // A pulse of the ZX kind: the level changes, then stays for t.
    void pulse(uint64_t tstates)
    {
        edge();
        wait(tstates);
    }

    // Silence: an edge ends the last pulse, the pause is the next one, and
    // the next block starts afresh.
    void pause_ms(uint64_t ms)
    {
        // A zero pause makes no level change and does not call finish(), so the next block carries
        // on with the same level, open pulse and waiting half.
        if (ms == 0) {
            return;
        }
        // This edge hands in the last pulse, then finish() hands in the pause. After an odd number
        // of pulses the pause joins the waiting half; after an even number it becomes a TAP pulse
        // of its own.
        edge();
        wait(ms * (tzx_tstates_per_second / 1000));
        finish();
    }

    // Writes what is still open and returns to the state before the first level change. The
    // running totals are kept, so the rounding goes on correctly into the next block.
    void finish()
    {
        if (started && segment > 0) {
            put_half(segment);
        }
        // A half without a partner is written as a whole TAP pulse, so its time is not lost.
        if (half) {
            put_pulse(half_tstates);
            half = false;
        }
        started = false;
        segment = 0;
        level = 0;
    }
};

// A cursor over the whole file. It refers to the vector without copying it, so the vector must
// outlive the reader. The position must not pass the end of the file, because need() subtracts it
// from the size.
struct tzx_reader_t {
    const std::vector<uint8_t> &file;
    size_t pos;

    void need(size_t n) const
    {
        // Comparing with the bytes left avoids pos + n, which could wrap for a huge n.
        if (n > file.size() - pos) {
            throw tzx_error("block runs past the end of the file");
        }
    }
    // Reads a little-endian number of one to four bytes and moves past it: the bytes $78 $08 read
    // with get(2) give $0878, or 2168.
    uint32_t get(int bytes)
    {
        need(static_cast<size_t>(bytes));
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++) {
            v |= static_cast<uint32_t>(file[pos + static_cast<size_t>(i)]) << (8 * i);
        }
        pos += static_cast<size_t>(bytes);
        return v;
    }
    // Returns a pointer into the file itself, not a copy, and moves past the n bytes. With n of 0
    // there is nothing behind it to read.
    const uint8_t *take(size_t n)
    {
        need(n);
        const uint8_t *p = file.data() + pos;
        pos += n;
        return p;
    }
};

char tzx_hex_digit(int v) { return "0123456789ABCDEF"[v & 15]; }

// Two hexadecimal digits for messages, so that ID 24 appears as $18.
std::string tzx_block_name(int id)
{
    return std::string("$") + tzx_hex_digit(id >> 4) + tzx_hex_digit(id);
}

// Data bits, most significant first, each bit two pulses of its length.
void tzx_data_bits(tzx_tap_writer_t &w, const uint8_t *data, size_t length, unsigned used_bits, uint32_t zero,
                   uint32_t one)
{
    for (size_t i = 0; i < length; i++) {
        // The last byte may be partly used: two bytes with 3 used bits give 11 bits, hence 22
        // pulses.
        const unsigned bits = i + 1 == length ? used_bits : 8;
        for (unsigned b = 0; b < bits; b++) {
            const uint32_t t = (data[i] & (0x80 >> b)) ? one : zero;
            w.pulse(t);
            w.pulse(t);
        }
    }
}

// Zero used bits are accepted when there is no data at all. The upper limit of 8 keeps the bit
// shifts of the callers within a byte.
void tzx_check_used_bits(unsigned used_bits, size_t length)
{
    if (used_bits > 8 || (length > 0 && used_bits == 0)) {
        throw tzx_error("bad number of used bits in the last byte");
    }
}

// One C64 wave (a whole TAP pulse) of the older C64 blocks: two level changes.
void tzx_c64_wave(tzx_tap_writer_t &w, uint32_t tstates)
{
    w.pulse(tstates / 2);
    // The second half takes the odd T-state, so the sum stays exact: 617 becomes 308 and 309.
    w.pulse(tstates - tstates / 2);
}

// The bits of one byte in the order the block's flag asks for.
template <typename F>
void tzx_each_bit(uint8_t byte, unsigned bits, bool msb_first, F f)
{
    // A partly used byte gives its top bits when the most significant comes first, and its low
    // bits otherwise.
    for (unsigned b = 0; b < bits; b++) {
        f(msb_first ? (byte >> (7 - b)) & 1 : (byte >> b) & 1);
    }
}

// $16: pilot, sync, each byte with its bits and parity, a marker between
// bytes and one after the last, trailing tone.
void tzx_c64_rom_block(tzx_tap_writer_t &w, tzx_reader_t &r)
{
    const uint32_t length = r.get(4);
    // Once this passes, end lies within the file and can serve as the limit for the fields that
    // follow.
    r.need(length);
    const size_t end = r.pos + length;
    // The fixed fields take 35 bytes: 14 words, two single bytes, a 2-byte pause and a 3-byte data
    // length.
    if (length < 0x23) {
        throw tzx_error("C64 ROM data block too short");
    }
    // As used below: 0 and 1 are the pilot wave and its count, 2 and 3 the sync, 4 and 5 a zero
    // bit, 6 and 7 a one bit, 8 and 9 the marker between bytes, 10 and 11 the marker after the
    // last, 12 and 13 the trailing wave and its count.
    uint32_t v[14];
    for (uint32_t &x : v) {
        x = r.get(2);
    }
    const unsigned used_bits = r.get(1);
    const unsigned flags = r.get(1);
    const uint32_t pause = r.get(2);
    const uint32_t data_length = r.get(3);
    // The data must fill the rest of the block exactly; both a shorter and a longer length are
    // refused.
    if (data_length != end - r.pos) {
        throw tzx_error("C64 ROM data length does not fit its block");
    }
    tzx_check_used_bits(used_bits, data_length);
    const uint8_t *data = r.take(data_length);
    const bool msb_first = flags & 1;
    const bool parity = flags & 2;
    const bool odd = flags & 4;
    // Bits, sync and markers are two waves each, taken from neighbouring entries of the table.
    const auto pair = [&](int first) {
        tzx_c64_wave(w, v[first]);
        tzx_c64_wave(w, v[first + 1]);
    };
    for (uint32_t i = 0; i < v[1]; i++) {
        tzx_c64_wave(w, v[0]);
    }
    pair(2);  // sync
    for (uint32_t i = 0; i < data_length; i++) {
        const unsigned bits = i + 1 == data_length ? used_bits : 8;
        unsigned ones = 0;
        tzx_each_bit(data[i], bits, msb_first, [&](int bit) {
            ones += static_cast<unsigned>(bit);
            pair(bit ? 6 : 4);
        });
        if (parity) {
            // Chooses the parity bit that makes the number of ones odd or even as the flag asks.
            // With three ones, odd parity sends a zero and even parity sends a one.
            pair(((ones & 1) != 0) != odd ? 6 : 4);
        }
        pair(i + 1 == data_length ? 10 : 8);
    }
    for (uint32_t i = 0; i < v[13]; i++) {
        tzx_c64_wave(w, v[12]);
    }
    w.pause_ms(pause);
}

// $17: each bit one wave; lead-in bytes, data bytes with their extra bits,
// trailing bytes.
void tzx_c64_turbo_block(tzx_tap_writer_t &w, tzx_reader_t &r)
{
    const uint32_t length = r.get(4);
    r.need(length);
    const size_t end = r.pos + length;
    // The fixed fields, from the length of a zero bit to the data length, take 18 bytes.
    if (length < 0x12) {
        throw tzx_error("C64 turbo data block too short");
    }
    const uint32_t zero = r.get(2);
    const uint32_t one = r.get(2);
    const unsigned extra = r.get(1);
    const uint32_t lead_count = r.get(2);
    const uint8_t lead_byte = static_cast<uint8_t>(r.get(1));
    const unsigned used_bits = r.get(1);
    const unsigned flags = r.get(1);
    const uint32_t trail_count = r.get(2);
    const uint8_t trail_byte = static_cast<uint8_t>(r.get(1));
    const uint32_t pause = r.get(2);
    const uint32_t data_length = r.get(3);
    if (data_length != end - r.pos) {
        throw tzx_error("C64 turbo data length does not fit its block");
    }
    tzx_check_used_bits(used_bits, data_length);
    const uint8_t *data = r.take(data_length);
    const bool msb_first = flags & 1;
    const auto bit = [&](int b) { tzx_c64_wave(w, b ? one : zero); };
    // Bits 0 and 1 of the field give the number of extra bits, bit 2 their value, and bit 3 puts
    // them before the byte instead of after it. A field of 13 means one extra bit, a one, ahead of
    // each data byte.
    const auto extra_bits = [&]() {
        for (unsigned i = 0; i < (extra & 3); i++) {
            bit((extra >> 2) & 1);
        }
    };
    // Lead-in and trailing bytes follow the bit order of the data but get no extra bits.
    for (uint32_t i = 0; i < lead_count; i++) {
        tzx_each_bit(lead_byte, 8, msb_first, bit);
    }
    for (uint32_t i = 0; i < data_length; i++) {
        if (extra & 8) {
            extra_bits();
        }
        tzx_each_bit(data[i], i + 1 == data_length ? used_bits : 8, msb_first, bit);
        if (!(extra & 8)) {
            extra_bits();
        }
    }
    for (uint32_t i = 0; i < trail_count; i++) {
        tzx_each_bit(trail_byte, 8, msb_first, bit);
    }
    w.pause_ms(pause);
}

// $19: symbol tables for pilot/sync and data, a run-length pilot stream and
// a packed data stream.
void tzx_generalized_block(tzx_tap_writer_t &w, tzx_reader_t &r)
{
    const uint32_t length = r.get(4);
    r.need(length);
    const size_t end = r.pos + length;
    // The two pauseless counts-and-sizes groups and the pause in front of them take 14 bytes.
    if (length < 14) {
        throw tzx_error("generalized data block too short");
    }
    const uint32_t pause = r.get(2);
    const uint32_t totp = r.get(4);
    const unsigned npp = r.get(1);
    unsigned asp = r.get(1);
    const uint32_t totd = r.get(4);
    const unsigned npd = r.get(1);
    unsigned asd = r.get(1);
    // The count is a single byte, so 0 stands for a table of 256 symbols. The same goes for the
    // data symbols.
    if (asp == 0) {
        asp = 256;
    }
    if (asd == 0) {
        asd = 256;
    }
    struct symbol_t {
        unsigned flags;
        std::vector<uint32_t> pulses;
    };
    // Reads a table in which every symbol takes 1 + 2 * max_pulses bytes, whatever number of
    // pulses it uses.
    const auto read_symbols = [&](unsigned count, unsigned max_pulses) {
        std::vector<symbol_t> table(count);
        for (symbol_t &s : table) {
            if (r.pos + 1 + 2 * size_t{max_pulses} > end) {
                throw tzx_error("generalized data symbols run past their block");
            }
            s.flags = r.get(1);
            for (unsigned i = 0; i < max_pulses; i++) {
                const uint32_t t = r.get(2);
                // A zero length ends the symbol early. The unused words are skipped so that the
                // next symbol starts in place: with room for four pulses and the zero in the
                // third, one word is left to skip.
                if (t == 0) {
                    r.pos += 2 * size_t{max_pulses - i - 1};
                    break;
                }
                s.pulses.push_back(t);
            }
        }
        return table;
    };
    // Plays one symbol. Its flags decide how the first pulse begins: 0 changes the level, 1
    // continues it, 2 wants it low and 3 wants it high, with a change just where the level
    // differs. Later pulses begin with a change.
    const auto play = [&](const symbol_t &s) {
        for (size_t i = 0; i < s.pulses.size(); i++) {
            if (i == 0) {
                const unsigned how = s.flags & 3;
                if (how == 0 || (how == 2 && w.level == 1) || (how == 3 && w.level == 0)) {
                    w.edge();
                }
            } else {
                w.edge();
            }
            w.wait(s.pulses[i]);
        }
    };
    if (totp > 0) {
        const std::vector<symbol_t> pilot = read_symbols(asp, npp);
        // Each entry is a symbol byte and a 2-byte repeat count. The product is taken in 64 bits,
        // as three times a large 32-bit count would wrap and pass the check.
        if (r.pos + 3 * uint64_t{totp} > end) {
            throw tzx_error("generalized pilot stream runs past its block");
        }
        for (uint32_t i = 0; i < totp; i++) {
            const unsigned sym = r.get(1);
            const uint32_t repeat = r.get(2);
            if (sym >= pilot.size()) {
                throw tzx_error("generalized pilot symbol out of range");
            }
            for (uint32_t k = 0; k < repeat; k++) {
                play(pilot[sym]);
            }
        }
    }
    if (totd > 0) {
        const std::vector<symbol_t> symbols = read_symbols(asd, npd);
        // The fewest bits that can number all the symbols: 1 for two symbols, 3 for five, 8 for
        // 256.
        unsigned nb = 0;
        while ((1u << nb) < asd) {
            nb++;
        }
        // A table of one symbol would come out at no bits, but the stream still spends one bit on
        // it.
        if (nb == 0) {
            nb = 1;
        }
        // Rounded up to whole bytes: ten symbols of 3 bits are 30 bits, so 4 bytes.
        const uint64_t bytes = (uint64_t{nb} * totd + 7) / 8;
        if (r.pos + bytes > end) {
            throw tzx_error("generalized data stream runs past its block");
        }
        const uint8_t *stream = r.take(static_cast<size_t>(bytes));
        uint64_t bitpos = 0;
        for (uint32_t i = 0; i < totd; i++) {
            unsigned sym = 0;
            // The bit position runs on across bytes. With 3-bit symbols the third takes the last
            // two bits of the first byte and the first bit of the second.
            for (unsigned b = 0; b < nb; b++, bitpos++) {
                sym = (sym << 1) | ((stream[bitpos / 8] >> (7 - bitpos % 8)) & 1);
            }
            // Needed when the table size is not a power of two: five symbols use 3 bits, which can
            // also say 5, 6 or 7.
            if (sym >= symbols.size()) {
                throw tzx_error("generalized data symbol out of range");
            }
            play(symbols[sym]);
        }
    }
    r.pos = end;
    w.pause_ms(pause);
}

// The length of a block's body after its ID; refuses blocks that are not
// converted and bodies that run past the end of the file.
size_t tzx_body_size(const std::vector<uint8_t> &file, size_t pos, int id)
{
    // A reader of its own, used to look ahead to the length field. Each case skips the fields
    // before the length and then counts them all: for $11 that is 15 bytes, the 3 of the length
    // itself, and the data.
    tzx_reader_t r{file, pos};
    size_t size = 0;
    switch (id) {
    case 0x10:
        r.get(2);
        size = 4 + size_t{r.get(2)};
        break;
    case 0x11:
        r.take(15);
        size = 18 + size_t{r.get(3)};
        break;
    case 0x12:
        size = 4;
        break;
    case 0x13:
        size = 1 + 2 * size_t{r.get(1)};
        break;
    case 0x14:
        r.take(7);
        size = 10 + size_t{r.get(3)};
        break;
    case 0x15:
        r.take(5);
        size = 8 + size_t{r.get(3)};
        break;
    case 0x16:
    case 0x17:
    case 0x19:
        size = 4 + size_t{r.get(4)};
        break;
    case 0x20:
    case 0x23:
    case 0x24:
        size = 2;
        break;
    case 0x21:
    case 0x30:
        size = 1 + size_t{r.get(1)};
        break;
    case 0x22:
    case 0x25:
        size = 0;
        break;
    case 0x31:
        r.get(1);
        size = 2 + size_t{r.get(1)};
        break;
    case 0x32:
        size = 2 + size_t{r.get(2)};
        break;
    case 0x33:
        // A count byte, then entries of three bytes.
        size = 1 + 3 * size_t{r.get(1)};
        break;
    case 0x34:
        size = 8;
        break;
    case 0x35:
        r.take(16);
        size = 20 + size_t{r.get(4)};
        break;
    case 0x5a:
        size = 9;
        break;
    default:
        throw tzx_error("block " + tzx_block_name(id) + " cannot be converted");
    }
    // Also covers the blocks of fixed size, for which nothing was read above.
    if (size > file.size() - pos) {
        throw tzx_error("block " + tzx_block_name(id) + " runs past the end of the file");
    }
    return size;
}

// Works in two passes. The first finds where every block starts, so unknown or cut-off blocks are
// refused before any pulse is made and jumps can count in blocks. The second runs the blocks
// through one writer, moving i back or forth for loops and jumps, and the TAP header is added
// last.
std::vector<uint8_t> tzx_convert(const std::vector<uint8_t> &file)
{
    static const char signature[] = "ZXTape!\x1a";
    // Signature and two version bytes make 10 bytes, the position of the first block. Comparing 8
    // bytes leaves out the string's terminator.
    if (file.size() < 10 || std::memcmp(file.data(), signature, 8) != 0) {
        throw tzx_error("not a TZX file");
    }
    if (file[8] != 1) {
        throw tzx_error("TZX version " + std::to_string(file[8]) + " is not supported");
    }
    std::vector<size_t> starts;
    for (size_t pos = 10; pos < file.size();) {
        starts.push_back(pos);
        // The 1 is the ID byte, which the body size does not include.
        pos += 1 + tzx_body_size(file, pos + 1, file[pos]);
    }

    tzx_reader_t r{file, 0};
    tzx_tap_writer_t w;
    size_t loop_first = 0;
    uint32_t loop_left = 0;
    uint64_t loop_steps = 0;  // w.steps at the start of the pass
    bool in_loop = false;
    uint64_t run = 0;
    for (size_t i = 0; i < starts.size();) {
        if (++run > tzx_max_blocks_run) {
            throw tzx_error("the jumps and loops do not end");
        }
        // The position is set anew for every block, so a handler need not read its body to the
        // end.
        r.pos = starts[i] + 1;
        const int id = file[starts[i]];
        switch (id) {
        case 0x10: {
            const uint32_t pause = r.get(2);
            const uint32_t length = r.get(2);
            const uint8_t *data = r.take(length);
            // A first byte below $80 gets the long pilot tone. The length is tested first because
            // an empty block has no byte to look at.
            const uint32_t pilot = length > 0 && data[0] < 0x80 ? 8063 : 3223;
            for (uint32_t k = 0; k < pilot; k++) {
                w.pulse(2168);
            }
            w.pulse(667);
            w.pulse(735);
            tzx_data_bits(w, data, length, 8, 855, 1710);
            w.pause_ms(pause);
            break;
        }
        case 0x11: {
            // Declarators are initialized from left to right, so these reads follow the file. As
            // arguments of one call their order would not be fixed.
            const uint32_t pilot = r.get(2), sync1 = r.get(2), sync2 = r.get(2);
            const uint32_t zero = r.get(2), one = r.get(2), pilot_count = r.get(2);
            const unsigned used_bits = r.get(1);
            const uint32_t pause = r.get(2);
            const uint32_t length = r.get(3);
            tzx_check_used_bits(used_bits, length);
            const uint8_t *data = r.take(length);
            for (uint32_t k = 0; k < pilot_count; k++) {
                w.pulse(pilot);
            }
            w.pulse(sync1);
            w.pulse(sync2);
            tzx_data_bits(w, data, length, used_bits, zero, one);
            w.pause_ms(pause);
            break;
        }
        case 0x12: {
            // Pure tones and pulse sequences have no pause, so their last pulse stays open until
            // the next block changes the level.
            const uint32_t t = r.get(2), count = r.get(2);
            for (uint32_t k = 0; k < count; k++) {
                w.pulse(t);
            }
            break;
        }
        case 0x13: {
            const unsigned count = r.get(1);
            for (unsigned k = 0; k < count; k++) {
                w.pulse(r.get(2));
            }
            break;
        }
        case 0x14: {
            const uint32_t zero = r.get(2), one = r.get(2);
            const unsigned used_bits = r.get(1);
            const uint32_t pause = r.get(2);
            const uint32_t length = r.get(3);
            tzx_check_used_bits(used_bits, length);
            tzx_data_bits(w, r.take(length), length, used_bits, zero, one);
            w.pause_ms(pause);
            break;
        }
        case 0x15: {
            const uint32_t per_sample = r.get(2);
            const uint32_t pause = r.get(2);
            const unsigned used_bits = r.get(1);
            const uint32_t length = r.get(3);
            tzx_check_used_bits(used_bits, length);
            const uint8_t *data = r.take(length);
            for (size_t k = 0; k < length; k++) {
                // Counted per byte because a steady level makes no edges, and a long recording of
                // it would otherwise not move towards the limit.
                w.step();
                const unsigned bits = k + 1 == length ? used_bits : 8;
                for (unsigned b = 0; b < bits; b++) {
                    const int level = (data[k] >> (7 - b)) & 1;
                    // Equal samples lengthen one pulse: 0 0 1 1 1 at 79 T-states gives pulses of
                    // 158 and 237. The first sample after a fresh start needs an edge even at
                    // level 0, and since edge() flips the level, the true one is set afterwards.
                    if (level != w.level || !w.started) {
                        w.edge();
                        w.level = level;
                    }
                    w.wait(per_sample);
                }
            }
            w.pause_ms(pause);
            break;
        }
        case 0x16:
            tzx_c64_rom_block(w, r);
            break;
        case 0x17:
            tzx_c64_turbo_block(w, r);
            break;
        case 0x19:
            tzx_generalized_block(w, r);
            break;
        case 0x20:
            w.pause_ms(r.get(2));
            break;
        case 0x23: {
            // Signed and relative to this block: $ffff is -1, the block before.
            const long jump = static_cast<int16_t>(r.get(2));
            const long target = static_cast<long>(i) + jump;
            // A jump of 0 would repeat itself. A target just behind the last block is accepted and
            // ends the tape.
            if (jump == 0 || target < 0 || target > static_cast<long>(starts.size())) {
                throw tzx_error("jump out of the tape");
            }
            i = static_cast<size_t>(target);
            continue;
        }
        case 0x24:
            if (in_loop) {
                throw tzx_error("loop inside a loop");
            }
            // The number of passes in total, so a count of 3 plays the blocks between start and
            // end three times.
            loop_left = r.get(2);
            if (loop_left == 0) {
                throw tzx_error("loop of no repetitions");
            }
            in_loop = true;
            loop_first = i + 1;
            loop_steps = w.steps;
            break;
        case 0x25:
            if (!in_loop) {
                throw tzx_error("loop end without a loop start");
            }
            if (--loop_left > 0) {
                // Every pass takes the steps of the first: a tape too long is
                // known before the rest are made.
                const uint64_t pass = w.steps - loop_steps;
                // With 1000000 steps a pass and 99 passes left, the sum is far above the 33554432
                // allowed, and the tape is refused after one pass. The 64-bit product cannot
                // overflow, as the factors stay below 2^26 and 2^16.
                if (pass > 0 && w.steps + pass * loop_left > tzx_max_steps) {
                    throw tzx_error("the tape is too long");
                }
                loop_steps = w.steps;
                i = loop_first;
                continue;
            }
            in_loop = false;
            break;
        default:
            break;  // descriptions, groups and glue
        }
        i++;
    }
    // A tape whose last block has no pause still has a pulse open, which would be missing without
    // this.
    w.finish();

    // The 12-byte signature, version 1 and three zero bytes; with the size, low byte first, the
    // header is 20 bytes long.
    std::vector<uint8_t> tap = {'C', '6', '4', '-', 'T', 'A', 'P', 'E', '-', 'R', 'A', 'W', 1, 0, 0, 0};
    const uint32_t size = static_cast<uint32_t>(w.data.size());
    for (int i = 0; i < 4; i++) {
        tap.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    tap.insert(tap.end(), w.data.begin(), w.data.end());
    return tap;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: 64tzxtap FILE.tzx\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "64tzxtap: cannot open `%s'\n", argv[1]);
        return 1;
    }
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::fprintf(stderr, "64tzxtap: cannot read `%s'\n", argv[1]);
        return 1;
    }
    // The whole image is built in memory before the first byte is written, which is what keeps the
    // output empty after an error.
    std::vector<uint8_t> tap;
    try {
        tap = tzx_convert(file);
    } catch (const tzx_error &e) {
        std::fprintf(stderr, "64tzxtap: %s: %s\n", argv[1], e.what());
        return 1;
    }
    // Flushing here brings out errors that buffering would otherwise hide until after the exit
    // status is chosen.
    if (std::fwrite(tap.data(), 1, tap.size(), stdout) != tap.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "64tzxtap: cannot write the TAP image\n");
        return 1;
    }
    return 0;
}
