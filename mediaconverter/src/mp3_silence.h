#ifndef MEDIACONVERTER_MP3_SILENCE_H
#define MEDIACONVERTER_MP3_SILENCE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyr {

// Samples per MP3 frame at a sample rate: 1152 for MPEG-1 rates, 576 below 32000 Hz.
uint32_t Mp3SamplesPerFrame(int sampleRate);

// count whole MP3 frames of silence, each a separate byte string, encoded by LAME at the
// given rate and channel count so that they fit into a track of that format. Empty when
// the encoder cannot be set up.
std::vector<std::vector<uint8_t>> EncodeSilentMp3Frames(int sampleRate, int channels, uint32_t count);

// Length of the MP3 frame whose 4-byte header is at data, or 0 when it is not a valid
// MPEG audio layer III header.
uint32_t Mp3FrameLength(const uint8_t* data, size_t available);

}  // namespace vyr

#endif
