/*
 * Gives callers who know only the abstract interfaces their way in: a free function hands out the
 * engine and the engine hands out transcoders, and at both steps an object that cannot be
 * allocated leaves the out pointer null and comes back as a result code instead of an exception.
 */
#include <new>

#include "raw_picture_layout.h"
#include "transcoder_trace.h"
#include "zel_transcoder.h"
#include "zel_transcoder_impl.h"

namespace {

// Holds nothing: each transcoder owns its codecs, so transcoders may outlive the engine.
class CZelTranscoderEngine final : public IZelTranscoderEngine {
public:
    // Major 1, minor 0: the value is 65536.
    uint32_t GetVersion() override { return 1u << 16; }
    void Dispose() override { delete this; }
    int IsFormatSupported(int format) override { return format == FORMAT_H264 || isRawPictureFormat(format); }
    int HasHardwareEncoder() override { return 0; }
    int CreateTranscoder(IZelTranscoder** out) override {
        if (!out) return TRANSCODER_ERROR_INVALID_ARGUMENT;
        *out = new (std::nothrow) CZelTranscoder;
        if (*out) return TRANSCODER_OK;
        TRANSCODER_TRACE(TRACE_LEVEL_ERROR, "CZelTranscoderEngine::CreateTranscoder(), out of memory, this=" << this);
        return TRANSCODER_ERROR_NO_MEMORY;
    }
};

}  // namespace

int ZelCreateTranscoderEngine(IZelTranscoderEngine** out) {
    if (!out) return TRANSCODER_ERROR_INVALID_ARGUMENT;
    *out = new (std::nothrow) CZelTranscoderEngine;
    return *out ? TRANSCODER_OK : TRANSCODER_ERROR_NO_MEMORY;
}
