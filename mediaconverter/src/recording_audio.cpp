// Recording of audio: intake, mixing and encoding on the worker thread.
#include "diagnostics.h"
#include "media_converter.h"

namespace vyr {

int CMediaConverter::_putAudioSample(uint32_t, CCmDataBlock*, const AudioSampleFormat*, int) {
    if (!m_mp4File) return -1;
    return 0;
}

int CMediaConverter::_setAudioMixCount(uint32_t count) {
    m_nMaxMixCount.store(count);
    return 0;
}

int32_t CMediaConverter::ResetAudioStream(bool pause) {
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::ResetAudioStream, pause=" << pause << " this=" << this);
    return RC_OK;
}

}  // namespace vyr
