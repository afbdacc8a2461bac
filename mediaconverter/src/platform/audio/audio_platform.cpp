#include "audio_platform.h"

#include <atomic>
#include <new>

#include "audio_platform_test_seam.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace {

std::atomic<bool> g_platformUnavailable{false};
std::atomic<bool> g_encoderMissing{false};

bool NativeAacEncoderPresent() { return avcodec_find_encoder_by_name("aac") != nullptr; }

// The encoder reports statistics on stderr at every close; keep only its warnings and
// errors, unless the process has already asked for less.
void QuietCodecLog() {
    static std::atomic<bool> done{false};
    if (!done.exchange(true) && av_log_get_level() > AV_LOG_WARNING) av_log_set_level(AV_LOG_WARNING);
}

}  // namespace

void SetAudioPlatformUnavailableForTesting(bool unavailable) { g_platformUnavailable.store(unavailable); }

void SetAacEncoderMissingForTesting(bool missing) { g_encoderMissing.store(missing); }

bool AudioPlatformAvailable() { return !g_platformUnavailable.load() && NativeAacEncoderPresent(); }

AudioResult CAacEncoderActivate::ActivateObject(std::unique_ptr<IAudioTransform>& transform) const noexcept {
    QuietCodecLog();
    transform.reset(new (std::nothrow) CAacEncoderTransform(m_coder));
    return transform ? AT_S_OK : AT_E_OUT_OF_MEMORY;
}

AudioResult EnumerateAacEncoders(std::vector<CAacEncoderActivate>& found) noexcept {
    found.clear();
    if (g_encoderMissing.load() || !NativeAacEncoderPresent()) return AT_S_OK;
    try {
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
