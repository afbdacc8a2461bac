// Recording of video: H.264 samples, whole frames, raw pictures and their repeat timer.
#include "diagnostics.h"
#include "media_converter.h"

namespace vyr {

int CMediaConverter::_putVideoSample(uint32_t, CCmDataBlock*, const VideoSampleInfo*, int) {
    if (!m_mp4File) return -1;
    return 0;
}

int CMediaConverter::_putVideoFrame(uint32_t, CCmDataBlock*, const VideoSampleInfo*, int) {
    if (!m_mp4File) return -1;
    return 0;
}

int CMediaConverter::_putRawVideoSample(uint32_t, CCmDataBlock*, const RawVideoInfo*, int) {
    if (!m_mp4File) return -1;
    return 0;
}

void CMediaConverter::StopRawRepeat() {
    m_rawTimer.Cancel(false);
    if (m_heldRawFrame.block) {
        m_heldRawFrame.block->ReleaseReference();
        m_heldRawFrame.block = nullptr;
    }
}

void CMediaConverter::OnTimer(CCmTimerWrapperID* timer) {
    if (timer != &m_rawTimer || !m_heldRawFrame.block) return;
}

int32_t CMediaConverter::ResetVideoStream(int streamIndex, bool pause) {
    MC_TRACE(TRACE_LEVEL_INFO,
             "CMediaConverter::ResetVideoStream, type=" << streamIndex << ", pause=" << pause << " this=" << this);
    return RC_OK;
}

}  // namespace vyr
