// Open and Close of a recording, on the caller's thread.
#include "diagnostics.h"
#include "last_result.h"
#include "media_converter.h"

namespace vyr {

int32_t CMediaConverter::Open(const char* fileName, int type) {
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::Open, fileName=" << fileName << ", type=" << type << " this=" << this);
    if (m_mp4File) return RC_ALREADY_OPEN;
    if (!fileName) return RC_NULL_POINTER;
    m_fileName = fileName;
    CreateThread();
    return RC_OK;
}

const char* CMediaConverter::Close() {
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::Close, Audio MixInSampleNum = "
                                   << m_mixInSampleNum << ", MixOutSampleNum = " << m_mixOutSampleNum
                                   << ", VideoAllTickCount = " << static_cast<int32_t>(m_videoAllTickCount.load())
                                   << " this=" << this);
    m_abortConvert.store(true);
    m_rawTimer.Cancel(false);
    DestroyThread();
    m_summary.clear();
    if (!m_mp4File) return m_summary.c_str();
    m_fileName.clear();
    SetLastResult(RC_OK);
    return m_summary.c_str();
}

}  // namespace vyr
