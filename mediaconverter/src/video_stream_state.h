#ifndef MEDIACONVERTER_VIDEO_STREAM_STATE_H
#define MEDIACONVERTER_VIDEO_STREAM_STATE_H

#include <cstdint>

#include "mp4file/mp4file.h"
#include "zel_transcoder.h"

namespace vyr {

// The H.264 sample assembly of one stream: NAL units of the access unit being gathered, each
// behind its 4-byte big-endian length, and what is needed to write it as one sample.
struct VideoStreamState {
    uint32_t m_lastTimeStamp = 0;  // start time of the sample in the buffer (ms)
    MP4TrackId m_videoTrackId = 0;
    uint32_t m_maxSampleLength = 0;  // nominal buffer size for the picture size
    uint8_t* sampleBuffer = nullptr;
    uint32_t m_samplePos = 0;
    bool sampleComplete = false;  // the last NAL unit appended ended its access unit
    bool m_bSyncNal = false;      // the access unit holds an IDR slice
    bool ready = false;           // an SPS arrived since the last reset of the stream
    uint32_t pendingEndTime = 0;  // pause time, used once as the end of the pending sample
    bool spsStored = false;
    bool ppsStored = false;
    IZelTranscoder* encoder = nullptr;  // raw-picture encoder of the stream
    MP4FileHandle outputFile = nullptr;  // the converted track's file
    uint32_t m_bufferCapacity = 0;       // bytes allocated; grows past the nominal size for big access units

    VideoStreamState() = default;
    VideoStreamState(const VideoStreamState&) = delete;
    VideoStreamState& operator=(const VideoStreamState&) = delete;
    ~VideoStreamState() { FreeBuffer(); }

    // Appends one NAL unit in length-prefixed form. size is the nominal buffer size for the
    // picture (SampleBufferSize); a change of size starts a new buffer. An SPS starts a new
    // access unit. tracer is the address shown in trace lines.
    void Append(const uint8_t* data, uint32_t length, uint32_t size, bool isSps, const void* tracer);

    // Clears the record as the end of a recording does; ready survives.
    void Reset();
    void FreeBuffer();
    // The assembled bytes, never null (the container takes no null even for an empty sample).
    const uint8_t* SampleBytes() const {
        static const uint8_t kNoBytes[1] = {0};
        return sampleBuffer ? sampleBuffer : kNoBytes;
    }
};

// The track each video stream records into, by stream index; the conversion finds them by
// these names.
inline constexpr const char* kVideoTrackNames[6] = {"share_send", "share_recv", "share_legacy",
                                                    "share_file", "video_recv", "video_send"};

// The hard limit of one access unit: a NAL unit that would take a sample past it is dropped.
inline constexpr uint32_t kMaxAccessUnitBytes = 32u << 20;

// Nominal sample buffer of a picture: width x height x 1.5 / 5 bytes (622080 for 1920x1080).
uint32_t SampleBufferSize(uint32_t width, uint32_t height);

// Writes the stream's pending sample if it is complete, ending at timestamp (or at the pause
// time when one is pending). Returns the container's result; false when nothing was written.
bool WriteSample(VideoStreamState& record, uint32_t timestamp, MP4FileHandle file, const void* tracer);

}  // namespace vyr

#endif
