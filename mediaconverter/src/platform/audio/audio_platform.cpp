/*
 * Answers whether AAC encoding can be used in this process, and creates the encoder and resampler
 * objects. The availability answer rests on one real trial of an encoder, while enumeration only
 * looks the codec up by name and yields activation objects that build a transform on request. Two
 * atomic switches, read on each call ahead of the real checks, let tests force either answer.
 */
#include "audio_platform.h"

#include <atomic>
#include <new>

#include "audio_platform_test_seam.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

std::atomic<bool> g_platformUnavailable{false};
std::atomic<bool> g_encoderMissing{false};

bool NativeAacEncoderPresent() { return avcodec_find_encoder_by_name("aac") != nullptr; }

// Whether the encoder really opens for what the recorder asks of it; asked once, since the
// answer does not change while the process runs.
bool NativeAacEncoderOpens() {
    static const bool opens = [] {
        CAacEncoderTransform encoder;
        CAudioMediaType out;
        if (!AudioSucceeded(encoder.SetInputType(0, Pcm16MediaType(48000, 1))) ||
            !AudioSucceeded(encoder.GetOutputAvailableType(0, 1, out)) ||
            !AudioSucceeded(encoder.SetOutputType(0, out))) {
            return false;
        }
        CAudioSample sample;
        if (!AudioSucceeded(sample.Buffer().Allocate(2))) return false;
        sample.Buffer().Data()[0] = sample.Buffer().Data()[1] = 0;
        // Two zero bytes are one silent mono sample. The trial passes only if the encoder takes
        // input, not merely the types.
        sample.Buffer().SetCurrentLength(2);
        sample.AddBuffer();
        return AudioSucceeded(encoder.ProcessInput(0, sample));
    }();
    return opens;
}

}  // namespace

void SetAudioPlatformUnavailableForTesting(bool unavailable) { g_platformUnavailable.store(unavailable); }

void SetAacEncoderMissingForTesting(bool missing) { g_encoderMissing.store(missing); }

bool AudioPlatformAvailable() {
    // Tested outside the cached trial, so the switch takes effect at once and leaves the stored
    // answer alone.
    if (g_platformUnavailable.load()) return false;
    return NativeAacEncoderOpens();
}

AudioResult CAacEncoderActivate::ActivateObject(std::unique_ptr<IAudioTransform>& transform) const noexcept {
    // The old transform is destroyed even when the allocation fails; the caller is then left with
    // null.
    transform.reset(new (std::nothrow) CAacEncoderTransform(m_coder));
    return transform ? AT_S_OK : AT_E_OUT_OF_MEMORY;
}

AudioResult EnumerateAacEncoders(std::vector<CAacEncoderActivate>& found) noexcept {
    found.clear();
    if (g_encoderMissing.load() || !NativeAacEncoderPresent()) return AT_S_OK;
    try {
        // The vector may throw, and an exception leaving a noexcept function would end the
        // process.
        found.emplace_back(AacCoder::Fast);
    } catch (const std::bad_alloc&) {
        return AT_E_OUT_OF_MEMORY;
    }
    return AT_S_OK;
}

AudioResult CreateResamplerTransform(std::unique_ptr<CPcmResamplerTransform>& transform) noexcept {
    transform.reset(new (std::nothrow) CPcmResamplerTransform());
    return transform ? AT_S_OK : AT_E_OUT_OF_MEMORY;
}
