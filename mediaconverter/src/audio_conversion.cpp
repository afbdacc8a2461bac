// The recording's audio in the converted file: copied, never re-encoded, with silence in
// front when it began noticeably later than the video.
#include "audio_conversion.h"
#include "aac_silent_frame.h"
#include "diagnostics.h"
#include "media_converter.h"
#include "mp3_silence.h"

namespace vyr {

namespace {

void CopyAllSamples(MP4FileHandle source, MP4TrackId track, MP4FileHandle destination, MP4TrackId copy) {
    const MP4SampleId count = MP4GetTrackNumberOfSamples(source, track);
    for (MP4SampleId i = 1; i <= count; ++i) MP4CopySample(source, track, i, destination, copy, MP4_INVALID_DURATION);
}

}  // namespace

uint32_t LeadingSilentFrames(uint64_t audioStartTime, uint64_t videoStartTime, uint32_t timeScale) {
    if (audioStartTime == kNoTime || videoStartTime == kNoTime || timeScale == 0) return 0;
    const float frameTime = 1024000.0f / static_cast<float>(timeScale);
    if (audioStartTime < videoStartTime + static_cast<uint64_t>(frameTime) + 1000) return 0;
    const float gap = static_cast<float>(static_cast<double>(audioStartTime - videoStartTime));
    return static_cast<uint32_t>(gap / frameTime);
}

void CMediaConverter::convertAudio(uint64_t audioStartTime, uint64_t videoStartTime, MP4FileHandle source,
                                   MP4TrackId audioTrack, MP4FileHandle destination) {
    MP4TrackId copy = 0;
    if (audioStartTime != kNoTime) {
        const uint32_t timeScale = MP4GetTrackTimeScale(source, audioTrack);
        const float frameTime = timeScale ? 1024000.0f / static_cast<float>(timeScale) : 0.0f;
        const uint8_t objectType = MP4GetTrackEsdsObjectTypeId(source, audioTrack);
        const uint32_t silentFrames = LeadingSilentFrames(audioStartTime, videoStartTime, timeScale);
        if (silentFrames > 0) {
            MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::convertAudio() -- audio is after video, audioStartTime="
                                           << audioStartTime << ", videoStartTime=" << videoStartTime
                                           << ", sampleTime=" << frameTime << " this=" << this);
            copy = MP4CloneTrack(source, audioTrack, destination, 0);
            const float gap = static_cast<float>(static_cast<double>(audioStartTime - videoStartTime));
            if (copy && objectType == MP4_MPEG4_AUDIO_TYPE) {
                for (uint32_t i = 0; i < silentFrames; ++i)
                    MP4WriteSample(destination, copy, kAacSilentFrame, sizeof kAacSilentFrame, MP4_INVALID_DURATION, 0, true);
            } else if (copy) {
                // Silence of the track's own codec: an AAC frame inside an MP3 track would be noise.
                const uint32_t perFrame = Mp3SamplesPerFrame(static_cast<int>(timeScale));
                const uint32_t count = static_cast<uint32_t>(gap / (static_cast<float>(perFrame) * 1000.0f /
                                                                    static_cast<float>(timeScale)));
                for (const auto& frame : EncodeSilentMp3Frames(static_cast<int>(timeScale), 1, count))
                    MP4WriteSample(destination, copy, frame.data(), static_cast<uint32_t>(frame.size()), perFrame, 0, true);
            }
            if (copy) CopyAllSamples(source, audioTrack, destination, copy);
        } else if (objectType == MP4_MPEG4_AUDIO_TYPE) {
            MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::convertAudio() -- AAC audio, copy the whole track" << " this=" << this);
            copy = MP4CopyTrack(source, audioTrack, destination, false, 0);
        } else {
            MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::convertAudio() -- other audioType=" << objectType << " this=" << this);
            copy = MP4CloneTrack(source, audioTrack, destination, 0);
            if (copy) CopyAllSamples(source, audioTrack, destination, copy);
        }
    }
    if (!copy) MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::_processConvert(), no audio" << " this=" << this);
}

}  // namespace vyr
