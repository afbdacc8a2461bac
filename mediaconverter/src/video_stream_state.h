#ifndef MEDIACONVERTER_VIDEO_STREAM_STATE_H
#define MEDIACONVERTER_VIDEO_STREAM_STATE_H

#include <cstdint>

#include "avc_sample_assembler.h"
#include "mp4file/mp4file.h"

namespace vyr {

// The converted track of a conversion: where the encoder's access units go, and the end time
// of the last one written (ms on the transcoder's axis). The conversion points it at the
// destination before it renders.
struct VideoStreamState : AvcSampleOutput {
    uint32_t m_lastTimeStamp = 0;
    MP4TrackId m_videoTrackId = 0;
    MP4FileHandle outputFile = nullptr;
    AvcSampleAssembler assembly;

    explicit VideoStreamState(const void* tracer) : assembly(*this, tracer) {}
    VideoStreamState(const VideoStreamState&) = delete;
    VideoStreamState& operator=(const VideoStreamState&) = delete;

    // Clears the record as the end of a conversion does.
    void Reset();

    MP4TrackId SampleTrack() const override { return outputFile ? m_videoTrackId : 0; }
    void StoreParameterSet(uint8_t nalType, const uint8_t* nal, uint32_t length) override;
    bool WriteAvcSample(const uint8_t* bytes, uint32_t length, uint64_t duration, bool sync) override;
    bool SetLastSampleDuration(uint64_t duration) override;
};

}  // namespace vyr

#endif
