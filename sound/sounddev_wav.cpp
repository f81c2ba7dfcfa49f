// The "wav" sound device.
#include "sound/sounddev_wav.h"
#include "sound/sounddev_wav_internal.h"

#include <cstdio>
#include <cstring>

#include "sound/sound.h"

namespace {

// Writes a mono 16-bit PCM file whose sizes are known only at the end. wav_init writes a header
// with placeholder sizes, wav_write appends samples and counts them, and wav_close uses the count
// to patch both size fields. The file pointer and count are shared, so wav_init must succeed
// before any write.
constexpr int header_size = 44;
constexpr int chunk_samples = 4096;

FILE *wav_file = nullptr;
uint32_t wav_samples = 0;
uint32_t wav_limit = SOUNDDEV_WAV_MAX_SAMPLES;

// Stores the low byte first whatever the host order: 0x01020304 becomes 04 03 02 01.
void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

int wav_init(const char *param, int *speed, int *, int *, double)
{
    wav_file = std::fopen(param != nullptr ? param : "zekosnd.wav", "wb");
    if (wav_file == nullptr) {
        return -1;
    }
    wav_samples = 0;
    const auto rate = static_cast<uint32_t>(*speed);
    uint8_t header[header_size];
    std::memcpy(header + 0, "RIFFxxxxWAVEfmt ", 16);
    put_le32(header + 16, 16);
    put_le16(header + 20, 1);
    put_le16(header + 22, 1);
    put_le32(header + 24, rate);
    // Bytes per second, at two bytes per mono sample: a rate of 44100 gives 88200.
    put_le32(header + 28, rate * 2);
    put_le16(header + 32, 2);
    put_le16(header + 34, 16);
    std::memcpy(header + 36, "dataxxxx", 8);
    if (std::fwrite(header, 1, header_size, wav_file) != header_size) {
        std::fclose(wav_file);
        wav_file = nullptr;
        return -1;
    }
    return 0;
}

// Writes the samples up to the RIFF limit; a write beyond it fails, so the
// file stops there with correct sizes.
int wav_write(const int16_t *pbuf, int nr)
{
    uint8_t bytes[2 * chunk_samples];
    int result = 0;
    // With a limit of 10 and 8 samples already written, a call with 5 writes 2 and returns -1.
    if (static_cast<uint32_t>(nr) > wav_limit - wav_samples) {
        nr = static_cast<int>(wav_limit - wav_samples);
        result = -1;
    }
    while (nr > 0) {
        const int n = nr < chunk_samples ? nr : chunk_samples;
        for (int i = 0; i < n; i++) {
            put_le16(bytes + 2 * i, static_cast<uint16_t>(pbuf[i]));
        }
        // Counting in 2-byte items makes the result whole samples, so after a short write the
        // count covers just the complete ones.
        const size_t written = std::fwrite(bytes, 2, static_cast<size_t>(n), wav_file);
        wav_samples += static_cast<uint32_t>(written);
        if (written != static_cast<size_t>(n)) {
            return -1;
        }
        pbuf += n;
        nr -= n;
    }
    return result;
}

void wav_close()
{
    if (wav_file == nullptr) {
        return;
    }
    const uint32_t data_bytes = wav_samples * 2;
    uint8_t size[4];
    // The RIFF size leaves out its own first 8 bytes, so 36 of the 44 header bytes count: 100
    // samples give 200 data bytes and a size of 236.
    put_le32(size, data_bytes + 36);
    if (std::fseek(wav_file, 4, SEEK_SET) == 0) {
        std::fwrite(size, 1, 4, wav_file);
    }
    put_le32(size, data_bytes);
    if (std::fseek(wav_file, 40, SEEK_SET) == 0) {
        std::fwrite(size, 1, 4, wav_file);
    }
    std::fclose(wav_file);
    wav_file = nullptr;
}

sound_device_t wav_device = {
    "wav", wav_init, wav_write, nullptr, nullptr, nullptr, wav_close, nullptr, nullptr,
};

}  // namespace

int sounddev_wav_init()
{
    return sound_register_device(&wav_device);
}

void sounddev_wav_set_limit_for_tests(uint32_t samples)
{
    // Zero restores the normal limit.
    wav_limit = samples != 0 ? samples : SOUNDDEV_WAV_MAX_SAMPLES;
}

void sounddev_wav_reset_for_tests()
{
    // Must come before the count is cleared, because closing writes the sizes from it.
    wav_close();
    wav_samples = 0;
    wav_limit = SOUNDDEV_WAV_MAX_SAMPLES;
}
