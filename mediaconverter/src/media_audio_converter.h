#ifndef MEDIACONVERTER_MEDIA_AUDIO_CONVERTER_H
#define MEDIACONVERTER_MEDIA_AUDIO_CONVERTER_H

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio_platform.h"
#include "audio_transform_stage.h"
#include "mediaconverter/sample_records.h"

namespace vyr {

// Where finished AAC frames go: the recorder writes each as one sample of its audio track.
class IAudioFrameWriter {
public:
    // One raw AAC frame of `samples` samples at the track's rate.
    virtual void WriteAudioFrame(const uint8_t* data, uint32_t length, uint32_t samples) = 0;

protected:
    ~IAudioFrameWriter() = default;
};

// The AAC encoder of live recording: mixed float frames in, AAC frames out to the owner's
// audio track. Frames at 48000 or 44100 Hz are encoded at their rate; any other rate is
// resampled to 48000 Hz first. The mix is mono and is encoded as mono.
// Worker thread only, except Init.
class CMediaAudioConverterWin {
public:
    explicit CMediaAudioConverterWin(IAudioFrameWriter* owner);
    virtual ~CMediaAudioConverterWin();
    CMediaAudioConverterWin(const CMediaAudioConverterWin&) = delete;
    CMediaAudioConverterWin& operator=(const CMediaAudioConverterWin&) = delete;

    // Whether AAC can be recorded at all; when false the recorder falls back to MP3.
    bool Init();

    // One mixed frame of `count` floats in -1..1, with the format of the frame that
    // triggered the mix. Writes the AAC frames it completes.
    void EncodeFrame(const AudioSampleFormat& format, const float* samples, uint32_t count);

    // Writes everything the resampler and the encoder still hold; the encoder then starts a
    // new stream with the same set-up.
    void Drain();
    // Forgets the current recording without writing: held samples, media types, resampler,
    // running time. The next frame sets everything up again for its own rate.
    void Reset();
    // End of a recording: Drain, then Reset.
    void Close();

    // The track the recorder creates for frames of `inputRate`: its time scale, and its
    // two-byte decoder configuration, which the encoded frames match.
    static uint32_t TrackSampleRate(int32_t inputRate);
    static std::array<uint8_t, 2> TrackAudioSpecificConfig(uint32_t trackRate);

    AudioResult InitializeMFTEncoder();
    AudioResult InitializeResampler();
    AudioResult SetInputMediaType(const AudioSampleFormat& format, IAudioTransform* transform,
                                  std::unique_ptr<CAudioMediaType>& type, bool pcmDetails);
    AudioResult SetOutputMediaType(const AudioSampleFormat& format, IAudioTransform* transform,
                                   std::unique_ptr<CAudioMediaType>& type, bool pcmOutput);
    // Resamples `bytes` of 16-bit PCM into out; size is out's capacity on entry, the bytes
    // written on return. Output that does not fit is dropped.
    AudioResult ProcessPCM(const uint8_t* data, uint32_t bytes, uint8_t* out, uint32_t& size,
                           const AudioSampleFormat& format);
    // Encodes `bytes` of 16-bit PCM and writes every frame that completes.
    AudioResult ProcessAAC(const uint8_t* data, uint32_t bytes, const AudioSampleFormat& format);
    // Every `channels`-th value scaled to 16 bits, truncated and saturated (+1.0 gives
    // 32767, -1.0 gives -32768, NaN gives 0). False when the buffer could not be made.
    static bool ConvertToPcm16(const float* samples, uint32_t count, int32_t channels, std::vector<int16_t>& pcm16);

    // Format of the PCM that reaches the encoder.
    const AudioSampleFormat& EncoderFormat() const { return m_encoderFormat; }
    bool HasEncoder() const { return m_encoder.TransformPtr() != nullptr; }
    bool HasResampler() const { return m_resampler.TransformPtr() != nullptr; }
    // Samples the encoder has taken since construction, at its input rate: what a track's
    // clock counts, since each of them comes out of the encoder once.
    uint64_t EncodedSamples() const { return m_encodedSamples; }

private:
    // The resampler's output goes into the buffer ProcessPCM was given, within its capacity.
    struct ResamplerOutput final : IAudioStageOutput {
        explicit ResamplerOutput(CMediaAudioConverterWin& owner) : owner(owner) {}
        uint32_t OutputRoom() const override { return capacity - size; }
        void OnStageOutput(const uint8_t* data, uint32_t length) override;
        void OnStageFailure(AudioStageStep step, const char* label, AudioResult result) override;
        CMediaAudioConverterWin& owner;
        uint8_t* out = nullptr;
        uint32_t capacity = 0;
        uint32_t size = 0;
    };
    // The encoder's frames go to the owner's track.
    struct EncoderOutput final : IAudioStageOutput {
        explicit EncoderOutput(CMediaAudioConverterWin& owner) : owner(owner) {}
        void OnStageOutput(const uint8_t* data, uint32_t length) override;
        void OnStageFailure(AudioStageStep step, const char* label, AudioResult result) override;
        CMediaAudioConverterWin& owner;
    };

    void TraceStageFailure(int stage, AudioStageStep step, const char* label, AudioResult result);
    // Pulls the resampler into out until it needs input or out is full.
    AudioResult PullResampler(uint8_t* out, uint32_t capacity, uint32_t& size);
    bool EnsureResampOut(uint32_t bytes);

    IAudioFrameWriter* m_pOwner;
    ResamplerOutput m_resamplerOutput{*this};
    EncoderOutput m_encoderOutput{*this};
    CAudioTransformStage m_resampler;
    CAudioTransformStage m_encoder;
    uint64_t m_encodedSamples = 0;
    std::vector<uint8_t> m_resampOut;
    std::vector<int16_t> m_pcm16;
    AudioSampleFormat m_encoderFormat{};
};

}  // namespace vyr

#endif
