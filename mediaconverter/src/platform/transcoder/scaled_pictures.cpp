/*
 * Holds one scaled picture per canvas role. make fills the slots through scale and
 * PictureScaler::draw, and find hands one out only if role, generation and size all match. The
 * valid_ flags decide whether a slot counts, so clearing them keeps the buffers for reuse. Nothing
 * here locks, so callers must keep threads apart.
 */
#include "scaled_pictures.h"

#include <utility>

namespace {

int index(CanvasRole role) { return role == CanvasRole::Main ? 0 : 1; }

}  // namespace

void ScaledPictures::make(const AVFrame& picture, CanvasRoles roles, const CanvasGeometry& canvas,
                          PictureScaler scalers[2], uint64_t generation) {
    clear();
    generation_ = generation;
    for (CanvasRole role : {CanvasRole::Main, CanvasRole::Companion}) {
        if (!(role == CanvasRole::Main ? roles.main : roles.companion)) continue;
        const PictureRect rect = canvasRect(picture, role, canvas);
        // A skipped role stays invalid from clear, so find returns null for it.
        if (rect.empty() || (rect.width == picture.width && rect.height == picture.height)) continue;
        const int i = index(role);
        valid_[i] = scale(picture, rect, scalers[i], frames_[i]);
    }
}

bool ScaledPictures::scale(const AVFrame& picture, const PictureRect& rect, PictureScaler& scaler, AvFramePtr& frame) {
    // A new frame replaces the old one only once its buffer exists. draw then covers the whole
    // frame, leaving no pixels of the previous picture.
    if (!frame || frame->width != rect.width || frame->height != rect.height) {
        AvFramePtr made(av_frame_alloc());
        if (!made) return false;
        made->format = AV_PIX_FMT_YUV420P;
        made->width = rect.width;
        made->height = rect.height;
        if (av_frame_get_buffer(made.get(), 0) < 0) return false;
        frame = std::move(made);
    }
    return scaler.draw(picture, *frame, PictureRect{0, 0, rect.width, rect.height});
}

const AVFrame* ScaledPictures::find(CanvasRole role, const PictureRect& rect, uint64_t generation) const {
    const int i = index(role);
    // valid_ is set only after a successful scale, so the frame dereferenced below exists.
    if (!valid_[i] || generation != generation_) return nullptr;
    const AVFrame& frame = *frames_[i];
    return frame.width == rect.width && frame.height == rect.height ? &frame : nullptr;
}

void ScaledPictures::swap(ScaledPictures& other) {
    for (int i = 0; i < 2; ++i) {
        // Only the pointers change hands; no pixels are copied.
        std::swap(frames_[i], other.frames_[i]);
        std::swap(valid_[i], other.valid_[i]);
    }
    std::swap(generation_, other.generation_);
}
