/*
 * Produces whole silent MP3 frames with LAME and measures frames from their headers. The silence
 * is encoded in one go as a single byte stream, which the header parser then cuts into separate
 * frames. The encoder lives just for that call, so calls share no state of their own.
 * CMp3TrackEncoder cuts its own LAME output with the same parser and sample count.
 */
#include "mp3_silence.h"

#include <lame/lame.h>

#include <new>

#include "diagnostics.h"

namespace vyr {

uint32_t Mp3SamplesPerFrame(int sampleRate) { return sampleRate >= 32000 ? 1152 : 576; }

// Reads just the header, so the frame may reach past available; callers compare the two
// themselves.
uint32_t Mp3FrameLength(const uint8_t* data, size_t available) {
    if (available < 4 || data[0] != 0xFF || (data[1] & 0xE0) != 0xE0) return 0;
    const int version = (data[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int layer = (data[1] >> 1) & 3;    // 1: layer III
    const int bitrateIndex = data[2] >> 4;
    const int rateIndex = (data[2] >> 2) & 3;
    const int padding = (data[2] >> 1) & 1;
    // Bitrate index 0 means free format, whose length the header does not give; the other values
    // are reserved or invalid. Rate index 3 must be gone before the three-entry table is read.
    if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return 0;
    static const int kBitratesV1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kBitratesV2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const int kRatesV1[3] = {44100, 48000, 32000};
    int rate = kRatesV1[rateIndex];
    if (version == 2) rate /= 2;
    if (version == 0) rate /= 4;
    const int kbps = version == 3 ? kBitratesV1[bitrateIndex] : kBitratesV2[bitrateIndex];
    const int coefficient = version == 3 ? 144 : 72;
    // The coefficient is samples per frame divided by 8 bits. MPEG-1 at 128 kbps and 44100 Hz
    // gives 144 * 128000 / 44100 = 417 bytes, or 418 with padding.
    return static_cast<uint32_t>(coefficient * kbps * 1000 / rate + padding);
}

std::vector<std::vector<uint8_t>> EncodeSilentMp3Frames(int sampleRate, int channels, uint32_t count) {
    std::vector<std::vector<uint8_t>> frames;
    if (count == 0 || sampleRate <= 0) return frames;
    lame_global_flags* lame = lame_init();
    if (!lame) return frames;
    lame_set_errorf(lame, LameErrorCallback);
    lame_set_msgf(lame, LameMessageCallback);
    lame_set_in_samplerate(lame, sampleRate);
    // Equal input and output rates stop LAME from resampling, which would change the number of
    // frames.
    lame_set_out_samplerate(lame, sampleRate);
    lame_set_num_channels(lame, channels >= 2 ? 2 : 1);
    lame_set_mode(lame, channels >= 2 ? JOINT_STEREO : MONO);
    lame_set_VBR(lame, vbr_off);
    lame_set_brate(lame, sampleRate >= 32000 ? 32 : 8);
    lame_set_bWriteVbrTag(lame, 0);
    if (lame_init_params(lame) < 0) {
        lame_close(lame);
        return frames;
    }
    try {
        const uint32_t perFrame = Mp3SamplesPerFrame(sampleRate);
        // A few frames more than asked cover the encoder's delay; the surplus is left out.
        const size_t samples = size_t{count + 4} * perFrame;
        std::vector<short> silence(samples, 0);
        // LAME may need 1.25 bytes per sample plus 7200; the second 7200 leaves room for the
        // flush.
        std::vector<uint8_t> stream(samples * 5 / 4 + 7200 + 7200);
        int written = lame_encode_buffer(lame, silence.data(), silence.data(), static_cast<int>(samples), stream.data(),
                                         static_cast<int>(stream.size()));
        if (written >= 0) {
            int tail = lame_encode_flush(lame, stream.data() + written, static_cast<int>(stream.size()) - written);
            if (tail > 0) written += tail;
        }
        size_t pos = 0;
        const size_t total = written > 0 ? static_cast<size_t>(written) : 0;
        while (frames.size() < count && pos < total) {
            uint32_t length = Mp3FrameLength(stream.data() + pos, total - pos);
            // A bad header or a cut last frame ends the list, which may then be shorter than
            // count.
            if (length == 0 || pos + length > total) break;
            frames.emplace_back(stream.begin() + static_cast<long>(pos),
                                stream.begin() + static_cast<long>(pos + length));
            pos += length;
        }
    } catch (const std::bad_alloc&) {
        // Catching here still lets lame_close run.
        frames.clear();
    }
    lame_close(lame);
    return frames;
}

}  // namespace vyr
