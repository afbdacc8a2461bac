#ifndef AUDIO_PLATFORM_PCM_RESAMPLER_TRANSFORM_H
#define AUDIO_PLATFORM_PCM_RESAMPLER_TRANSFORM_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio_transform.h"

struct soxr;

// Sample-rate converter for interleaved 16-bit PCM on libsoxr: any rate from 1000 to
// 384000 Hz in, any rate in that range out, the same channel count (1 to 8) on both sides.
// Output types offered: 0: 44100 Hz, 1: 48000 Hz (the caller sets the rate it wants).
class CPcmResamplerTransform final : public IAudioTransform {
public:
    CPcmResamplerTransform() = default;
    ~CPcmResamplerTransform() override;
    CPcmResamplerTransform(const CPcmResamplerTransform&) = delete;
    CPcmResamplerTransform& operator=(const CPcmResamplerTransform&) = delete;

    // Filter quality, 1 (cheapest) to 60 (best); takes effect with the next stream.
    AudioResult SetHalfFilterLength(int32_t length);

    AudioResult GetInputAvailableType(uint32_t stream, uint32_t index, CAudioMediaType& type) const override;
    AudioResult GetOutputAvailableType(uint32_t stream, uint32_t index, CAudioMediaType& type) const override;
    AudioResult SetInputType(uint32_t stream, const CAudioMediaType& type) override;
    AudioResult SetOutputType(uint32_t stream, const CAudioMediaType& type) override;
    AudioResult GetOutputStreamInfo(uint32_t stream, AudioOutputStreamInfo& info) const override;
    AudioResult ProcessInput(uint32_t stream, const CAudioSample& sample) override;
    AudioResult ProcessOutput(uint32_t flags, AudioOutputDataBuffer& output) override;
    AudioResult Drain() override;
    void Flush() override;

private:
    AudioResult Open();
    void Close();

    int32_t m_halfFilterLength = 30;
    bool m_hasInputType = false;
    bool m_hasOutputType = false;
    CAudioMediaType m_inputType;
    CAudioMediaType m_outputType;
    soxr* m_soxr = nullptr;
    std::vector<int16_t> m_pending;  // input not yet taken by the resampler
    size_t m_pendingStart = 0;       // in values
    bool m_draining = false;
};

#endif
