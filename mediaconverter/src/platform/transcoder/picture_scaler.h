#ifndef TRANSCODER_PICTURE_SCALER_H
#define TRANSCODER_PICTURE_SCALER_H

#include "av_handles.h"
#include "picture_geometry.h"

struct SwsContext;

// Scales and converts pictures into a rectangle of a YUV 4:2:0 frame with libswscale, keeping
// its context while the source format and the sizes stay the same. A 4:2:0 picture shrunk to a
// quarter of its size or less is first halved by averaging 2x2 pixels: the bicubic filter that
// follows then reads a quarter of the pixels, and still shrinks, so it still filters out what
// would alias.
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
    // Rows of the halved picture made at a time: the whole of it is never kept.
    static constexpr int kBandRows = 32;

    static bool worthHalving(const AVFrame& source, const PictureRect& rect);
    bool ensureBand(const AVFrame& source);

    SwsContext* context_ = nullptr;
    AvFramePtr band_;  // kBandRows rows of the halved source
};

// Halves rows firstRow .. firstRow + rows - 1 of a YUV 4:2:0 picture whose width and height are
// multiples of 4 (firstRow and rows even) into the first rows of target, a picture of the same
// format and half the width: each pixel is the rounded mean of the 2x2 it replaces.
void halvePictureRows(const AVFrame& source, int firstRow, int rows, AVFrame& target);

// Where the picture lands in the canvas in that role, by its display size.
PictureRect canvasRect(const AVFrame& picture, CanvasRole role, const CanvasGeometry& canvas);

// Copies a YUV 4:2:0 picture into the target at (x, y), both even; the picture must fit.
void copyPicture(const AVFrame& picture, AVFrame& target, int x, int y);

// Fills the frame with black (Y 16, U and V 128: limited range, as the encoder signals).
void fillBlack(AVFrame& frame);

#endif
