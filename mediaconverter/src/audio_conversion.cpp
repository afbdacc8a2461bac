// The recording's audio in the converted file: copied, never re-encoded, with silence in
// front when it began noticeably later than the video.
#include "audio_conversion.h"

#include <algorithm>

#include "aac_silent_frame.h"
#include "diagnostics.h"
#include "media_converter.h"
#include "mp3_silence.h"

namespace vyr {

namespace {

// MP3 silence is encoded in runs of this many frames, so that a long silence never needs more
// than a small buffer.
constexpr uint32_t kMp3SilenceRun = 256;

void CopyAllSamples(MP4FileHandle source, MP4TrackId track, MP4SampleId count, MP4FileHandle destination,
                    MP4TrackId copy) {
    for (MP4SampleId i = 1; i <= count; ++i) MP4CopySample(source, track, i, destination, copy, MP4_INVALID_DURATION);
}

// Channels of an MP3 track, from the mode of its first frame: 1 for mono, else 2.
int Mp3TrackChannels(MP4FileHandle file, MP4TrackId track) {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    int channels = 2;
    if (MP4ReadSample(file, track, 1, &bytes, &size) && bytes && Mp3FrameLength(bytes, size) > 0)
        channels = (bytes[3] >> 6) == 3 ? 1 : 2;
    MP4Free(bytes);
    return channels;
}

}  // namespace

uint32_t LeadingSilentFrames(uint64_t audioStartTime, uint64_t videoStartTime, uint32_t timeScale) {
    if (audioStartTime == kNoTime || videoStartTime == kNoTime || timeScale == 0) return 0;
    const uint64_t frameTime = 1024000 / timeScale;  // whole milliseconds of a 1024-sample frame
    if (audioStartTime < videoStartTime + frameTime + 1000) return 0;
    return SilentFramesFor(audioStartTime - videoStartTime, timeScale, 1024);
}

uint32_t SilentFramesFor(uint64_t gapMs, uint32_t timeScale, uint32_t frameSamples) {
    if (timeScale == 0 || frameSamples == 0) return 0;
    // Whole frames within the gap: gap × rate / (frame × 1000), in 128 bits, so no gap or
    // rate a file can state overflows.
    const uint64_t gap = std::min<uint64_t>(gapMs, uint64_t{1} << 40);
    const unsigned __int128 frames = static_cast<unsigned __int128>(gap) * timeScale / (uint64_t{frameSamples} * 1000);
    return frames > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(frames);
}

void CMediaConverter::convertAudio(ConversionRun& run, uint64_t audioStartTime, uint64_t videoStartTime) {
    MP4FileHandle source = run.source, destination = run.destination;
    const MP4TrackId audioTrack = run.audioTrack;
    MP4TrackId copy = 0;
    if (audioStartTime != kNoTime) {
        const MP4SampleId readable = run.audio.Count();
        const uint32_t timeScale = MP4GetTrackTimeScale(source, audioTrack);
        const float frameTime = timeScale ? 1024000.0f / static_cast<float>(timeScale) : 0.0f;
        const uint8_t objectType = MP4GetTrackEsdsObjectTypeId(source, audioTrack);
        if (LeadingSilentFrames(audioStartTime, videoStartTime, timeScale) > 0) {
            MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::convertAudio() -- audio is after video, audioStartTime="
                                           << audioStartTime << ", videoStartTime=" << videoStartTime
                                           << ", sampleTime=" << frameTime << " this=" << this);
            uint64_t gap = audioStartTime - videoStartTime;
            if (gap > run.longestGap) {
                MC_TRACE(TRACE_LEVEL_WARNING, "CMediaConverter::convertAudio() -- leading silence cut, gap="
                                                  << gap << ", longest=" << run.longestGap << " this=" << this);
                gap = run.longestGap;
            }
            copy = MP4CloneTrack(source, audioTrack, destination, 0);
            if (copy && objectType == MP4_MPEG4_AUDIO_TYPE) {
                const uint32_t count = SilentFramesFor(gap, timeScale, 1024);
                for (uint32_t i = 0; i < count; ++i)
                    MP4WriteSample(destination, copy, kAacSilentFrame, sizeof kAacSilentFrame, MP4_INVALID_DURATION, 0, true);
            } else if (copy) {
                // Silence of the track's own codec and channel count: an AAC frame inside an MP3
                // track would be noise, and mono frames would make readers take the track as mono.
                const int rate = static_cast<int>(timeScale);
                const uint32_t perFrame = Mp3SamplesPerFrame(rate);
                const int channels = Mp3TrackChannels(source, audioTrack);
                uint32_t count = SilentFramesFor(gap, timeScale, perFrame);
                while (count > 0) {
                    const auto frames = EncodeSilentMp3Frames(rate, channels, std::min(count, kMp3SilenceRun));
                    if (frames.empty()) break;
                    for (const auto& frame : frames)
                        MP4WriteSample(destination, copy, frame.data(), static_cast<uint32_t>(frame.size()), perFrame, 0, true);
                    count -= std::min<uint32_t>(count, static_cast<uint32_t>(frames.size()));
                }
            }
            if (copy) CopyAllSamples(source, audioTrack, readable, destination, copy);
        } else if (objectType == MP4_MPEG4_AUDIO_TYPE && readable == MP4GetTrackNumberOfSamples(source, audioTrack)) {
            MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::convertAudio() -- AAC audio, copy the whole track" << " this=" << this);
            copy = MP4CopyTrack(source, audioTrack, destination, false, 0);
        } else {
            MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::convertAudio() -- other audioType=" << objectType << " this=" << this);
            copy = MP4CloneTrack(source, audioTrack, destination, 0);
            if (copy) CopyAllSamples(source, audioTrack, readable, destination, copy);
        }
    }
    if (!copy) MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::_processConvert(), no audio" << " this=" << this);
}

}  // namespace vyr
