/*
 * Carries the samples, parameter sets and duration changes of an H.264 stream through to the MP4
 * library, for the one track and file that the state points at.
 */
#include "video_stream_state.h"

namespace vyr {

void VideoStreamState::Reset() {
    m_lastTimeStamp = 0;
    m_videoTrackId = 0;
    // Only the handle is dropped here; the file is not closed.
    outputFile = nullptr;
    assembly.Reset();
}

void VideoStreamState::StoreParameterSet(uint8_t nalType, const uint8_t* nal, uint32_t length) {
    if (nalType == kNalSps)
        MP4AddH264SequenceParameterSet(outputFile, m_videoTrackId, nal, static_cast<uint16_t>(length));
    else if (nalType == kNalPps)
        MP4AddH264PictureParameterSet(outputFile, m_videoTrackId, nal, static_cast<uint16_t>(length));
}

bool VideoStreamState::WriteAvcSample(const uint8_t* bytes, uint32_t length, uint64_t duration, bool sync) {
    // Rendering offset 0: samples are shown in decode order.
    return MP4WriteSample(outputFile, m_videoTrackId, bytes, length, duration, 0, sync);
}

bool VideoStreamState::SetLastSampleDuration(uint64_t duration) {
    return MP4SetLastSampleDuration(outputFile, m_videoTrackId, duration);
}

}  // namespace vyr
