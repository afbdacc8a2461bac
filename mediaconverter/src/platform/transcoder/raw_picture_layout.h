#ifndef TRANSCODER_RAW_PICTURE_LAYOUT_H
#define TRANSCODER_RAW_PICTURE_LAYOUT_H

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

// Where the planes of a raw picture lie in the caller's buffer, for the layouts of
// RawVideoFormat: planes and rows tightly packed, one after the other.
struct RawPlane {
    uint64_t offset = 0;  // from the start of the buffer
    uint32_t stride = 0;  // bytes per row
    uint32_t rows = 0;
};

struct RawPictureLayout {
    AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;
    int planeCount = 0;
    // In the order libswscale expects for pixelFormat (for YV12: Y, U, V although V comes first).
    RawPlane planes[3];
    uint64_t totalBytes = 0;  // the least buffer length a picture of this format and size needs
};

// Pictures larger than this on either side are refused: no camera or screen gets near it, and it
// keeps every size computation far from overflow.
constexpr int kRawPictureMaxSide = 16384;

bool isRawPictureFormat(int format);

// False for an unknown format or a size outside 1..kRawPictureMaxSide.
bool describeRawPicture(int format, int width, int height, RawPictureLayout* out);

#endif
