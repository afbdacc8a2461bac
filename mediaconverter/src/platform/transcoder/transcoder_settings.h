#ifndef TRANSCODER_TRANSCODER_SETTINGS_H
#define TRANSCODER_TRANSCODER_SETTINGS_H

#include <cstddef>
#include <cstdint>

// The configuration block of one transcoder, little-endian, 1064 bytes. Callers zero it and
// fill the fields below; every other byte is reserved and must stay 0.
struct TranscoderSettings {
    int32_t outputCount;  // 0: 1; there is one output, not read
    int32_t reserved4;
    int32_t outputFormat;      // 8: must be FORMAT_H264 (23)
    int32_t outputFlags;       // 12: 0, not read
    int32_t width;             // 16: output width in pixels (odd values are rounded down to even)
    int32_t height;            // 20: output height in pixels (likewise)
    float frameRate;           // 24: pictures per second the encoder plans its rate for
    int32_t reserved28;        // 28: 0, not read
    int32_t maxQuantizer;      // 32: largest quantiser the encoder may use (0..51)
    int32_t profileIdc;        // 36: H.264 profile_idc: 66 Baseline, 77 Main, 100 High
    int32_t levelIdc;          // 40: H.264 level_idc, e.g. 31 for level 3.1
    int32_t keyFrameInterval;  // 44: at most this many pictures from one IDR picture to the next
    int32_t rateControlMode;   // 48: 1, constant quality: the only mode this engine has, not read
    int32_t quality;           // 52: constant quality factor (x264 CRF, 1..51; lower is better)
    uint8_t reserved56[908];
    // Composition (offsets 964 to 980):
    int32_t renderOutputCount;  // 964: pictures per RenderOutput call, 1; not read
    // 968: 1 = a raw picture pushed with INPUT_RAW_PICTURE is encoded at once, inside PushInput
    // (recording); 2 = inputs only update their latest picture and RenderOutput composes and
    // encodes (conversion). Any value but 2 counts as 1.
    int32_t layerCount;
    int32_t layoutStyle;  // 972: 3 from every caller; not read, the companion always sits top-right
    // 976: the height the main picture would keep if the companion were laid beside it. Not read:
    // the companion is drawn over the main picture, which keeps the whole frame.
    int32_t mainHeight;
    // 980: height of the companion picture in picture. 0, or more than the output height,
    // means a fifth of the output height.
    int32_t companionHeight;
    uint8_t reserved984[80];
};

static_assert(sizeof(TranscoderSettings) == 1064, "TranscoderSettings is 1064 bytes");
static_assert(offsetof(TranscoderSettings, outputFormat) == 8, "output format at 8");
static_assert(offsetof(TranscoderSettings, width) == 16, "width at 16");
static_assert(offsetof(TranscoderSettings, frameRate) == 24, "frame rate at 24");
static_assert(offsetof(TranscoderSettings, maxQuantizer) == 32, "largest quantiser at 32");
static_assert(offsetof(TranscoderSettings, profileIdc) == 36, "profile at 36");
static_assert(offsetof(TranscoderSettings, levelIdc) == 40, "level at 40");
static_assert(offsetof(TranscoderSettings, keyFrameInterval) == 44, "keyframe interval at 44");
static_assert(offsetof(TranscoderSettings, quality) == 52, "quality at 52");
static_assert(offsetof(TranscoderSettings, renderOutputCount) == 964, "composition block at 964");
static_assert(offsetof(TranscoderSettings, layerCount) == 968, "layer count at 968");
static_assert(offsetof(TranscoderSettings, mainHeight) == 976, "main height at 976");
static_assert(offsetof(TranscoderSettings, companionHeight) == 980, "companion height at 980");

#endif
