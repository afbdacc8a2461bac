#ifndef TRANSCODER_ZEL_TRANSCODER_IMPL_H
#define TRANSCODER_ZEL_TRANSCODER_IMPL_H

#include <memory>

#include "av_handles.h"
#include "h264_decoder.h"
#include "h264_encoder.h"
#include "picture_scaler.h"
#include "transcoder_trace.h"
#include "zel_transcoder.h"

// One input of a transcoder: its declared format, its decoder and the latest picture to show.
struct TranscoderInput {
    int format = FORMAT_UNKNOWN;
    std::unique_ptr<H264Decoder> decoder;
    AvFramePtr latest;  // holds a picture when latest->data[0] is set
    // Separate contexts, since an input can be the main picture in one render and the companion
    // in the next.
    PictureScaler mainScaler;
    PictureScaler companionScaler;

    bool hasPicture() const { return latest && latest->data[0]; }
};

class CZelTranscoder final : public IZelTranscoder {
public:
    CZelTranscoder() = default;
    ~CZelTranscoder() = default;

    int GetStatistics(TranscoderStatistics* out) override;
    void Dispose() override;
    int Reset() override;
    int Configure(const TranscoderSettings* settings, ostrel::IZelTranscoderSink* sink) override;
    int GetSettings(TranscoderSettings* out) override;
    int SetInputFormat(int input, int format) override;
    int GetInputFormat(int input) override;
    int PushInput(int input, const InputFrameDesc* desc, const uint8_t* data, uint32_t length, uint32_t flags) override;
    int RenderOutput(uint32_t timestamp, const OutputLayout* layout, int mode) override;
    int RequestKeyFrame() override;
    int ResetInput(int input) override;
    int GetOutputSize(int32_t* width, int32_t* height) override;
    int GetInputPictureSize(int input, int32_t* width, int32_t* height) override;
    int GetOption(int id, void* value) override;
    int SetOption(int id, const void* value) override;

private:
    // What the canvas shows outside the rectangles drawn on it; it is cleared when they change.
    struct CanvasLayout {
        bool valid = false;
        PictureRect main;
        PictureRect companion;
        bool operator==(const CanvasLayout&) const = default;
    };

    bool configured() const { return sink_ != nullptr; }
    static bool validInput(int input) { return input >= 0 && input < kTranscoderMaxInputs; }
    int refuse(int input, int result, const char* why, int format, uint32_t length, uint64_t needed);

    int pushRawPicture(int input, int format, const InputFrameDesc& desc, const uint8_t* data, uint32_t length);
    int pushH264(int input, const uint8_t* data, uint32_t length, uint32_t flags);
    int encodeRawAtOnce(int input, int format, const InputFrameDesc& desc, const uint8_t* data, uint32_t length);
    int compose(const AVFrame* main, TranscoderInput* mainInput, const AVFrame* companion,
                TranscoderInput* companionInput);
    int encodeAndDeliver(const uint8_t* const planes[3], const int strides[3], uint32_t timestamp);
    bool ensureLatest(TranscoderInput& in);

    TranscoderSettings settings_{};
    ostrel::IZelTranscoderSink* sink_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    bool composeOnRender_ = false;
    int companionHeight_ = 0;

    H264Encoder encoder_;
    bool forceIdr_ = false;
    AvFramePtr canvas_;
    CanvasLayout canvasLayout_;
    AvFramePtr rawScratch_;  // raw pictures encoded at once, on their way into the canvas
    TranscoderInput inputs_[kTranscoderMaxInputs];

    TranscoderStatistics stats_{};
    uint8_t hwAcceleration_ = 0;
    int32_t option3_ = 0;
    TraceThinner refusedTraces_;
    TraceThinner lostTraces_;
    TraceThinner encodeTraces_;
};

#endif
