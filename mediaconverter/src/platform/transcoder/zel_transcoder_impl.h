#ifndef TRANSCODER_ZEL_TRANSCODER_IMPL_H
#define TRANSCODER_ZEL_TRANSCODER_IMPL_H

#include <memory>

#include "av_handles.h"
#include "h264_encoder.h"
#include "input_decoder.h"
#include "picture_scaler.h"
#include "transcoder_trace.h"
#include "zel_transcoder.h"

// One input of a transcoder: its declared format, its decoder and the latest picture to show.
struct TranscoderInput {
    int format = FORMAT_UNKNOWN;
    AvFramePtr latest;        // holds a picture when latest->data[0] is set
    uint64_t generation = 0;  // one more each time latest changes
    // Declared after what its thread writes, so that it stops first.
    std::unique_ptr<InputDecoder> decoder;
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
    int decodeAhead(int input, const uint8_t* data, uint32_t length);
    bool ensureDecoder(int input);
    int encodeRawAtOnce(int input, int format, const InputFrameDesc& desc, const uint8_t* data, uint32_t length);
    // reuse: what the canvas already shows of the same pictures in the same places is kept.
    int compose(const AVFrame* main, TranscoderInput* mainInput, const AVFrame* companion,
                TranscoderInput* companionInput, bool reuse);
    bool drawCompanion(const AVFrame& picture, TranscoderInput& input, const PictureRect& rect, bool reuse);
    // Draws the picture at rect: a copy of what the input's thread scaled, or scaled here.
    bool drawScaledOrScale(const AVFrame& picture, TranscoderInput& input, CanvasRole role, const PictureRect& rect);
    CanvasGeometry canvasGeometry() const { return CanvasGeometry{width_, height_, companionHeight_}; }
    // The canvas no longer shows what it showed: nothing on it is reused.
    void forgetDrawnPictures() { drawnMain_ = drawnCompanion_ = DrawnPicture{}; }
    // Scales the input's latest picture to its companion size, unless that is done already.
    bool prepareCompanion(TranscoderInput& input);
    // Waits for the input's decoder and takes in what it decoded: counts, traces, events.
    void collect(TranscoderInput& in);
    void collectAll();
    int encodeAndDeliver(const uint8_t* const planes[3], const int strides[3], uint32_t timestamp);
    bool ensureLatest(TranscoderInput& in);

    TranscoderSettings settings_{};
    ostrel::IZelTranscoderSink* sink_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    bool composeOnRender_ = false;
    int companionHeight_ = 0;

    // A picture as drawn on the canvas: which input's picture, and which of its pictures.
    struct DrawnPicture {
        const TranscoderInput* input = nullptr;  // none: nothing drawn that can be reused
        uint64_t generation = 0;
        bool operator==(const DrawnPicture&) const = default;
    };

    H264Encoder encoder_;
    bool forceIdr_ = false;
    uint32_t lastOutputTimestamp_ = 0;
    bool haveOutputTimestamp_ = false;
    AvFramePtr canvas_;
    CanvasLayout canvasLayout_;
    DrawnPicture drawnMain_;
    DrawnPicture drawnCompanion_;
    AvFramePtr companionScaled_;  // the companion picture at its size in the canvas
    DrawnPicture companionScaledFrom_;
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
