/*
 * Puts pictures into planar 4:2:0 frames: scaled by libswscale, copied as they are, or as plain
 * black. draw checks the rectangle, decides through worthHalving and ensureBand whether to shrink
 * in two steps, and gets a context for the resulting source size. It then scales in one call, or
 * alternates halvePictureRows with sws_scale band by band. Context and band outlive the call, so
 * one PictureScaler must not draw on two threads at once.
 */
#include "picture_scaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "libav_log_bridge.h"

// The log bridge lets go of the context first, while the pointer still names live memory.
PictureScaler::~PictureScaler() {
    LibavLogForgetScaler(context_);
    sws_freeContext(context_);
}

bool PictureScaler::draw(const AVFrame& source, AVFrame& target, const PictureRect& rect) {
    // OR-ing the four values keeps the lowest bit set if any of them is odd: 1070, 18, 192 and 144
    // pass, 1071 in place of 1070 does not.
    if (rect.empty() || rect.x < 0 || rect.y < 0 || (rect.x | rect.y | rect.width | rect.height) & 1) return false;
    if (rect.x + rect.width > target.width || rect.y + rect.height > target.height) return false;
    if (target.format != AV_PIX_FMT_YUV420P || source.width <= 0 || source.height <= 0) return false;
    const bool halve = worthHalving(source, rect) && ensureBand(source);
    const int width = halve ? source.width / 2 : source.width;
    const int height = halve ? source.height / 2 : source.height;
    // Bicubic, as FFmpeg's own command line scales by default.
    SwsContext* const previous = context_;
    // libswscale returns the same context while these parameters match; otherwise it frees the old
    // one and makes another. The height is that of the whole halved picture, not of a band,
    // because bands are slices of one picture.
    context_ = sws_getCachedContext(context_, width, height, static_cast<AVPixelFormat>(source.format), rect.width,
                                    rect.height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (context_ != previous) {
        LibavLogForgetScaler(previous);
        LibavLogAdoptScaler(context_);
    }
    if (!context_) return false;
    // The rectangle's corner becomes the origin libswscale writes to: for (1070, 18) luma starts
    // at row 18, byte 1070, and chroma at row 9, byte 535.
    uint8_t* planes[4] = {target.data[0] + static_cast<ptrdiff_t>(rect.y) * target.linesize[0] + rect.x,
                          target.data[1] + static_cast<ptrdiff_t>(rect.y / 2) * target.linesize[1] + rect.x / 2,
                          target.data[2] + static_cast<ptrdiff_t>(rect.y / 2) * target.linesize[2] + rect.x / 2,
                          nullptr};
    if (!halve) return sws_scale(context_, source.data, source.linesize, 0, source.height, planes, target.linesize) > 0;
    // Halved a band at a time and handed to libswscale as slices, top to bottom.
    int lines = 0;
    for (int row = 0; row < height; row += kBandRows) {
        // A 1080-row source has 540 halved rows: 16 bands of 32 and a last one of 28. The count
        // stays even because worthHalving accepts only multiples of 4.
        const int rows = std::min(kBandRows, height - row);
        halvePictureRows(source, row, rows, *band_);
        // A slice may complete no output line while the filter waits for rows below it, so only
        // the sum over the bands tells whether anything was drawn.
        lines += sws_scale(context_, band_->data, band_->linesize, row, rows, planes, target.linesize);
    }
    return lines > 0;
}

bool PictureScaler::worthHalving(const AVFrame& source, const PictureRect& rect) {
    const bool planar420 = source.format == AV_PIX_FMT_YUV420P || source.format == AV_PIX_FMT_YUVJ420P;
    // The factor 4 leaves the bicubic pass at least a 2:1 shrink: 1280x720 into 256x144 qualifies,
    // 640x480 into 192x144 does not, as 640 < 768.
    return planar420 && ((source.width | source.height) & 3) == 0 && source.width >= 4 * rect.width &&
           source.height >= 4 * rect.height;
}

bool PictureScaler::ensureBand(const AVFrame& source) {
    const int width = source.width / 2;
    // Only width and format can differ, since a band's height is fixed.
    if (band_ && band_->width == width && band_->format == source.format) return true;
    AvFramePtr band(av_frame_alloc());
    if (!band) return false;  // scaled directly: slower, the same picture
    band->format = source.format;
    band->width = width;
    band->height = kBandRows;
    if (av_frame_get_buffer(band.get(), 0) < 0) return false;
    band_ = std::move(band);
    return true;
}

namespace {

// out[x] = mean of a[2x], a[2x+1], b[2x], b[2x+1], rounded; 16 at a time with SSE2.
void halveRow(const uint8_t* a, const uint8_t* b, uint8_t* out, int width) {
    const __m128i lowBytes = _mm_set1_epi16(0x00ff);
    const __m128i two = _mm_set1_epi16(2);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i sums[2];
        for (int half = 0; half < 2; ++half) {
            const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * x + 16 * half));
            const __m128i bottom = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * x + 16 * half));
            // Each 16-bit lane sums the even bytes (masked) and odd bytes (shifted down) of both
            // rows. With the rounding 2 it reaches at most 1022, so it cannot overflow; 10, 11, 12
            // and 14 give 49 >> 2 = 12.
            const __m128i pairs = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(top, lowBytes), _mm_srli_epi16(top, 8)),
                                                _mm_add_epi16(_mm_and_si128(bottom, lowBytes), _mm_srli_epi16(bottom, 8)));
            sums[half] = _mm_srli_epi16(_mm_add_epi16(pairs, two), 2);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(sums[0], sums[1]));
    }
    // Takes what is left after the blocks of 16, with the same rounding: of 642 pixels, the last
    // 2.
    for (; x < width; ++x) out[x] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
}

}  // namespace

void halvePictureRows(const AVFrame& source, int firstRow, int rows, AVFrame& target) {
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        const int width = (source.width / 2) >> shift;
        for (int row = 0; row < rows >> shift; ++row) {
            // Source rows count from the picture's top, target rows from the band's: firstRow 32
            // starts at luma row 64 and chroma row 32, and both land in row 0.
            const int sourceRow = 2 * ((firstRow >> shift) + row);
            const uint8_t* top = source.data[plane] + static_cast<ptrdiff_t>(sourceRow) * source.linesize[plane];
            halveRow(top, top + source.linesize[plane],
                     target.data[plane] + static_cast<ptrdiff_t>(row) * target.linesize[plane], width);
        }
    }
}

PictureRect canvasRect(const AVFrame& picture, CanvasRole role, const CanvasGeometry& canvas) {
    return canvasRect(displayWidth(picture.width, picture.sample_aspect_ratio.num, picture.sample_aspect_ratio.den),
                      picture.height, role, canvas);
}

void copyPicture(const AVFrame& picture, AVFrame& target, int x, int y) {
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        const int rows = picture.height >> shift;
        const size_t bytes = static_cast<size_t>(picture.width >> shift);
        const uint8_t* from = picture.data[plane];
        // Both frames have their own linesize, so rows are copied singly and only their visible
        // bytes.
        uint8_t* to = target.data[plane] + static_cast<ptrdiff_t>(y >> shift) * target.linesize[plane] + (x >> shift);
        for (int row = 0; row < rows; ++row)
            std::memcpy(to + static_cast<ptrdiff_t>(row) * target.linesize[plane],
                        from + static_cast<ptrdiff_t>(row) * picture.linesize[plane], bytes);
    }
}

void fillBlack(AVFrame& frame) {
    // Rounded up so that an odd last row or column has its chroma set too: 5 pixels need 3
    // samples.
    const int chromaHeight = (frame.height + 1) / 2;
    for (int y = 0; y < frame.height; ++y)
        std::memset(frame.data[0] + static_cast<ptrdiff_t>(y) * frame.linesize[0], 16, frame.width);
    for (int plane = 1; plane <= 2; ++plane)
        for (int y = 0; y < chromaHeight; ++y)
            std::memset(frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane], 128,
                        (frame.width + 1) / 2);
}
