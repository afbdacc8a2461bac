#ifndef MEDIACONVERTER_AAC_TRACK_ENCODER_H
#define MEDIACONVERTER_AAC_TRACK_ENCODER_H

#include "audio_track_encoder.h"
#include "media_audio_converter.h"

namespace vyr {

// AAC through CMediaAudioConverterWin. Gaps: the encoder is drained (what it holds belongs
// before the gap), silent frames follow, and the restarted encoder's priming is counted in,
// so that the first sample after the gap lands within half a frame of where it belongs.
class CAacTrackEncoder final : public IAudioTrackEncoder, private IAudioFrameWriter {
public:
    CAacTrackEncoder() = default;

    // Whether AAC can be recorded at all.
    bool Init() { return m_converter.Init(); }

    void CreateTrack(AudioTrackOutput& track, const AudioSampleFormat& format, uint32_t frameSamples) override;
    uint32_t PrimingSamples() const override { return kAacFrameSamples; }
    uint32_t NominalGapFrames(uint32_t gapMs, const AudioSampleFormat& format, uint32_t frameSamples) const override;
    void Encode(const AudioSampleFormat& format, const float* mix, uint32_t count) override;
    void FillGap(double seconds) override;
    void Finish() override;

private:
    void WriteAudioFrame(const uint8_t* data, uint32_t length, uint32_t samples) override;

    CMediaAudioConverterWin m_converter{this};
    AudioTrackOutput* m_track = nullptr;
    uint32_t m_trackRate = 0;
    // Where the current encoder run began in the track, and what it has been given since.
    uint64_t m_runStart = 0;
    uint64_t m_runInputStart = 0;  // the converter's encoded-sample count at that moment
    double m_carry = 0;            // samples: where audio belongs minus where it was put
};

}  // namespace vyr

#endif
