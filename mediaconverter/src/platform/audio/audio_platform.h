#ifndef AUDIO_PLATFORM_AUDIO_PLATFORM_H
#define AUDIO_PLATFORM_AUDIO_PLATFORM_H

#include <cstdint>
#include <memory>
#include <vector>

#include "aac_encoder_transform.h"
#include "audio_transform.h"
#include "pcm_resampler_transform.h"

// Entry points of the audio platform: whether it can be used at all, the AAC encoders it
// has, and its resampler.

// True when the platform's AAC encoder is there and opens for 48 kHz mono.
bool AudioPlatformAvailable();

// A found encoder, not yet created.
class CAacEncoderActivate {
public:
    explicit CAacEncoderActivate(AacCoder coder) : m_coder(coder) {}
    AudioResult ActivateObject(std::unique_ptr<IAudioTransform>& transform) const noexcept;

private:
    AacCoder m_coder;
};

// The AAC encoders at hand, best first; empty (with AT_S_OK) when there are none.
AudioResult EnumerateAacEncoders(std::vector<CAacEncoderActivate>& found) noexcept;

AudioResult CreateResamplerTransform(std::unique_ptr<CPcmResamplerTransform>& transform) noexcept;

#endif
