/*
 * Turns a tightly packed raw picture into an AVFrame that owns its pixels in one buffer.
 * copyRawPicture asks storedLayout how the planes will lie there, finds or allocates the buffer,
 * lets copyPlanes fill it, and only then describes it in the frame's fields. storedLayout and
 * copyPlanes branch on the same pixel formats, so a format converted in one must be converted in
 * the other.
 */
#include "raw_picture_frame.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
}

namespace {

// libswscale reads neither NV16 nor grey as the Y plane it is (it takes grey as full range), so
// those two are stored in the planar layout libswscale reads as intended.
struct StoredPlane {
    uint32_t stride;
    uint32_t rows;
};

// The planes as the frame will hold them, which may differ from the caller's. They carry no
// offsets because they follow each other without gaps, in index order.
struct StoredLayout {
    AVPixelFormat pixelFormat;
    int planeCount;
    StoredPlane planes[3];
    uint64_t totalBytes;
};

StoredLayout storedLayout(const RawPictureLayout& layout, int width, int height) {
    const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    // Rounded up for odd sizes: 5x3 grey gets 3x2 chroma planes, 15 + 6 + 6 = 27 bytes in all.
    const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    StoredLayout stored{layout.pixelFormat, layout.planeCount, {}, layout.totalBytes};
    if (layout.pixelFormat == AV_PIX_FMT_NV16) {
        stored = {AV_PIX_FMT_YUV422P, 3, {{w, h}, {cw, h}, {cw, h}}, 0};
    } else if (layout.pixelFormat == AV_PIX_FMT_GRAY8) {
        stored = {AV_PIX_FMT_YUV420P, 3, {{w, h}, {cw, ch}, {cw, ch}}, 0};
    } else {
        for (int i = 0; i < layout.planeCount; ++i) stored.planes[i] = {layout.planes[i].stride, layout.planes[i].rows};
        // The total came with the layout; going on to the loop below would count the planes twice.
        return stored;
    }
    for (int i = 0; i < stored.planeCount; ++i)
        stored.totalBytes += static_cast<uint64_t>(stored.planes[i].stride) * stored.planes[i].rows;
    return stored;
}

void copyPlanes(const RawPictureLayout& layout, const StoredLayout& stored, const uint8_t* data,
                uint8_t* const planes[3]) {
    if (layout.pixelFormat == AV_PIX_FMT_NV16) {
        std::memcpy(planes[0], data, static_cast<size_t>(stored.planes[0].stride) * stored.planes[0].rows);
        // Each pair is U then V; the count is that of one stored chroma plane, half the bytes of
        // the interleaved one.
        const uint8_t* pairs = data + layout.planes[1].offset;
        const size_t count = static_cast<size_t>(stored.planes[1].stride) * stored.planes[1].rows;
        for (size_t i = 0; i < count; ++i) {
            planes[1][i] = pairs[2 * i];
            planes[2][i] = pairs[2 * i + 1];
        }
    } else if (layout.pixelFormat == AV_PIX_FMT_GRAY8) {
        std::memcpy(planes[0], data, static_cast<size_t>(layout.totalBytes));
        const size_t chroma = static_cast<size_t>(stored.planes[1].stride) * stored.planes[1].rows;
        // 128 is neutral chroma, so the picture stays grey.
        std::memset(planes[1], 128, chroma);
        std::memset(planes[2], 128, chroma);
    } else {
        // Planes may be stored in another order than they sit in (YV12), so copy them one by one.
        for (int i = 0; i < layout.planeCount; ++i)
            std::memcpy(planes[i], data + layout.planes[i].offset,
                        static_cast<size_t>(layout.planes[i].stride) * layout.planes[i].rows);
    }
}

}  // namespace

bool copyRawPicture(const RawPictureLayout& layout, int width, int height, const uint8_t* data, AVFrame& frame) {
    const StoredLayout stored = storedLayout(layout, width, height);
    const uint64_t needed = stored.totalBytes + AV_INPUT_BUFFER_PADDING_SIZE;
    // The frame is still untouched at this return. A 16384x16384 picture of 4 bytes per pixel
    // takes 1 GiB plus padding and passes.
    if (needed > static_cast<uint64_t>(INT32_MAX)) return false;
    AVBufferRef* buffer = frame.buf[0];
    // A buffer someone else still references is not writable, so a picture kept elsewhere is never
    // overwritten.
    const bool reusable =
        buffer && !frame.buf[1] && av_buffer_is_writable(buffer) && static_cast<uint64_t>(buffer->size) >= needed;
    if (reusable) {
        frame.buf[0] = nullptr;  // keep it across the unref below
    } else {
        buffer = av_buffer_alloc(static_cast<size_t>(needed));
        if (!buffer) {
            av_frame_unref(&frame);
            return false;
        }
    }
    // This also resets the frame's other fields, so nothing of the previous picture carries over
    // and the fields below must be set afterwards.
    av_frame_unref(&frame);
    uint8_t* planes[3] = {};
    uint64_t offset = 0;
    for (int i = 0; i < stored.planeCount; ++i) {
        planes[i] = buffer->data + offset;
        offset += static_cast<uint64_t>(stored.planes[i].stride) * stored.planes[i].rows;
    }
    copyPlanes(layout, stored, data, planes);
    // Cleared for every picture, as a reused buffer may hold older pixels here.
    std::memset(buffer->data + stored.totalBytes, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    // The frame owns the buffer from here on, and its unref releases it.
    frame.buf[0] = buffer;
    frame.format = stored.pixelFormat;
    frame.width = width;
    frame.height = height;
    for (int i = 0; i < stored.planeCount; ++i) {
        frame.data[i] = planes[i];
        frame.linesize[i] = static_cast<int>(stored.planes[i].stride);
    }
    return true;
}
