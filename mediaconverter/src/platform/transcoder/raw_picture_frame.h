#ifndef TRANSCODER_RAW_PICTURE_FRAME_H
#define TRANSCODER_RAW_PICTURE_FRAME_H

#include <cstdint>

#include "raw_picture_layout.h"

extern "C" {
#include <libavutil/frame.h>
}

// Copies a raw picture out of the caller's buffer into frame, so that it can be kept and so that
// libswscale, whose SIMD loops read a little past the end of a row, never reads past the caller's
// buffer. Reuses the frame's buffer when it holds the only reference and is large enough.
// data must hold layout.totalBytes bytes. False when memory runs out (frame then holds nothing).
bool copyRawPicture(const RawPictureLayout& layout, int width, int height, const uint8_t* data, AVFrame& frame);

#endif
