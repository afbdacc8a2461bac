// The transcoder's output: NAL units of an encoded raw picture join the recording of their
// stream; NAL units of a conversion become samples of the converted track.
#include "diagnostics.h"
#include "media_converter.h"

namespace vyr {

int CMediaConverter::OnOutputData(uint32_t, uint32_t, uint32_t width, uint32_t height, uint32_t, uint32_t timestamp,
                                  uint32_t, const uint8_t* nal, uint32_t length, uint32_t flags) {
    const bool endOfAccessUnit = (flags & OUTPUT_END_OF_ACCESS_UNIT) != 0;

    if (m_rawVideo.Encoding()) {
        m_rawVideo.OnEncodedNal(timestamp, nal, length, width, height, endOfAccessUnit);
        return 0;
    }

    if (!m_conversion) return -1;
    VideoStreamState& out = m_conversion->output;
    if (out.m_videoTrackId == 0 || !out.outputFile) return -1;
    out.assembly.Gather(nal, length, SampleBufferSize(width, height));
    if (!endOfAccessUnit) return 0;

    if (timestamp < out.m_lastTimeStamp) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::OnOutputData(), timestamp wrong, last="
                                        << out.m_lastTimeStamp << ", new=" << timestamp
                                        << ",nal_is_sync=" << out.assembly.GatheredSync()
                                        << ", m_samplePos=" << out.assembly.GatheredBytes() << " this=" << this);
        out.assembly.DiscardGathered();
        return 0;
    }
    out.assembly.WriteGathered(MP4Duration{timestamp} - out.m_lastTimeStamp);
    out.m_lastTimeStamp = timestamp;
    return 0;
}

int CMediaConverter::OnTranscoderEvent(uint32_t) { return 0; }

}  // namespace vyr
