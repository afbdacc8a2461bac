// Open and Close of a recording, on the caller's thread.
#include <cstring>
#include <string>

#include "cm_clock.h"
#include "diagnostics.h"
#include "last_result.h"
#include "media_converter.h"
#include "recording_summary.h"

namespace vyr {

int32_t CMediaConverter::Open(const char* fileName, int type) {
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::Open, fileName=" << fileName << ", type=" << type << " this=" << this);
    std::lock_guard lifecycle(m_lifecycleLock);
    if (m_recording.IsOpen()) return RC_ALREADY_OPEN;
    if (!fileName) return RC_NULL_POINTER;
    m_lastResult.Clear();
    m_queuedSamples.ResetDropped();
    m_createFailed = !m_recording.Open(fileName);
    if (!m_createFailed) {
        m_bAacEncoder = m_recording.Audio().Open(m_recording.File(), &m_recording);
        if (!m_bAacEncoder)
            MC_TRACE(TRACE_LEVEL_WARNING, "CMediaConverter::Open, m_converter.Init() failed"
                                              << " this=" << this);
    } else {
        // Open succeeds as hosts expect, but nothing is recorded and the host hears it: every
        // put returns RC_WRITE_FAILED and the summary has an "error" member.
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::Open, MP4Create failed, nothing will be recorded, fileName="
                                        << fileName << " this=" << this);
        m_lastResult.SetWriteFailed();
    }
    CreateThread();
    if (!m_createFailed)
        Post([this] {
            m_recording.StartFlushTimer();
            return 0;
        });
    return RC_OK;
}

const char* CMediaConverter::Close() {
    MC_TRACE(TRACE_LEVEL_INFO,
             "CMediaConverter::Close, Audio MixInSampleNum = "
                 << m_recording.Audio().MixInSamples() << ", MixOutSampleNum = " << m_recording.Audio().MixOutSamples()
                 << ", VideoAllTickCount = " << static_cast<int32_t>(m_videoAllTickCount.load()) << " this=" << this);
    std::lock_guard lifecycle(m_lifecycleLock);
    m_abortConvert.store(true);
    m_rawVideo.CancelRepeatTimer();
    DestroyThread();
    m_queuedSamples.ClearRaw();
    m_summary.clear();
    if (!m_recording.IsOpen()) {
        TraceDroppedSamples();
        if (m_createFailed) {
            m_createFailed = false;
            MC_TRACE(TRACE_LEVEL_ERROR,
                     "CMediaConverter::Close, the recording's file could not be created, nothing was recorded"
                         << " this=" << this);
            m_summary = BuildRecordingSummary({}, "file not created");
            m_lastResult.Clear();
        }
        return m_summary.c_str();
    }
    {
        // The final writes are this object's: a failure among them is its own.
        CWriteResultScope scope(&m_lastResult);
        CloseRecording();
    }
    // After the file is finished: what its end left out is counted too.
    TraceDroppedSamples();
    return m_summary.c_str();
}

// Everything after the worker thread has stopped: the last samples, the summary, the file.
void CMediaConverter::CloseRecording() {
    m_rawVideo.Finish();
    char* listing = nullptr;
    if (const int error = m_recording.Close(cm_now_ms<tick_policy>(), &listing)) m_lastResult.SetWriteFailed(error);
    // Built after the file is finished, so that it can say whether the file got out whole.
    if (m_lastResult.WriteFailed()) {
        std::string error = "write failed";
        if (const int number = m_lastResult.ErrorNumber()) error = error + ": " + std::strerror(number);
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::Close, a write of the recording failed, the file is incomplete, "
                                        << error << " this=" << this);
        m_summary = BuildRecordingSummary(listing ? listing : "", error);
    } else if (listing) {
        m_summary = BuildRecordingSummary(listing);
    }
    if (listing) MP4Free(listing);
    m_lastResult.Clear();
}

void CMediaConverter::TraceDroppedSamples() {
    // The worker's own drops join those of the puts; no worker runs now.
    m_queuedSamples.CountDropped(CQueuedSamples::kRawPicture, m_rawVideo.TakeDropped());
    m_queuedSamples.CountDropped(CQueuedSamples::kVideo, m_recording.TakeDroppedNals());
    m_queuedSamples.CountDropped(CQueuedSamples::kAudio, m_recording.TakeDroppedAudioFrames());
    m_queuedSamples.CountDropped(CQueuedSamples::kData, m_recording.TakeDroppedDataSamples());
    if (m_queuedSamples.DroppedTotal() == 0) return;
    MC_TRACE(TRACE_LEVEL_WARNING, "CMediaConverter::Close, dropped samples: raw pictures = "
                                      << m_queuedSamples.Dropped(CQueuedSamples::kRawPicture)
                                      << ", H.264 = " << m_queuedSamples.Dropped(CQueuedSamples::kVideo)
                                      << ", audio = " << m_queuedSamples.Dropped(CQueuedSamples::kAudio) << ", data = "
                                      << m_queuedSamples.Dropped(CQueuedSamples::kData) << " this=" << this);
    m_queuedSamples.ResetDropped();
}

}  // namespace vyr
