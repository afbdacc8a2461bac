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

bool IsMp3(uint8_t objectType) { return objectType == MP4_MP3_AUDIO_TYPE || objectType == 0x6B; }

// Samples per frame of the codecs whose silence the conversion can make; 0 for the others.
uint32_t SilenceFrameSamples(uint8_t objectType, uint32_t rate) {
    if (objectType == MP4_MPEG4_AUDIO_TYPE) return 1024;
    if (IsMp3(objectType)) return Mp3SamplesPerFrame(static_cast<int>(rate));
    return 0;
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

void CMediaConverter::WriteLeadingSilence(ConversionRun& run, MP4TrackId copy, uint8_t objectType, uint32_t rate,
                                          uint32_t frames) {
    if (objectType == MP4_MPEG4_AUDIO_TYPE) {
        for (uint32_t i = 0; i < frames; ++i)
            MP4WriteSample(run.destination, copy, kAacSilentFrame, sizeof kAacSilentFrame, MP4_INVALID_DURATION, 0,
                           true);
        return;
    }
    // Silence of the track's own codec and channel count: an AAC frame inside an MP3 track
    // would be noise, and mono frames would make readers take the track as mono.
    const uint32_t perFrame = Mp3SamplesPerFrame(static_cast<int>(rate));
    const int channels = Mp3TrackChannels(run.source, run.audioTrack);
    while (frames > 0) {
        const auto encoded = EncodeSilentMp3Frames(static_cast<int>(rate), channels, std::min(frames, kMp3SilenceRun));
        if (encoded.empty()) {
            MC_TRACE(TRACE_LEVEL_ERROR,
                     "CMediaConverter::convertAudio() -- no MP3 silence, frames=" << frames << " this=" << this);
            break;
        }
        for (const auto& frame : encoded)
            MP4WriteSample(run.destination, copy, frame.data(), static_cast<uint32_t>(frame.size()), perFrame, 0, true);
        frames -= std::min<uint32_t>(frames, static_cast<uint32_t>(encoded.size()));
    }
}

void CMediaConverter::convertAudio(ConversionRun& run, uint64_t audioStartTime, uint64_t videoStartTime) {
    MP4FileHandle source = run.source, destination = run.destination;
    const MP4TrackId audioTrack = run.audioTrack;
    MP4TrackId copy = 0;
    if (audioStartTime != kNoTime) {
        const MP4SampleId readable = run.audio.Count();
        const bool whole = readable == MP4GetTrackNumberOfSamples(source, audioTrack);
        const uint32_t timeScale = MP4GetTrackTimeScale(source, audioTrack);
        const float frameTime = timeScale ? 1024000.0f / static_cast<float>(timeScale) : 0.0f;
        const uint8_t objectType = MP4GetTrackEsdsObjectTypeId(source, audioTrack);
        const uint32_t frameSamples = SilenceFrameSamples(objectType, timeScale);
        // Placed to the millisecond, audio that starts after the video is moved by any amount;
        // placed by whole seconds, only by more than a second and a frame.
        const bool late = run.placedByEdits ? videoStartTime != kNoTime && audioStartTime > videoStartTime
                                            : LeadingSilentFrames(audioStartTime, videoStartTime, timeScale) > 0;
        uint64_t mediaStart = run.audio.MediaStart();  // the edit the copy gets; 0: none
        uint64_t emptyEdit = 0;                        // ms of nothing before it
        if (late) {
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
            if (copy && frameSamples == 0) {
                // No silence of this codec can be made: the track begins with an empty edit.
                emptyEdit = gap;
            } else if (copy && !run.placedByEdits && mediaStart == 0) {
                // An older recording: whole frames of silence, as it has always been converted.
                WriteLeadingSilence(run, copy, objectType, timeScale, SilentFramesFor(gap, timeScale, frameSamples));
            } else if (copy) {
                // Whole silent frames reach at least to the gap's end; the edit starts the sound
                // where the gap ends, to the sample, skipping what the source's own edit skipped.
                const uint64_t gapTicks = static_cast<uint64_t>(static_cast<unsigned __int128>(gap) * timeScale / 1000);
                const uint64_t media = gapTicks > mediaStart ? gapTicks - mediaStart : 0;
                const uint64_t frames = (media + frameSamples - 1) / frameSamples;
                WriteLeadingSilence(run, copy, objectType, timeScale, static_cast<uint32_t>(frames));
                mediaStart = frames * frameSamples + mediaStart - gapTicks;
            }
            if (copy) CopyAllSamples(source, audioTrack, readable, destination, copy);
        } else if (objectType == MP4_MPEG4_AUDIO_TYPE && whole) {
            MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::convertAudio() -- AAC audio, copy the whole track"
                                           << " this=" << this);
            copy = MP4CopyTrack(source, audioTrack, destination, false, 0);
        } else {
            MC_TRACE(TRACE_LEVEL_INFO,
                     "CMediaConverter::convertAudio() -- other audioType=" << objectType << " this=" << this);
            copy = MP4CloneTrack(source, audioTrack, destination, 0);
            if (copy) CopyAllSamples(source, audioTrack, readable, destination, copy);
        }
        if (copy && emptyEdit > 0)
            MP4AddTrackEdit(destination, copy, MP4_INVALID_EDIT_ID, MP4_INVALID_TIMESTAMP, emptyEdit);
        if (copy && (emptyEdit > 0 || mediaStart > 0))
            MP4AddTrackEdit(destination, copy, MP4_INVALID_EDIT_ID, mediaStart, 0);
    }
    if (!copy)
        MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::_processConvert(), no audio"
                                       << " this=" << this);
}

}  // namespace vyr
