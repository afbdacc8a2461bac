#include "picture_scaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstring>

#include "libav_log_bridge.h"

PictureScaler::~PictureScaler() {
    LibavLogForgetScaler(context_);
    sws_freeContext(context_);
}

bool PictureScaler::draw(const AVFrame& source, AVFrame& target, const PictureRect& rect) {
    if (rect.empty() || rect.x < 0 || rect.y < 0 || (rect.x | rect.y | rect.width | rect.height) & 1) return false;
    if (rect.x + rect.width > target.width || rect.y + rect.height > target.height) return false;
    if (target.format != AV_PIX_FMT_YUV420P || source.width <= 0 || source.height <= 0) return false;
    // Bicubic, as FFmpeg's own command line scales by default.
    SwsContext* const previous = context_;
    context_ =
        sws_getCachedContext(context_, source.width, source.height, static_cast<AVPixelFormat>(source.format),
                             rect.width, rect.height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (context_ != previous) {
        LibavLogForgetScaler(previous);
        LibavLogAdoptScaler(context_);
    }
    if (!context_) return false;
    uint8_t* planes[4] = {target.data[0] + static_cast<ptrdiff_t>(rect.y) * target.linesize[0] + rect.x,
                          target.data[1] + static_cast<ptrdiff_t>(rect.y / 2) * target.linesize[1] + rect.x / 2,
                          target.data[2] + static_cast<ptrdiff_t>(rect.y / 2) * target.linesize[2] + rect.x / 2,
                          nullptr};
    return sws_scale(context_, source.data, source.linesize, 0, source.height, planes, target.linesize) > 0;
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
        uint8_t* to = target.data[plane] + static_cast<ptrdiff_t>(y >> shift) * target.linesize[plane] + (x >> shift);
        for (int row = 0; row < rows; ++row)
            std::memcpy(to + static_cast<ptrdiff_t>(row) * target.linesize[plane],
                        from + static_cast<ptrdiff_t>(row) * picture.linesize[plane], bytes);
    }
}

void fillBlack(AVFrame& frame) {
    const int chromaHeight = (frame.height + 1) / 2;
    for (int y = 0; y < frame.height; ++y)
        std::memset(frame.data[0] + static_cast<ptrdiff_t>(y) * frame.linesize[0], 16, frame.width);
    for (int plane = 1; plane <= 2; ++plane)
        for (int y = 0; y < chromaHeight; ++y)
            std::memset(frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane], 128,
                        (frame.width + 1) / 2);
}
