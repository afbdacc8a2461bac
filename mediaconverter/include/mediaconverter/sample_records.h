#ifndef MEDIACONVERTER_SAMPLE_RECORDS_H
#define MEDIACONVERTER_SAMPLE_RECORDS_H

#include <stddef.h>
#include <stdint.h>

// Records the host passes with its samples. They are copied whole on the caller's thread.

// Video stream indices: the track each stream records into.
enum {
    STREAM_SHARE_SEND = 0,    // "share_send"
    STREAM_SHARE_RECV = 1,    // "share_recv"
    STREAM_SHARE_LEGACY = 2,  // "share_legacy"
    STREAM_SHARE_FILE = 3,    // "share_file"
    STREAM_VIDEO_RECV = 4,    // "video_recv"
    STREAM_VIDEO_SEND = 5,    // "video_send"
    STREAM_NONE = 6
};

// With PutVideoSample and PutVideoFrame: one NAL unit or one whole frame.
struct VideoSampleInfo {
    uint32_t reserved0;      // not read (the encoder output path stores 100 here)
    uint32_t timestampCopy;  // not read (the encoder output path stores the timestamp here)
    uint32_t reserved8;      // not read
    uint8_t endOfSample;     // non-zero: this NAL unit is the last of its access unit
    uint8_t reserved13[7];
    uint32_t width;   // pixels
    uint32_t height;  // pixels
    uint8_t reserved28[16];
};

// Raw picture layouts (RawVideoInfo.format). Sizes are for a W x H picture; planes and
// rows are tightly packed, one after the other, with no padding. Chroma planes of 4:2:0
// layouts are ((W+1)/2) x ((H+1)/2); of 4:2:2 layouts ((W+1)/2) x H; an interleaved chroma
// plane has (W+1)/2 pairs per row. A row of a packed 4:2:2 layout is (W+1)/2 four-byte
// macropixels: 4 x ((W+1)/2) bytes. YUV samples are BT.601 limited range (Y 16..235).
enum RawVideoFormat {
    RAW_FORMAT_UNKNOWN = 0,  // refused
    RAW_FORMAT_I420 = 1,     // planar Y, then U, then V (4:2:0)
    RAW_FORMAT_YV12 = 2,     // planar Y, then V, then U (4:2:0)
    RAW_FORMAT_NV12 = 3,     // planar Y, then interleaved U,V (4:2:0)
    RAW_FORMAT_NV21 = 4,     // planar Y, then interleaved V,U (4:2:0)
    RAW_FORMAT_YUY2 = 5,     // packed Y0 U Y1 V (4:2:2), 2 bytes per pixel
    RAW_FORMAT_UYVY = 6,     // packed U Y0 V Y1 (4:2:2), 2 bytes per pixel
    RAW_FORMAT_RGB24 = 7,    // bytes R, G, B per pixel
    RAW_FORMAT_BGR24 = 8,    // bytes B, G, R per pixel
    RAW_FORMAT_RGBA = 9,     // bytes R, G, B, A per pixel
    RAW_FORMAT_BGRA = 10,    // bytes B, G, R, A per pixel
    RAW_FORMAT_ARGB = 11,    // bytes A, R, G, B per pixel
    RAW_FORMAT_BGR0 = 12,    // bytes B, G, R, unused per pixel; all-zero bytes are black
    RAW_FORMAT_ABGR = 13,    // bytes A, B, G, R per pixel
    RAW_FORMAT_RGB565 = 14,  // 16-bit little-endian words, R in the top 5 bits, B in the low 5
    RAW_FORMAT_GRAY8 = 15,   // one luma byte per pixel, limited range like the Y plane of I420
    RAW_FORMAT_I422 = 16,    // planar Y, U, V (4:2:2)
    RAW_FORMAT_I444 = 17,    // planar Y, U, V (4:4:4)
    RAW_FORMAT_NV16 = 18,    // planar Y, then interleaved U,V (4:2:2)
    RAW_FORMAT_RGB0 = 19,    // bytes R, G, B, unused per pixel
    RAW_FORMAT_YVYU = 20     // packed Y0 V Y1 U (4:2:2), 2 bytes per pixel
};

// With PutRawVideoSample: one uncompressed picture.
struct RawVideoInfo {
    int32_t format;     // RawVideoFormat; any other value is treated as unknown
    int32_t width;      // pixels
    int32_t height;     // pixels
    float frameRate;    // pictures per second
    uint32_t reserved;  // kept with the picture, not read
};

// With PutAudioSample: one frame of PCM.
struct AudioSampleFormat {
    uint32_t reserved0;     // not read
    int32_t channels;       // interleaved channel count; below 1 counts as 1
    int32_t sampleRate;     // Hz
    int32_t bitsPerSample;  // 16: signed 16-bit little-endian, interleaved; 32: float mono, -1..1
    uint32_t reserved16;    // not read
};

// With PutDataSample: the size of the content the data sample describes.
struct DataSampleSize {
    uint32_t width;
    uint32_t height;
};

#ifdef __cplusplus
static_assert(sizeof(VideoSampleInfo) == 44, "VideoSampleInfo is 44 bytes");
static_assert(offsetof(VideoSampleInfo, endOfSample) == 12, "end flag at 12");
static_assert(offsetof(VideoSampleInfo, width) == 20, "width at 20");
static_assert(offsetof(VideoSampleInfo, height) == 24, "height at 24");
static_assert(sizeof(RawVideoInfo) == 20, "RawVideoInfo is 20 bytes");
static_assert(offsetof(RawVideoInfo, frameRate) == 12, "frame rate at 12");
static_assert(sizeof(AudioSampleFormat) == 20, "AudioSampleFormat is 20 bytes");
static_assert(offsetof(AudioSampleFormat, channels) == 4, "channels at 4");
static_assert(offsetof(AudioSampleFormat, sampleRate) == 8, "sampleRate at 8");
static_assert(offsetof(AudioSampleFormat, bitsPerSample) == 12, "bitsPerSample at 12");
static_assert(sizeof(DataSampleSize) == 8, "DataSampleSize is 8 bytes");
#endif

#endif
