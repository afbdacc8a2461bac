#ifndef MEDIACONVERTER_CONVERSION_RUN_H
#define MEDIACONVERTER_CONVERSION_RUN_H

#include <cstdint>
#include <vector>

#include "mp4file/mp4file.h"
#include "zel_transcoder.h"

namespace vyr {

// Source track types, in priority order; the same numbering as the recorded streams.
inline constexpr int TRACK_TYPE_COUNT = 6;
inline constexpr int kNoTrackType = 6;

// A missing time, duration or offset.
inline constexpr uint64_t kNoTime = ~uint64_t{0};

// The state of one conversion run, shared by the driver, the selection and the rendering.
struct ConversionRun {
    MP4FileHandle source = nullptr;
    MP4FileHandle destination = nullptr;
    MP4TrackId tracks[TRACK_TYPE_COUNT] = {};
    uint32_t sampleCounts[TRACK_TYPE_COUNT] = {};
    MP4TrackId convertedTrack = 0;
    IZelTranscoder* transcoder = nullptr;
    uint32_t lastFedSample[TRACK_TYPE_COUNT] = {};
    OutputLayout layout{kNoTrackType, kNoTrackType};
    // Absolute times reach the transcoder and the converted track relative to this origin,
    // so that their 32-bit millisecond timestamps never wrap inside a recording.
    uint64_t timeOrigin = 0;
    bool originSet = false;

    std::vector<uint8_t> aheadScratch;  // the sample handed over to decode ahead

    uint32_t StreamTime(uint64_t absolute) const { return static_cast<uint32_t>(absolute - timeOrigin); }
};

// Companion of a selected type: the received camera beside sharing, the sent camera beside the
// received one; none for the sent camera.
inline int CompanionType(int type) {
    if (type >= 0 && type <= 3) return 4;
    if (type == 4) return 5;
    return kNoTrackType;
}

// Makes the transcoder engine of each conversion run; tests put a recording fake here.
using TranscoderEngineFactory = int (*)(IZelTranscoderEngine** out);
extern TranscoderEngineFactory g_conversionEngineFactory;

// Height of a resolution code of the conversion.
uint16_t heightForResolution(int code);

}  // namespace vyr

#endif
