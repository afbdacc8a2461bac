// The public calls that carry media: check on the caller's thread, copy, post to the worker
// thread, return at once. Also the worker thread's creation and destruction.
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

#include "cm_auto_ptr.h"
#include "cm_clock.h"
#include "cm_memory_pool.h"
#include "diagnostics.h"
#include "invoke_event.h"
#include "last_result.h"
#include "media_converter.h"

namespace vyr {

namespace {

// A copy of the caller's bytes that memory was too short for: the sample is lost.
void TraceCopyOutOfMemory(uint32_t length, const void* self) {
    MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::CopyToBlock(), out of memory, length=" << length << " this=" << self);
}

// Copies the caller's bytes into a new block holding one reference, or null when memory is
// short (the sample is then lost, with a trace).
CCmDataBlock* CopyToBlock(const uint8_t* data, uint32_t length, const void* self) {
    CCmDataBlock* block = nullptr;
    if (CCmDataBlock::CreateInstance(block, length, data) != 0) {
        TraceCopyOutOfMemory(length, self);
        return nullptr;
    }
    return block;
}

}  // namespace

bool CMediaConverter::Invoke(ICmEvent* event, bool urgent, size_t bytes) {
    // Announced before the thread is read, so that DestroyThread, which unpublishes the thread
    // before it waits for the announced posts, never deletes a thread a post is still using.
    m_postsInFlight.fetch_add(1, std::memory_order_seq_cst);
    ACmThread* thread = m_pThread.load(std::memory_order_seq_cst);
    ICmEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
    // The queue owns the event whatever it answers.
    const bool queued = queue && (urgent ? queue->PostEvent(event, 1) : queue->PostDeferredEvent(event, bytes)) == 0;
    m_postsInFlight.fetch_sub(1, std::memory_order_release);
    if (queue) return queued;
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::Invoke() fail, m_pThread is nullptr."
                                   << " this=" << this);
    event->OnDestorySelf();
    return false;
}

void CMediaConverter::CreateThread() {
    if (m_pThread.load(std::memory_order_acquire)) return;
    ACmThread* thread = nullptr;
    if (CreateUserTaskThread("media_converter", &thread, 1, 1, -1) == 0 && thread) {
        // The host threads' puts take their copies' memory prepared, not fresh from the system.
        CmPoolStartPreparing();
        m_pThread.store(thread, std::memory_order_seq_cst);
        // The worker's container calls are this object's: its write failures are reported here.
        Post([this] {
            CWriteResultScope::Adopt(&m_lastResult);
            return 0;
        });
        MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::CreateThread(), CreateUserTaskThread() success, m_pThread = "
                                       << static_cast<const void*>(thread) << " this=" << this);
    } else {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::CreateThread(), CreateUserTaskThread() fail."
                                        << " this=" << this);
    }
}

void CMediaConverter::DestroyThread() {
    ACmThread* thread = m_pThread.load(std::memory_order_acquire);
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::DestroyThread(), begin. m_pThread == "
                                   << static_cast<const void*>(thread) << " this=" << this);
    if (!thread) return;
    // Stop refuses new events and lets the thread run what was posted before: every sample
    // handed over before Close reaches the recording.
    thread->Stop(0);
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::DestroyThread(), m_pThread(" << static_cast<const void*>(thread)
                                                                              << ")->Stop() success."
                                                                              << " this=" << this);
    if (thread->Join() != 0) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::DestroyThread(), m_pThread(" << static_cast<const void*>(thread)
                                                                                   << ")->Join() fail."
                                                                                   << " this=" << this);
        return;
    }
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::DestroyThread(), m_pThread(" << static_cast<const void*>(thread)
                                                                              << ")->Join() success."
                                                                              << " this=" << this);
    // A post that read the thread before it was unpublished has announced itself: wait for it.
    m_pThread.store(nullptr, std::memory_order_seq_cst);
    while (m_postsInFlight.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    thread->Destory(0);
    CmPoolStopPreparing();
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::DestroyThread(), m_pThread(" << static_cast<const void*>(thread)
                                                                              << ")->Detroy() success."
                                                                              << " this=" << this);
}

void CMediaConverter::NoteFileError() {
    if (!m_recording.IsOpen()) return;
    if (const int error = MP4GetFileError(m_recording.File())) m_lastResult.SetWriteFailed(error);
}

int32_t CMediaConverter::PutResult(bool queued) const {
    if (m_lastResult.WriteFailed()) return RC_WRITE_FAILED;
    return queued ? RC_OK : RC_SAMPLE_NOT_QUEUED;
}

// The common tail of the record puts: copy the bytes, post the worker-side routine with
// copies of everything it needs; the result says whether the sample is on its way.
template <class Info>
int32_t CMediaConverter::PostSample(int (CMediaConverter::*routine)(uint32_t, CCmDataBlock*, const Info*, int),
                                    uint32_t timestamp, const Info& info, const uint8_t* data, uint32_t length,
                                    int index, bool stopsRawRepeat, CQueuedSamples::Kind kind, uint32_t arrival) {
    bool queued = false;
    if (CQueuedSamples::Charge charge = m_queuedSamples.Reserve(length)) {
        auto work = [this, routine, timestamp, copy = info, index, stopsRawRepeat, charge = std::move(charge),
                     arrival](CCmDataBlock* block) {
            m_recording.SetArrival(arrival);
            // H.264 of the received video ends the repeat of its last raw picture.
            if (stopsRawRepeat && index == STREAM_VIDEO_RECV) StopRawRepeat();
            const int result = (this->*routine)(timestamp, block, &copy, index);
            NoteFileError();
            return result;
        };
        // The copy and the event in one allocation; the worker may take a few milliseconds to
        // come for it, which spares this thread the call that would wake it.
        if (auto* event = CCmBlockEvent<decltype(work)>::Create(data, length, std::move(work)))
            queued = Invoke(event, false, length);
        else
            TraceCopyOutOfMemory(length, this);
    } else if (uint64_t refused = 0; m_queuedSamples.RefusalToTrace(refused)) {
        MC_TRACE(TRACE_LEVEL_WARNING, "CMediaConverter::PostSample(), queue full, sample dropped, length="
                                          << length << ", queued=" << m_queuedSamples.QueuedBytes()
                                          << ", refused since the last line=" << refused << " this=" << this);
    }
    if (!queued) m_queuedSamples.CountDropped(kind);
    return PutResult(queued);
}

int32_t CMediaConverter::PutRawVideoSample(uint32_t timestamp, const RawVideoInfo* info, const uint8_t* data,
                                           uint32_t length, int streamIndex) {
    if (!info || !data || length == 0) return RC_NULL_POINTER;
    const int mailbox = CQueuedSamples::MailboxOf(streamIndex);
    // Announced before the clock is read: a repeat of the stream's last picture, timed on the
    // worker, then waits for this one instead of taking its place.
    CQueuedSamples::ArrivingRaw arriving(m_queuedSamples, mailbox);
    const bool stampedOnArrival = timestamp == 0;
    if (stampedOnArrival) timestamp = cm_now_ms<tick_policy>();
    // The picture waits in its stream's mailbox; the event only names it.
    bool queued = false;
    if (CQueuedSamples::Charge charge = m_queuedSamples.Reserve(0)) {
        if (CCmDataBlock* block = CopyToBlock(data, length, this)) {
            const uint64_t ticket = m_queuedSamples.PutRaw(mailbox, block, *info, timestamp, stampedOnArrival);
            // The moment the picture reached the component: where its track begins, if it is the first.
            const uint32_t arrival = stampedOnArrival ? timestamp : cm_now_ms<tick_policy>();
            queued = Post([this, mailbox, ticket, streamIndex, charge = std::move(charge), arrival] {
                CQueuedSamples::RawPicture picture;
                if (!m_queuedSamples.TakeRaw(mailbox, ticket, picture)) return 0;  // replaced by a newer one
                m_recording.SetArrival(arrival);
                const int result = _putRawVideoSample(picture.timestamp, picture.block.get(), &picture.info,
                                                      streamIndex, picture.stampedOnArrival);
                NoteFileError();
                return result;
            });
            CQueuedSamples::RawPicture unposted;
            // A picture replaced meanwhile was counted as dropped by the put that replaced it.
            if (!queued && !m_queuedSamples.TakeRaw(mailbox, ticket, unposted)) return PutResult(false);
        }
    }
    if (!queued) m_queuedSamples.CountDropped(CQueuedSamples::kRawPicture);
    return PutResult(queued);
}

// The moment a sample reached the component, taken as its put begins (before the put's own work on
// the bytes): where its track begins, if it is the first. The host puts many samples a
// millisecond; a reading this thread took a moment ago will do.
int32_t CMediaConverter::PutVideoSample(uint32_t timestamp, const VideoSampleInfo* info, const uint8_t* data,
                                        uint32_t length, int streamIndex) {
    const uint32_t arrival = cm_recent_now_ms();
    if (!info || !data || length == 0) return RC_NULL_POINTER;
    // Read first: once the start is set, a put needs no read-modify-write of it.
    uint32_t start = m_lVideoTimeStamp.load(std::memory_order_relaxed);
    if (start == 0 && m_lVideoTimeStamp.compare_exchange_strong(start, timestamp, std::memory_order_relaxed)) {
        MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::PutVideoSample, m_lVideoTimeStamp start = "
                                       << static_cast<int32_t>(timestamp) << " this=" << this);
        start = timestamp;
    }
    m_videoAllTickCount.store(timestamp - start, std::memory_order_relaxed);
    return PostSample(&CMediaConverter::_putVideoSample, timestamp, *info, data, length, streamIndex, true,
                      CQueuedSamples::kVideo, arrival);
}

int32_t CMediaConverter::PutVideoFrame(uint32_t timestamp, const VideoSampleInfo* info, const uint8_t* data,
                                       uint32_t length, int streamIndex) {
    const uint32_t arrival = cm_recent_now_ms();
    if (!info || !data || length == 0) return RC_NULL_POINTER;
    if (timestamp == 0) timestamp = cm_now_ms<tick_policy>();
    // Cut here, where the caller's bytes are still in the cache, not on the worker.
    VideoFrameInfo frame{*info, {}};
    if (const uint32_t leading = StartCodeLengthAt(data, 0, length)) frame.codes.List(data, leading, length);
    return PostSample(&CMediaConverter::_putVideoFrame, timestamp, frame, data, length, streamIndex, true,
                      CQueuedSamples::kVideo, arrival);
}

int32_t CMediaConverter::PutAudioSample(uint32_t timestamp, const AudioSampleFormat* format, const uint8_t* data,
                                        uint32_t length, int index) {
    const uint32_t arrival = cm_recent_now_ms();
    if (!format || !data || length == 0) return RC_NULL_POINTER;
    if (timestamp == 0) timestamp = cm_now_ms<low_tick_policy>();
    return PostSample(&CMediaConverter::_putAudioSample, timestamp, *format, data, length, index, false,
                      CQueuedSamples::kAudio, arrival);
}

int32_t CMediaConverter::PutDataSample(uint32_t timestamp, const DataSampleSize* size, const uint8_t* data,
                                       uint32_t length, int index) {
    const uint32_t arrival = cm_recent_now_ms();
    if (!size || !data || length == 0) return RC_NULL_POINTER;
    if (timestamp == 0) timestamp = cm_now_ms<tick_policy>();
    return PostSample(&CMediaConverter::_putDataSample, timestamp, *size, data, length, index, false,
                      CQueuedSamples::kData, arrival);
}

int32_t CMediaConverter::SetAudioMixCount(uint32_t count) {
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::SetAudioMixCount, count=" << count << ", m_nMaxMixCount="
                                                                           << m_recording.Audio().MaxMixCount()
                                                                           << " this=" << this);
    if (count == 0 || count > 3) return RC_INVALID_VALUE;
    Post([this, count] { return _setAudioMixCount(count); });
    return RC_OK;
}

int32_t CMediaConverter::ProcessConvert(const char* srcFile, const char* dstFile, int minR, int maxR) {
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::ProcessConvert, srcFile=" << srcFile << ", dstFile=" << dstFile
                                                                           << ", minR=" << minR << ", maxR=" << maxR
                                                                           << " this=" << this);
    if (!srcFile || !dstFile) return RC_INVALID_VALUE;
    CCmThreadManager::Instance();
    std::lock_guard lifecycle(m_lifecycleLock);
    CreateThread();
    m_abortConvert.store(false);
    try {
        Post([this, src = std::string(srcFile), dst = std::string(dstFile), minR, maxR] {
            return _processConvert(src, dst, minR, maxR);
        });
    } catch (const std::bad_alloc&) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::ProcessConvert, out of memory, conversion dropped"
                                        << " this=" << this);
    }
    return RC_OK;
}

}  // namespace vyr
