#ifndef MEDIACONVERTER_AUDIO_CONVERSION_H
#define MEDIACONVERTER_AUDIO_CONVERSION_H

#include <cstdint>

namespace vyr {

// Silent frames of 1024 samples to put in front of audio that starts noticeably later than
// the converted video (by a frame and a second or more), so that both start together; 0 when
// the audio is not late, or either start is unknown (all bits set).
uint32_t LeadingSilentFrames(uint64_t audioStartTime, uint64_t videoStartTime, uint32_t timeScale);

// Whole frames of frameSamples at a sample rate that fit in a gap of milliseconds.
uint32_t SilentFramesFor(uint64_t gapMs, uint32_t timeScale, uint32_t frameSamples);

}  // namespace vyr

#endif
