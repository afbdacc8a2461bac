/*
 * Wraps bare AAC frames in ADTS headers, has the ffmpeg program decode them, and hands back the
 * float samples together with what ffmpeg printed and its status. Data passes through three
 * temporary files, removed again before the result is returned. A failed decode is not raised
 * here, so callers check exitCode and errors themselves.
 */
#ifndef TESTS_UNIT_AAC_FFMPEG_JUDGE_H
#define TESTS_UNIT_AAC_FFMPEG_JUDGE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "media_audio_converter.h"

namespace vyr {

struct Decoded {
    std::vector<float> pcm;
    std::string errors;
    int exitCode = -1;
};

// The independent judge: the frames behind ADTS headers built from the track's two
// configuration bytes, decoded by the ffmpeg program to floats at outputRate (0: the
// track's rate).
inline Decoded DecodeWithFfmpeg(const std::vector<std::vector<uint8_t>>& frames, uint32_t trackRate,
                                const std::string& name, uint32_t outputRate = 0) {
    const auto asc = CMediaAudioConverterWin::TrackAudioSpecificConfig(trackRate);
    // The configuration packs 5 bits of object type, 4 of frequency index and 4 of channels: 0x11
    // 0x88 gives 2, 3 (48000 Hz) and 1.
    const unsigned objectType = asc[0] >> 3;
    const unsigned frequencyIndex = ((asc[0] & 7u) << 1) | (asc[1] >> 7);
    const unsigned channels = (asc[1] >> 3) & 0xF;
    // Other test processes may be decoding at the same time.
    const std::string dir = testing::TempDir() + std::to_string(getpid()) + "_";
    const std::string in = dir + name + ".aac", out = dir + name + ".f32", err = dir + name + ".err";
    {
        // The stream closes with this block, so the data is flushed before ffmpeg opens the file.
        std::ofstream file(in, std::ios::binary);
        for (const std::vector<uint8_t>& f : frames) {
            // The 13-bit ADTS length counts the 7 header bytes too: a 500-byte frame writes 507,
            // split as 0, 63 and 3.
            const size_t length = f.size() + 7;
            const uint8_t header[7] = {
                0xFF,
                0xF1,
                static_cast<uint8_t>(((objectType - 1) << 6) | (frequencyIndex << 2) | (channels >> 2)),
                static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11)),
                static_cast<uint8_t>((length >> 3) & 0xFF),
                static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
                0xFC};
            file.write(reinterpret_cast<const char*>(header), 7);
            file.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
        }
    }
    Decoded decoded;
    const std::string resample = outputRate ? "-ar " + std::to_string(outputRate) + " " : std::string();
    const std::string command = "ffmpeg -nostdin -hide_banner -v error -y -f aac -i '" + in +
                                "' -f f32le -acodec pcm_f32le " + resample + "'" + out + "' 2> '" + err + "'";
    // This is the status std::system returns, not a plain exit code, so only 0 is meaningful to
    // compare with.
    decoded.exitCode = std::system(command.c_str());
    std::ifstream errors(err);
    decoded.errors.assign(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>());
    std::ifstream pcm(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(pcm)), std::istreambuf_iterator<char>());
    // Rounds down to whole floats; a missing output file gives an empty pcm.
    decoded.pcm.resize(bytes.size() / 4);
    std::memcpy(decoded.pcm.data(), bytes.data(), decoded.pcm.size() * 4);
    std::remove(in.c_str());
    std::remove(out.c_str());
    std::remove(err.c_str());
    return decoded;
}

}  // namespace vyr

#endif
