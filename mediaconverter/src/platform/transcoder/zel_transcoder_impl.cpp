/*
 * Turns pushed pictures into H.264 access units for a sink. Raw pictures are either encoded at
 * once or kept as an input's latest picture, depending on the layer count given to Configure;
 * H.264 data goes to a decoder per input, which works on its own thread and fills that same latest
 * picture. RenderOutput collects the inputs it shows, composes them on a canvas that lasts between
 * calls and encodes it. Generation numbers tell whether what the canvas holds is still current.
 * Configure must succeed before pushing or rendering, and an input must be collected before its
 * latest picture is read or replaced.
 */
#include "zel_transcoder_impl.h"

#include <malloc.h>

#include <cstring>
#include <new>

#include "mediaconverter/sample_records.h"
#include "raw_picture_frame.h"
#include "raw_picture_layout.h"

namespace {

// No exception leaves the interface: whatever escapes is reported as a failure of the call.
template <class F>
int guarded(const char* operation, const void* self, F&& body) noexcept {
    // Memory failure is caught first because it has a result code of its own; the catch-all would
    // report it as a codec failure. Members that the body changed before throwing are not rolled
    // back.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        TRANSCODER_TRACE(TRACE_LEVEL_ERROR, "CZelTranscoder::" << operation << "(), out of memory, this=" << self);
        return TRANSCODER_ERROR_NO_MEMORY;
    } catch (...) {
        TRANSCODER_TRACE(TRACE_LEVEL_ERROR, "CZelTranscoder::" << operation << "(), failed, this=" << self);
        return TRANSCODER_ERROR_CODEC;
    }
}

// Clears the lowest bit: 721 becomes 720, and 1 becomes 0, which Configure then refuses as below
// 2.
int evenDown(int value) { return value & ~1; }

}  // namespace

// Needs an object made with new, as the engine makes it; the caller's pointer is dead once this
// returns.
void CZelTranscoder::Dispose() { delete this; }

// The canvas is built in a local, and settings, sizes and sink are stored only after the encoder
// has opened, so a call that fails leaves those members as they were.
int CZelTranscoder::Configure(const TranscoderSettings* settings, ostrel::IZelTranscoderSink* sink) {
    return guarded("Configure", this, [&]() -> int {
        if (!settings || !sink) return TRANSCODER_ERROR_INVALID_ARGUMENT;
        if (configured()) {
            TRANSCODER_TRACE(TRACE_LEVEL_WARNING, "CZelTranscoder::Configure(), already configured, this=" << this);
            return TRANSCODER_ERROR_INVALID_ARGUMENT;
        }
        if (settings->outputFormat != FORMAT_H264) {
            TRANSCODER_TRACE(TRACE_LEVEL_ERROR, "CZelTranscoder::Configure(), unsupported output format="
                                                    << settings->outputFormat << ", this=" << this);
            return TRANSCODER_ERROR_UNSUPPORTED_FORMAT;
        }
        // 4:2:0 needs even sides.
        const int width = evenDown(settings->width);
        const int height = evenDown(settings->height);
        // Tested after rounding, so that a side of 1 fails here instead of reaching the encoder as
        // 0.
        if (width < 2 || height < 2 || width > kRawPictureMaxSide || height > kRawPictureMaxSide) {
            TRANSCODER_TRACE(TRACE_LEVEL_ERROR, "CZelTranscoder::Configure(), bad output size, width="
                                                    << settings->width << ", height=" << settings->height
                                                    << ", this=" << this);
            return TRANSCODER_ERROR_INVALID_ARGUMENT;
        }
        AvFramePtr canvas(av_frame_alloc());
        if (!canvas) return TRANSCODER_ERROR_NO_MEMORY;
        canvas->format = AV_PIX_FMT_YUV420P;
        canvas->width = width;
        canvas->height = height;
        // Alignment 0 lets FFmpeg choose the padding, so a canvas row may be longer than the
        // width; whoever reads the canvas has to step by linesize.
        if (av_frame_get_buffer(canvas.get(), 0) < 0) return TRANSCODER_ERROR_NO_MEMORY;
        fillBlack(*canvas);
        if (!encoder_.open(*settings, width, height)) {
            TRANSCODER_TRACE(TRACE_LEVEL_ERROR, "CZelTranscoder::Configure(), encoder not opened, width="
                                                    << width << ", height=" << height
                                                    << ", profile_idc=" << settings->profileIdc << ", this=" << this);
            return TRANSCODER_ERROR_CODEC;
        }
        // Kept as the caller gave them: for a width of 1281, GetSettings returns 1281 while
        // GetOutputSize returns 1280.
        settings_ = *settings;
        width_ = width;
        height_ = height;
        // Just the value 2 makes raw pictures wait for RenderOutput; with any other layer count
        // they are encoded inside PushInput.
        composeOnRender_ = settings->layerCount == 2;
        // A height outside 1 to the output height falls back to a fifth of the output: at 720
        // lines, a setting of 0 or 900 gives 144.
        companionHeight_ = settings->companionHeight > 0 && settings->companionHeight <= height
                               ? settings->companionHeight
                               : height / 5;
        canvas_ = std::move(canvas);
        canvasLayout_ = CanvasLayout{};
        sink_ = sink;
        TRANSCODER_TRACE(TRACE_LEVEL_INFO, "CZelTranscoder::Configure(), width="
                                               << width << ", height=" << height << ", layers=" << settings->layerCount
                                               << ", companion height=" << companionHeight_ << ", this=" << this);
        return TRANSCODER_OK;
    });
}

int CZelTranscoder::GetSettings(TranscoderSettings* out) {
    if (!out) return TRANSCODER_ERROR_INVALID_ARGUMENT;
    if (!configured()) return TRANSCODER_ERROR_NOT_CONFIGURED;
    *out = settings_;
    return TRANSCODER_OK;
}

int CZelTranscoder::SetInputFormat(int input, int format) {
    if (!validInput(input)) return TRANSCODER_ERROR_INVALID_ARGUMENT;
    if (format != FORMAT_H264 && !isRawPictureFormat(format)) {
        // Kept anyway: pictures pushed without a format of their own are then refused with a trace.
        TRANSCODER_TRACE(TRACE_LEVEL_WARNING, "CZelTranscoder::SetInputFormat(), unknown format="
                                                  << format << ", input=" << input << ", this=" << this);
        // This replaces a valid format set earlier, so a later push with format 0 does not fall
        // back to the previous layout.
        inputs_[input].format = FORMAT_UNKNOWN;
        return TRANSCODER_ERROR_UNSUPPORTED_FORMAT;
    }
    inputs_[input].format = format;
    return TRANSCODER_OK;
}

int CZelTranscoder::GetInputFormat(int input) {
    // Format codes are 0 or above, so a negative value can only be the error.
    return validInput(input) ? inputs_[input].format : TRANSCODER_ERROR_INVALID_ARGUMENT;
}

// Common exit of a refused push: it counts, traces thinly, tells the sink and hands back `result`,
// so that callers can return the call itself. The input number may be out of range here and is
// therefore just printed, not used as an index. `needed` is 0 where the size is not the reason.
int CZelTranscoder::refuse(int input, int result, const char* why, int format, uint32_t length, uint64_t needed) {
    ++stats_.inputsRefused;
    if (refusedTraces_.next())
        TRANSCODER_TRACE(TRACE_LEVEL_ERROR, "CZelTranscoder::PushInput(), refused: "
                                                << why << ", input=" << input << ", format=" << format
                                                << ", length=" << length << ", needed=" << needed
                                                << ", count=" << refusedTraces_.count() << ", this=" << this);
    if (sink_) sink_->OnTranscoderEvent(TRANSCODER_EVENT_INPUT_REFUSED);
    return result;
}

int CZelTranscoder::PushInput(int input, const InputFrameDesc* desc, const uint8_t* data, uint32_t length,
                              uint32_t flags) {
    return guarded("PushInput", this, [&]() -> int {
        if (!configured()) return TRANSCODER_ERROR_NOT_CONFIGURED;
        if (!desc) return refuse(input, TRANSCODER_ERROR_INVALID_ARGUMENT, "no descriptor", 0, length, 0);
        if (!validInput(input))
            return refuse(input, TRANSCODER_ERROR_INVALID_ARGUMENT, "no such input", desc->format, length, 0);
        // A raw picture names its own layout: one whose layout is unknown is refused, never read
        // as the layout of the input's earlier pictures.
        const bool raw = (flags & INPUT_RAW_PICTURE) != 0;
        // The condition groups as (format given, or raw flag set) ? descriptor : input. Format 0
        // with the raw flag stays 0 and is refused below; format 0 without it takes what
        // SetInputFormat stored.
        const int format = desc->format != FORMAT_UNKNOWN || raw ? desc->format : inputs_[input].format;
        // FORMAT_H264 together with the raw flag skips this branch, is no raw layout either, and
        // ends in the refusal at the bottom.
        if (format == FORMAT_H264 && !(flags & INPUT_RAW_PICTURE)) {
            // Tested first, so the end-of-sample and decode-only flags have no effect on a
            // decode-ahead call.
            if (flags & INPUT_DECODE_AHEAD) return decodeAhead(input, data, length);
            return pushH264(input, data, length, flags);
        }
        if (isRawPictureFormat(format)) return pushRawPicture(input, format, *desc, data, length);
        return refuse(input, TRANSCODER_ERROR_UNSUPPORTED_FORMAT, "unknown format", format, length, 0);
    });
}

// Makes just the frame object; its picture buffers come later. The decoder is given this pointer
// when it opens, so the frame is made once and then refilled, not replaced.
bool CZelTranscoder::ensureLatest(TranscoderInput& in) {
    if (!in.latest) in.latest.reset(av_frame_alloc());
    return in.latest != nullptr;
}

int CZelTranscoder::pushRawPicture(int input, int format, const InputFrameDesc& desc, const uint8_t* data,
                                   uint32_t length) {
    RawPictureLayout layout;
    if (!describeRawPicture(format, desc.width, desc.height, &layout))
        return refuse(input, TRANSCODER_ERROR_INVALID_ARGUMENT, "bad picture size", format, length, 0);
    // A buffer longer than the picture is accepted. Null data gets the same result as a short
    // buffer.
    if (!data || length < layout.totalBytes)
        return refuse(input, TRANSCODER_ERROR_SHORT_BUFFER, "buffer shorter than the picture", format, length,
                      layout.totalBytes);
    TranscoderInput& in = inputs_[input];
    // The input's latest picture is not touched on this path, so there is no need to wait for its
    // decoder.
    if (!composeOnRender_) return encodeRawAtOnce(input, format, desc, data, length);
    collect(in);  // the input's decoder may still be writing its latest picture
    // Advanced before the copy, so that anything drawn from the previous picture stops counting as
    // current even if the copy fails.
    ++in.generation;
    if (!ensureLatest(in) || !copyRawPicture(layout, desc.width, desc.height, data, *in.latest))
        return refuse(input, TRANSCODER_ERROR_NO_MEMORY, "out of memory", format, length, layout.totalBytes);
    return TRANSCODER_OK;
}

int CZelTranscoder::encodeRawAtOnce(int input, int format, const InputFrameDesc& desc, const uint8_t* data,
                                    uint32_t length) {
    if (format == RAW_FORMAT_I420 && desc.width == width_ && desc.height == height_) {
        // Already what the encoder takes: no copy.
        const size_t lumaBytes = static_cast<size_t>(width_) * height_;
        // For 1280x720 the luma plane has 921600 bytes and each chroma plane 230400, so the planes
        // start at offsets 0, 921600 and 1152000. The division is exact because Configure made
        // both sides even.
        const size_t chromaBytes = lumaBytes / 4;
        const uint8_t* planes[3] = {data, data + lumaBytes, data + lumaBytes + chromaBytes};
        const int strides[3] = {width_, width_ / 2, width_ / 2};
        return encodeAndDeliver(planes, strides, desc.timestamp);
    }
    RawPictureLayout layout;
    describeRawPicture(format, desc.width, desc.height, &layout);  // checked by the caller
    // Kept between calls and separate from the input's latest picture, which a decoder may be
    // writing.
    if (!rawScratch_) rawScratch_.reset(av_frame_alloc());
    if (!rawScratch_ || !copyRawPicture(layout, desc.width, desc.height, data, *rawScratch_))
        return refuse(input, TRANSCODER_ERROR_NO_MEMORY, "out of memory", format, length, layout.totalBytes);
    // The input is passed for its scaler. Reuse is off because the scratch frame has no generation
    // of its own: comparing the input's number could take a new picture for one already drawn.
    const int result = compose(rawScratch_.get(), &inputs_[input], nullptr, nullptr, false);
    if (result < 0) return result;
    return encodeAndDeliver(canvas_->data, canvas_->linesize, desc.timestamp);
}

// Opens the input's decoder at its first H.264 data. It is stored only after open succeeded, so a
// failed attempt is repeated by the next push. The latest frame must exist first, because the
// decoder receives its address along with that of the generation; both belong to the input and
// have to outlive the decoder.
bool CZelTranscoder::ensureDecoder(int input) {
    TranscoderInput& in = inputs_[input];
    if (in.decoder) return true;
    std::unique_ptr<InputDecoder> decoder(new (std::nothrow) InputDecoder);
    if (!ensureLatest(in) || !decoder || !decoder->open(in.latest.get(), &in.generation, canvasGeometry())) {
        TRANSCODER_TRACE(TRACE_LEVEL_ERROR,
                         "CZelTranscoder::PushInput(), no H.264 decoder, input=" << input << ", this=" << this);
        return false;
    }
    in.decoder = std::move(decoder);
    return true;
}

int CZelTranscoder::decodeAhead(int input, const uint8_t* data, uint32_t length) {
    if (!data || length == 0) return TRANSCODER_ERROR_INVALID_ARGUMENT;
    if (!ensureDecoder(input)) return TRANSCODER_ERROR_CODEC;
    return inputs_[input].decoder->decodeAhead(data, length) ? TRANSCODER_OK : TRANSCODER_ERROR_INVALID_ARGUMENT;
}

int CZelTranscoder::pushH264(int input, const uint8_t* data, uint32_t length, uint32_t flags) {
    if (!ensureDecoder(input)) return TRANSCODER_ERROR_CODEC;
    TranscoderInput& in = inputs_[input];
    // Empty data is allowed, so a call that carries just INPUT_END_OF_SAMPLE can close an access
    // unit whose pieces were pushed earlier.
    if (data && length > 0) in.decoder->append(data, length);
    if (!(flags & INPUT_END_OF_SAMPLE)) return TRANSCODER_OK;
    // Decoded on the input's thread; what it gave is taken in when the picture is needed.
    if (!in.decoder->endOfSample(!(flags & INPUT_DECODE_ONLY))) {
        if (lostTraces_.next())
            TRANSCODER_TRACE(TRACE_LEVEL_ERROR, "CZelTranscoder::PushInput(), access unit too large, dropped, input="
                                                    << input << ", this=" << this);
        return TRANSCODER_ERROR_CODEC;
    }
    return TRANSCODER_OK;
}

// Waits for the input's thread, then books what it produced. Until more data is handed to the
// decoder, this thread may then read or replace the latest picture. The totals are added up, which
// relies on wait() reporting what came since the previous wait. Sink events are raised here, not
// by the decoder, which keeps them on the caller's thread. The argument must be an element of
// inputs_, since its index is taken by pointer subtraction.
void CZelTranscoder::collect(TranscoderInput& in) {
    if (!in.decoder) return;
    const InputDecoder::Totals totals = in.decoder->wait();
    stats_.picturesDecoded += totals.pictures;
    // One event per lost access unit: three lost since the last collection give three calls of the
    // sink.
    for (uint32_t i = 0; i < totals.lost; ++i) {
        ++stats_.picturesLost;
        if (lostTraces_.next())
            TRANSCODER_TRACE(TRACE_LEVEL_WARNING, "CZelTranscoder::PushInput(), corrupt access unit, no picture, input="
                                                      << (&in - inputs_) << ", count=" << stats_.picturesLost
                                                      << ", this=" << this);
        sink_->OnTranscoderEvent(TRANSCODER_EVENT_PICTURE_LOST);
    }
}

void CZelTranscoder::collectAll() {
    for (TranscoderInput& in : inputs_) collect(in);
}

int CZelTranscoder::RenderOutput(uint32_t timestamp, const OutputLayout* layout, int mode) {
    return guarded("RenderOutput", this, [&]() -> int {
        if (!configured()) return TRANSCODER_ERROR_NOT_CONFIGURED;
        if (!layout) return TRANSCODER_ERROR_INVALID_ARGUMENT;
        // An input number out of range is no error: the main picture is then left black.
        TranscoderInput* main = validInput(layout->mainInput) ? &inputs_[layout->mainInput] : nullptr;
        TranscoderInput* companion = nullptr;
        // A companion that names the main input is dropped: main 2 with companion 2 shows input 2
        // once, as the main picture.
        if (mode == RENDER_WITH_COMPANION && validInput(layout->companionInput) &&
            layout->companionInput != layout->mainInput)
            companion = &inputs_[layout->companionInput];
        // Has to come before the hasPicture tests, since the first picture of an input may still
        // be decoding at this point.
        if (main) collect(*main);
        if (companion) collect(*companion);
        if (main && !main->hasPicture()) main = nullptr;  // black until the main input shows something
        if (companion && !companion->hasPicture()) companion = nullptr;
        const int result = compose(main ? main->latest.get() : nullptr, main,
                                   companion ? companion->latest.get() : nullptr, companion, true);
        if (result < 0) return result;
        // Their next pictures are scaled for these places while this one encodes.
        if (main && main->decoder) main->decoder->setRoles(CanvasRoles{true, false});
        // Just the inputs shown in this picture are told; one that is left out keeps the roles it
        // had.
        if (companion && companion->decoder) companion->decoder->setRoles(CanvasRoles{false, true});
        return encodeAndDeliver(canvas_->data, canvas_->linesize, timestamp);
    });
}

// Brings the canvas up to date with as little drawing as possible: works out both rectangles,
// blacks the canvas if they changed, then draws the pictures that are not there yet, main first.
// With `reuse` false both pictures are drawn regardless of what the canvas holds.
int CZelTranscoder::compose(const AVFrame* main, TranscoderInput* mainInput, const AVFrame* companion,
                            TranscoderInput* companionInput, bool reuse) {
    CanvasLayout next;
    // Marks a layout built here, as opposed to the default one that Configure, Reset and a failed
    // draw store.
    next.valid = true;
    if (main) next.main = canvasRect(*main, CanvasRole::Main, canvasGeometry());
    if (companion) next.companion = canvasRect(*companion, CanvasRole::Companion, canvasGeometry());
    // Rectangles drawn again cover what they covered before; only a change leaves stale pixels.
    if (!(next == canvasLayout_)) {
        // If the main rectangle shrank from 1280 to 960 pixels wide, 320 columns of the previous
        // picture would stay visible without this.
        fillBlack(*canvas_);
        canvasLayout_ = next;
        // The fill wiped both pictures. If they were still on record, an unchanged generation
        // would count as drawn and its place would stay black.
        forgetDrawnPictures();
    }
    // A picture already on the canvas in its place is not drawn again: a share shown for several
    // companion pictures is scaled once. The companion lies over the main picture, so it is drawn
    // again whenever the main picture is.
    const DrawnPicture mainNow = reuse && main ? DrawnPicture{mainInput, mainInput->generation} : DrawnPicture{};
    // A DrawnPicture without an input stands for one that must not be matched, and the tests below
    // then draw it.
    const DrawnPicture companionNow =
        reuse && companion ? DrawnPicture{companionInput, companionInput->generation} : DrawnPicture{};
    bool drawn = true;
    bool mainDrawn = false;
    // If the main input was drawn at generation 7 and is still at 7, it is skipped. At 8 it is
    // drawn, and mainDrawn makes the companion follow, even one whose own generation did not
    // change.
    if (main && !next.main.empty() && (!mainNow.input || !(mainNow == drawnMain_))) {
        drawn = drawScaledOrScale(*main, *mainInput, CanvasRole::Main, next.main);
        mainDrawn = true;
    }
    if (drawn && companion && !next.companion.empty() &&
        (mainDrawn || !companionNow.input || !(companionNow == drawnCompanion_)))
        drawn = drawCompanion(*companion, *companionInput, next.companion, companionNow.input != nullptr);
    // Recorded for skipped pictures too, as those are already in place. After a call without reuse
    // the records are empty, so the next render draws afresh.
    drawnMain_ = mainNow;
    drawnCompanion_ = companionNow;
    if (!drawn) {
        // A partly drawn canvas is not encoded. Clearing the layout and the records as well makes
        // the next compose start over instead of trusting what it finds.
        fillBlack(*canvas_);
        canvasLayout_ = CanvasLayout{};
        forgetDrawnPictures();
        if (encodeTraces_.next())
            TRANSCODER_TRACE(TRACE_LEVEL_ERROR,
                             "CZelTranscoder::compose(), picture not scaled, shown black, this=" << this);
    }
    // A failed draw is still a success for the caller, which goes on to encode the black picture,
    // so the output does not stop.
    return TRANSCODER_OK;
}

// Brings companionScaled_ to the input's latest picture at companion size, or returns at once if
// it is there already. The buffer is shared by all inputs, so the record of its content names the
// input as well as the generation: generation 5 of input 1 must not pass for generation 5 of input
// 2.
bool CZelTranscoder::prepareCompanion(TranscoderInput& input) {
    if (!input.hasPicture()) return false;
    const AVFrame& picture = *input.latest;
    const PictureRect rect = canvasRect(picture, CanvasRole::Companion, canvasGeometry());
    if (rect.empty()) return false;
    const DrawnPicture now{&input, input.generation};
    const bool sized =
        companionScaled_ && companionScaled_->width == rect.width && companionScaled_->height == rect.height;
    if (sized && companionScaledFrom_ == now) return true;
    // Cleared before the buffer is touched, so that a failure further down cannot leave
    // half-written pixels marked as current.
    companionScaledFrom_ = DrawnPicture{};
    if (!sized) {
        AvFramePtr frame(av_frame_alloc());
        if (!frame) return false;
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = rect.width;
        frame->height = rect.height;
        if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
        companionScaled_ = std::move(frame);
    }
    // Drawn at 0,0 because the buffer holds nothing but the companion; drawCompanion applies the
    // position when it copies.
    if (!input.companionScaler.draw(picture, *companionScaled_, PictureRect{0, 0, rect.width, rect.height}))
        return false;
    companionScaledFrom_ = now;
    return true;
}

bool CZelTranscoder::drawScaledOrScale(const AVFrame& picture, TranscoderInput& input, CanvasRole role,
                                       const PictureRect& rect) {
    // The decoder is asked only when the picture is the input's own latest frame; the raw scratch
    // frame comes with an input that may have a decoder showing something else. Role, rectangle
    // and generation are passed so that the answer fits this very draw. Null means scaling here,
    // on the caller's thread.
    const AVFrame* scaled =
        input.decoder && &picture == input.latest.get() ? input.decoder->scaled(role, rect, input.generation) : nullptr;
    if (scaled) {
        copyPicture(*scaled, *canvas_, rect.x, rect.y);
        return true;
    }
    return (role == CanvasRole::Main ? input.mainScaler : input.companionScaler).draw(picture, *canvas_, rect);
}

// Chooses among three ways: copying what the decoder's thread scaled, scaling straight onto the
// canvas when nothing may be reused, or copying from companionScaled_. The last one pays off when
// a raw companion stays the same under a moving main picture: it is scaled once and copied for
// each new main picture.
bool CZelTranscoder::drawCompanion(const AVFrame& picture, TranscoderInput& input, const PictureRect& rect,
                                   bool reuse) {
    // Scaled on the input's thread already: a copy, whatever else the canvas shows.
    if (!reuse || (input.decoder && &picture == input.latest.get() &&
                   input.decoder->scaled(CanvasRole::Companion, rect, input.generation)))
        return drawScaledOrScale(picture, input, CanvasRole::Companion, rect);
    // Kept at its size in the canvas, so that a main picture drawn over it costs a copy.
    if (!prepareCompanion(input) || companionScaled_->width != rect.width || companionScaled_->height != rect.height)
        return false;
    // The copy takes its size from the buffer, not from `rect`, which is why both were compared
    // first.
    copyPicture(*companionScaled_, *canvas_, rect.x, rect.y);
    return true;
}

// Encodes one picture and hands its NAL units to the sink before returning, so the planes need to
// stay valid just for this call.
int CZelTranscoder::encodeAndDeliver(const uint8_t* const planes[3], const int strides[3], uint32_t timestamp) {
    EncodedAccessUnit unit;
    const bool idrRequested = forceIdr_;
    // The time since the previous picture: what a rendered picture (stamped with its end) shows
    // for, and the best guess for a raw picture (stamped with its start).
    const uint32_t durationMs =
        haveOutputTimestamp_ && timestamp > lastOutputTimestamp_ ? timestamp - lastOutputTimestamp_ : 0;
    // Timestamps 1000 and then 1040 give a duration of 40. The first picture, a repeated timestamp
    // and one that goes backwards give 0, which also keeps the unsigned subtraction from wrapping
    // to a huge value.
    if (!encoder_.encode(planes, strides, durationMs, idrRequested, &unit)) {
        if (encodeTraces_.next())
            TRANSCODER_TRACE(TRACE_LEVEL_ERROR,
                             "CZelTranscoder::encode(), x264 failed, timestamp=" << timestamp << ", this=" << this);
        sink_->OnTranscoderEvent(TRANSCODER_EVENT_ENCODE_FAILED);
        return TRANSCODER_ERROR_CODEC;
    }
    // Cleared after a successful encode, so that a request outlives a failed picture, and before
    // the sink is called, so that a key frame requested from inside OnOutputData still holds for
    // the next picture.
    forceIdr_ = false;
    // Not reached after a failure, so the next duration reaches back to the last picture that was
    // encoded.
    lastOutputTimestamp_ = timestamp;
    haveOutputTimestamp_ = true;
    ++stats_.picturesEncoded;
    // x264 writes every unit behind a 4-byte length; the sink takes the unit from its header byte.
    int last = -1;
    // The last unit with content is found beforehand because the end flag must fall on a unit that
    // is delivered: payloads of 30, 900 and 4 give last = 1, and the second unit carries the flag.
    // If none has content, last stays -1 and the sink is not called.
    for (int i = 0; i < unit.count; ++i)
        if (unit.nals[i].i_payload > 4) last = i;
    uint32_t index = 0;
    for (int i = 0; i <= last; ++i) {
        const x264_nal_t& nal = unit.nals[i];
        // Skipped units do not advance the index, so the sink sees positions without gaps.
        if (nal.i_payload <= 4) continue;
        // A payload of 904 bytes is delivered as 900, starting after the length field.
        const uint32_t size = static_cast<uint32_t>(nal.i_payload - 4);
        sink_->OnOutputData(0, FORMAT_H264, static_cast<uint32_t>(width_), static_cast<uint32_t>(height_),
                            unit.idr ? 1u : 0u, timestamp, index++, nal.p_payload + 4, size,
                            i == last ? uint32_t{OUTPUT_END_OF_ACCESS_UNIT} : 0u);
        ++stats_.nalUnitsOutput;
        stats_.bytesOutput += size;
    }
    return TRANSCODER_OK;
}

int CZelTranscoder::GetStatistics(TranscoderStatistics* out) {
    if (!out) return TRANSCODER_ERROR_INVALID_ARGUMENT;
    // May wait for decoders and raise picture-lost events from inside this call. Collecting needs
    // the sink, hence the test; before Configure the counters are returned as they stand.
    if (configured()) collectAll();
    *out = stats_;
    return TRANSCODER_OK;
}

int CZelTranscoder::Reset() {
    // The encoder stays open; the forced IDR below is what makes the next output independent of
    // earlier pictures.
    for (int i = 0; i < kTranscoderMaxInputs; ++i) ResetInput(i);
    if (canvas_) fillBlack(*canvas_);
    canvasLayout_ = CanvasLayout{};
    forgetDrawnPictures();
    // Must follow the ResetInput calls, which collect the decoders and would add their last
    // pictures to the fresh counters.
    stats_ = TranscoderStatistics{};
    forceIdr_ = true;
    // The next picture gets duration 0 instead of one measured from before the reset.
    haveOutputTimestamp_ = false;
    return TRANSCODER_OK;
}

int CZelTranscoder::RequestKeyFrame() {
    // Just a flag, so several requests before the next picture give a single IDR.
    forceIdr_ = true;
    return TRANSCODER_OK;
}

int CZelTranscoder::ResetInput(int input) {
    if (!validInput(input)) return TRANSCODER_ERROR_INVALID_ARGUMENT;
    TranscoderInput& in = inputs_[input];
    // Counts what the decoder has finished before it is destroyed; its totals would go with it.
    if (configured()) collect(in);
    const bool hadDecoder = in.decoder != nullptr;
    in.decoder.reset();  // made again, parameter sets and all, by the next H.264 push
    // Done after the decoder is gone, since its thread writes into this frame.
    if (in.latest) av_frame_unref(in.latest.get());
    // Makes the canvas and companionScaled_ records of this input stale, so that its old picture
    // is not reused for a new one.
    ++in.generation;
    // The decoder's pictures came from its own thread's malloc arena, which no other thread
    // allocates from: handed back now, or they would stay resident to the end of the process.
    if (hadDecoder) malloc_trim(0);
    return TRANSCODER_OK;
}

int CZelTranscoder::GetOutputSize(int32_t* width, int32_t* height) {
    if (!width || !height) return TRANSCODER_ERROR_INVALID_ARGUMENT;
    if (!configured()) return TRANSCODER_ERROR_NOT_CONFIGURED;
    *width = width_;
    *height = height_;
    return TRANSCODER_OK;
}

int CZelTranscoder::GetInputPictureSize(int input, int32_t* width, int32_t* height) {
    if (!width || !height || !validInput(input)) return TRANSCODER_ERROR_INVALID_ARGUMENT;
    // The picture may still be decoding, so this can wait and can raise picture-lost events.
    if (configured()) collect(inputs_[input]);
    if (!inputs_[input].hasPicture()) return TRANSCODER_ERROR_INVALID_ARGUMENT;
    *width = inputs_[input].latest->width;
    *height = inputs_[input].latest->height;
    return TRANSCODER_OK;
}

int CZelTranscoder::GetOption(int id, void* value) {
    if (!value) return TRANSCODER_ERROR_INVALID_ARGUMENT;
    switch (id) {
        case OPTION_HW_ACCELERATION:
            // Copied as bytes, so `value` needs no particular alignment, just room for one byte
            // here and for an int32 in the other case.
            std::memcpy(value, &hwAcceleration_, 1);
            return TRANSCODER_OK;
        case OPTION_3:
            std::memcpy(value, &option3_, sizeof option3_);
            return TRANSCODER_OK;
        default:
            return TRANSCODER_ERROR_INVALID_ARGUMENT;
    }
}

int CZelTranscoder::SetOption(int id, const void* value) {
    if (!value) return TRANSCODER_ERROR_INVALID_ARGUMENT;
    switch (id) {
        case OPTION_HW_ACCELERATION:
            // The byte is stored as given and not reduced to 0 or 1: after setting 5, GetOption
            // returns 5.
            std::memcpy(&hwAcceleration_, value, 1);
            // There is no hardware encoder on this platform; the request is kept and x264 serves it.
            TRANSCODER_TRACE(TRACE_LEVEL_INFO,
                             "CZelTranscoder::SetOption(), hardware acceleration="
                                 << unsigned{hwAcceleration_}
                                 << " requested, no hardware encoder, software encoder used, this=" << this);
            return TRANSCODER_OK;
        case OPTION_3:
            std::memcpy(&option3_, value, sizeof option3_);
            TRANSCODER_TRACE(TRACE_LEVEL_DETAIL,
                             "CZelTranscoder::SetOption(), id=3, value=" << option3_ << ", this=" << this);
            return TRANSCODER_OK;
        default:
            TRANSCODER_TRACE(TRACE_LEVEL_WARNING,
                             "CZelTranscoder::SetOption(), unknown id=" << id << ", this=" << this);
            return TRANSCODER_ERROR_INVALID_ARGUMENT;
    }
}
