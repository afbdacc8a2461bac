#ifndef TRANSCODER_PICTURE_SCALER_H
#define TRANSCODER_PICTURE_SCALER_H

#include "picture_geometry.h"

extern "C" {
#include <libavutil/frame.h>
}

struct SwsContext;

// Scales and converts pictures into a rectangle of a YUV 4:2:0 frame with libswscale, keeping
// its context while the source format and the sizes stay the same.
class PictureScaler {
public:
    PictureScaler() = default;
    ~PictureScaler();
    PictureScaler(const PictureScaler&) = delete;
    PictureScaler& operator=(const PictureScaler&) = delete;

    // source: any pixel format libswscale reads, with buffers it may read whole rows of.
    // target: AV_PIX_FMT_YUV420P; rect must lie inside it with even edges.
    bool draw(const AVFrame& source, AVFrame& target, const PictureRect& rect);

private:
    SwsContext* context_ = nullptr;
};

// Where the picture lands in the canvas in that role, by its display size.
PictureRect canvasRect(const AVFrame& picture, CanvasRole role, const CanvasGeometry& canvas);

// Copies a YUV 4:2:0 picture into the target at (x, y), both even; the picture must fit.
void copyPicture(const AVFrame& picture, AVFrame& target, int x, int y);

// Fills the frame with black (Y 16, U and V 128: limited range, as the encoder signals).
void fillBlack(AVFrame& frame);

#endif
