#ifndef TRANSCODER_SCALED_PICTURES_H
#define TRANSCODER_SCALED_PICTURES_H

#include <cstdint>

#include "av_handles.h"
#include "picture_scaler.h"

// Which places in the canvas an input's pictures are drawn at.
struct CanvasRoles {
    bool main = false;
    bool companion = false;
    bool operator==(const CanvasRoles&) const = default;
};

// One picture of an input scaled to its place in the canvas, for each role the input has. Made
// on the input's decoder thread right after decoding, so that drawing the picture costs the
// render a copy instead of a scale. A place of the picture's own size is left to the render:
// that draw is a copy already.
class ScaledPictures {
public:
    // Scales `picture` for the roles; what was made before is dropped. generation: the input's
    // generation the picture is shown as.
    void make(const AVFrame& picture, CanvasRoles roles, const CanvasGeometry& canvas, PictureScaler scalers[2],
              uint64_t generation);
    void setGeneration(uint64_t generation) { generation_ = generation; }
    // The picture of that generation scaled to rect's size for the role, or null.
    const AVFrame* find(CanvasRole role, const PictureRect& rect, uint64_t generation) const;
    void clear() { valid_[0] = valid_[1] = false; }
    void swap(ScaledPictures& other);

private:
    bool scale(const AVFrame& picture, const PictureRect& rect, PictureScaler& scaler, AvFramePtr& frame);

    AvFramePtr frames_[2];  // by CanvasRole; buffers kept for the next picture of the same size
    bool valid_[2] = {false, false};
    uint64_t generation_ = 0;
};

#endif
