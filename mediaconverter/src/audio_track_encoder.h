#ifndef MEDIACONVERTER_AUDIO_TRACK_ENCODER_H
#define MEDIACONVERTER_AUDIO_TRACK_ENCODER_H

#include <cstdint>

#include "mediaconverter/sample_records.h"
#include "mp4file/mp4file.h"

namespace vyr {

// The recording's one audio track: every encoded frame is one sample of the track's fixed
// duration, and the samples written so far give the track's running length.
struct AudioTrackOutput {
    MP4FileHandle file = nullptr;
    MP4TrackId id = 0;
    uint64_t samplesWritten = 0;  // at the track's rate

    // One encoded frame of `samples` samples at the track's rate.
    void Write(const uint8_t* data, uint32_t length, MP4Duration duration, uint32_t samples) {
        if (!file || id == 0) return;
        MP4WriteSample(file, id, data, length, duration, 0, true);
        samplesWritten += samples;
    }
};

// Where a recording keeps the start of each of its tracks, to place them on one timeline.
class ITrackStartNotes {
public:
    // The track's first sample reached the component at arrivalMs (tick clock, caller's
    // thread of the put); the track shows from media time mediaStart (its time scale) on.
    virtual void NoteTrackStart(MP4TrackId track, uint32_t arrivalMs, MP4Timestamp mediaStart) = 0;

protected:
    ~ITrackStartNotes() = default;
};

// The codec of the recording's audio, chosen when the recording opens: mixed mono frames in,
// frames of the track out. Worker thread only.
class IAudioTrackEncoder {
public:
    virtual ~IAudioTrackEncoder() = default;

    // Adds the track for mixed frames of `frameSamples` samples in `format` and sets up the
    // encoder; track.id stays 0 when that failed (the next frame tries again).
    virtual void CreateTrack(AudioTrackOutput& track, const AudioSampleFormat& format, uint32_t frameSamples) = 0;
    // Samples at the track's rate that the decoder gives before the first one encoded.
    virtual uint32_t PrimingSamples() const = 0;
    // How the gap trace counts a gap of `gapMs`: in frames of the track's codec.
    virtual uint32_t NominalGapFrames(uint32_t gapMs, const AudioSampleFormat& format, uint32_t frameSamples) const = 0;

    virtual void Encode(const AudioSampleFormat& format, const float* mix, uint32_t count) = 0;
    // `seconds` of silence between what was encoded and the next frame. What the codec
    // cannot place exactly (AAC frames are 1024 samples) is carried into the next gap, so
    // that pauses do not add up to drift.
    virtual void FillGap(double seconds) = 0;
    // End of a recording: everything held goes into the track; the next track starts anew.
    virtual void Finish() = 0;
};

}  // namespace vyr

#endif
