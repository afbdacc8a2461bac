#ifndef MEDIACONVERTER_MP3_TRACK_ENCODER_H
#define MEDIACONVERTER_MP3_TRACK_ENCODER_H

#include <vector>

#include "audio_track_encoder.h"

struct lame_global_struct;

namespace vyr {

// MP3 through LAME, both channels given the mono mix; each whole MP3 frame is one sample.
// Gaps are silence through the same encoder, so that the track stays one MP3 stream and
// the silence is exact to the sample.
class CMp3TrackEncoder final : public IAudioTrackEncoder {
public:
    CMp3TrackEncoder() = default;
    ~CMp3TrackEncoder() override;
    CMp3TrackEncoder(const CMp3TrackEncoder&) = delete;
    CMp3TrackEncoder& operator=(const CMp3TrackEncoder&) = delete;

    void CreateTrack(AudioTrackOutput& track, const AudioSampleFormat& format, uint32_t frameSamples) override;
    uint32_t PrimingSamples() const override;
    uint32_t NominalGapFrames(uint32_t gapMs, const AudioSampleFormat& format, uint32_t frameSamples) const override;
    void Encode(const AudioSampleFormat& format, const float* mix, uint32_t count) override;
    void FillGap(double seconds) override;
    void Finish() override;

private:
    void EncodeSamples(const float* samples, uint32_t count);
    bool Append(const uint8_t* bytes, int length);
    void WriteFrames();

    AudioTrackOutput* m_track = nullptr;
    lame_global_struct* m_pLame = nullptr;
    std::vector<uint8_t> m_pending;  // encoder output not yet cut into whole frames
    uint32_t m_frameSamples = 0;     // per MP3 frame, at the track's rate
    double m_carry = 0;              // samples at the input rate, owed to the next gap
};

}  // namespace vyr

#endif
