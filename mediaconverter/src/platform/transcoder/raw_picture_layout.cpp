#include "raw_picture_layout.h"

#include "zel_transcoder.h"

namespace {

enum class Shape {
    Planar420,      // Y, then two (W+1)/2 x (H+1)/2 chroma planes
    Planar422,      // Y, then two (W+1)/2 x H chroma planes
    Planar444,      // Y, then two W x H chroma planes
    SemiPlanar420,  // Y, then one plane of (W+1)/2 interleaved pairs x (H+1)/2 rows
    SemiPlanar422,  // Y, then one plane of (W+1)/2 interleaved pairs x H rows
    Packed422,      // (W+1)/2 four-byte macropixels per row
    Packed,         // bytesPerPixel x W per row
};

struct FormatEntry {
    AVPixelFormat pixelFormat;
    Shape shape;
    uint32_t bytesPerPixel;  // Packed only
    bool swapChroma;         // planar with V before U
};

// Indexed by RawVideoFormat code.
constexpr FormatEntry kFormats[] = {
    {AV_PIX_FMT_NONE, Shape::Packed, 0, false},         // 0 unknown
    {AV_PIX_FMT_YUV420P, Shape::Planar420, 0, false},   // 1 I420
    {AV_PIX_FMT_YUV420P, Shape::Planar420, 0, true},    // 2 YV12
    {AV_PIX_FMT_NV12, Shape::SemiPlanar420, 0, false},  // 3 NV12
    {AV_PIX_FMT_NV21, Shape::SemiPlanar420, 0, false},  // 4 NV21
    {AV_PIX_FMT_YUYV422, Shape::Packed422, 0, false},   // 5 YUY2
    {AV_PIX_FMT_UYVY422, Shape::Packed422, 0, false},   // 6 UYVY
    {AV_PIX_FMT_RGB24, Shape::Packed, 3, false},        // 7 RGB24
    {AV_PIX_FMT_BGR24, Shape::Packed, 3, false},        // 8 BGR24
    {AV_PIX_FMT_RGBA, Shape::Packed, 4, false},         // 9 RGBA
    {AV_PIX_FMT_BGRA, Shape::Packed, 4, false},         // 10 BGRA
    {AV_PIX_FMT_ARGB, Shape::Packed, 4, false},         // 11 ARGB
    {AV_PIX_FMT_BGR0, Shape::Packed, 4, false},         // 12 BGR0, the black frame
    {AV_PIX_FMT_ABGR, Shape::Packed, 4, false},         // 13 ABGR
    {AV_PIX_FMT_RGB565LE, Shape::Packed, 2, false},     // 14 RGB565
    {AV_PIX_FMT_GRAY8, Shape::Packed, 1, false},        // 15 grey
    {AV_PIX_FMT_YUV422P, Shape::Planar422, 0, false},   // 16 I422
    {AV_PIX_FMT_YUV444P, Shape::Planar444, 0, false},   // 17 I444
    {AV_PIX_FMT_NV16, Shape::SemiPlanar422, 0, false},  // 18 NV16
    {AV_PIX_FMT_RGB0, Shape::Packed, 4, false},         // 19 RGB0
    {AV_PIX_FMT_YVYU422, Shape::Packed422, 0, false},   // 20 YVYU
};
constexpr int kFormatCount = static_cast<int>(sizeof kFormats / sizeof kFormats[0]);
static_assert(kFormatCount == 21, "one entry per code 0..20");
static_assert(FORMAT_BLACK_FRAME == 12, "the black frame is BGR0");

}  // namespace

bool isRawPictureFormat(int format) { return format >= 1 && format < kFormatCount; }

bool describeRawPicture(int format, int width, int height, RawPictureLayout* out) {
    if (!out || !isRawPictureFormat(format)) return false;
    if (width < 1 || height < 1 || width > kRawPictureMaxSide || height > kRawPictureMaxSide) return false;
    const FormatEntry& entry = kFormats[format];
    const uint32_t w = static_cast<uint32_t>(width);
    const uint32_t h = static_cast<uint32_t>(height);
    const uint32_t cw = (w + 1) / 2;
    const uint32_t ch = (h + 1) / 2;

    RawPictureLayout layout;
    layout.pixelFormat = entry.pixelFormat;
    uint64_t offset = 0;
    auto addPlane = [&](uint32_t stride, uint32_t rows) {
        RawPlane& plane = layout.planes[layout.planeCount++];
        plane.offset = offset;
        plane.stride = stride;
        plane.rows = rows;
        offset += static_cast<uint64_t>(stride) * rows;
    };
    switch (entry.shape) {
        case Shape::Planar420:
            addPlane(w, h);
            addPlane(cw, ch);
            addPlane(cw, ch);
            break;
        case Shape::Planar422:
            addPlane(w, h);
            addPlane(cw, h);
            addPlane(cw, h);
            break;
        case Shape::Planar444:
            addPlane(w, h);
            addPlane(w, h);
            addPlane(w, h);
            break;
        case Shape::SemiPlanar420:
            addPlane(w, h);
            addPlane(2 * cw, ch);
            break;
        case Shape::SemiPlanar422:
            addPlane(w, h);
            addPlane(2 * cw, h);
            break;
        case Shape::Packed422:
            addPlane(4 * cw, h);
            break;
        case Shape::Packed:
            addPlane(entry.bytesPerPixel * w, h);
            break;
    }
    if (entry.swapChroma) {
        RawPlane v = layout.planes[1];
        layout.planes[1] = layout.planes[2];
        layout.planes[2] = v;
    }
    layout.totalBytes = offset;
    *out = layout;
    return true;
}
