#ifndef AUDIO_PLATFORM_AAC_ENCODER_TRANSFORM_H
#define AUDIO_PLATFORM_AAC_ENCODER_TRANSFORM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio_transform.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// Samples per AAC LC frame, and so per output sample of the encoder.
inline constexpr uint32_t kAacFrameSamples = 1024;

// AudioSpecificConfig (ISO/IEC 14496-3) of an AAC LC stream: object type 2, the sampling
// frequency index whose range holds the rate, the channel configuration.
std::array<uint8_t, 2> AacAudioSpecificConfig(uint32_t sampleRate, uint32_t channels);

// Which search the encoder uses to choose quantisers; both give valid AAC LC.
enum class AacCoder : uint8_t { TwoLoop, Fast };

// AAC LC encoder on libavcodec's native encoder. Input: 16-bit PCM, mono, 48000 or 44100 Hz.
// Output: one raw AAC frame of 1024 samples per output sample, no ADTS header.
// Output types offered (index: bit rate): 0: 64 kbit/s, 1: 96 kbit/s, 2: 128 kbit/s.
class CAacEncoderTransform final : public IAudioTransform {
public:
    explicit CAacEncoderTransform(AacCoder coder = AacCoder::Fast);
    ~CAacEncoderTransform() override;
    CAacEncoderTransform(const CAacEncoderTransform&) = delete;
    CAacEncoderTransform& operator=(const CAacEncoderTransform&) = delete;

    AudioResult GetInputAvailableType(uint32_t stream, uint32_t index, CAudioMediaType& type) const override;
    AudioResult GetOutputAvailableType(uint32_t stream, uint32_t index, CAudioMediaType& type) const override;
    AudioResult SetInputType(uint32_t stream, const CAudioMediaType& type) override;
    AudioResult SetOutputType(uint32_t stream, const CAudioMediaType& type) override;
    AudioResult GetOutputStreamInfo(uint32_t stream, AudioOutputStreamInfo& info) const override;
    AudioResult ProcessInput(uint32_t stream, const CAudioSample& sample) override;
    AudioResult ProcessOutput(uint32_t flags, AudioOutputDataBuffer& output) override;
    AudioResult Drain() override;
    void Flush() override;

    // The codec's own configuration bytes once it is open (empty before): the first two
    // must equal AacAudioSpecificConfig of the output type.
    std::vector<uint8_t> CodecExtradata() const;

private:
    AudioResult OpenCodec();
    void CloseCodec();
    AudioResult SendFrame(uint32_t samples);
    AudioResult DeliverPacket(AudioOutputDataBuffer& output);

    AacCoder m_coder;
    bool m_hasInputType = false;
    bool m_hasOutputType = false;
    CAudioMediaType m_inputType;
    CAudioMediaType m_outputType;

    AVCodecContext* m_codec = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    bool m_packetHeld = false;  // m_packet holds a frame that did not fit the caller's buffer
    bool m_draining = false;
    bool m_flushSent = false;
    // PCM waiting to fill a frame, as floats in -1..1; m_fifoStart is the first unread value.
    std::vector<float> m_fifo;
    size_t m_fifoStart = 0;
    int64_t m_nextPts = 0;  // in samples
};

#endif
