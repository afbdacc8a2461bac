// The public calls that carry media: check on the caller's thread, copy, post to the worker
// thread, return at once. Also the worker thread's creation and destruction.
#include <mutex>
#include <new>
#include <type_traits>

#include "cm_auto_ptr.h"
#include "cm_clock.h"
#include "diagnostics.h"
#include "invoke_event.h"
#include "last_result.h"
#include "media_converter.h"

namespace vyr {

using BlockRef = CCmComAutoPtr<CCmDataBlock>;

namespace {

// Copies the caller's bytes into a new block holding one reference, or null when memory is
// short (the sample is then lost, with a trace).
CCmDataBlock* CopyToBlock(const uint8_t* data, uint32_t length, const void* self) {
    CCmDataBlock* block = nullptr;
    if (CCmDataBlock::CreateInstance(block, length, data) != 0) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::CopyToBlock(), out of memory, length=" << length
                                                                                             << " this=" << self);
        return nullptr;
    }
    return block;
}

}  // namespace

void CMediaConverter::Invoke(ICmEvent* event) {
    {
        std::shared_lock lock(m_threadLock);
        ACmThread* thread = m_pThread.load(std::memory_order_acquire);
        ICmEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
        if (queue) {
            queue->PostEvent(event, 1);
            return;
        }
    }
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::Invoke() fail, m_pThread is nullptr." << " this=" << this);
    event->OnDestorySelf();
}

void CMediaConverter::CreateThread() {
    if (m_pThread.load(std::memory_order_acquire)) return;
    ACmThread* thread = nullptr;
    if (CreateUserTaskThread("media_converter", &thread, 1, 1, -1) == 0 && thread) {
        {
            std::unique_lock lock(m_threadLock);
            m_pThread.store(thread, std::memory_order_release);
        }
        MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::CreateThread(), CreateUserTaskThread() success, m_pThread = "
                                       << static_cast<const void*>(thread) << " this=" << this);
    } else {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::CreateThread(), CreateUserTaskThread() fail." << " this=" << this);
    }
}

void CMediaConverter::DestroyThread() {
    ACmThread* thread = m_pThread.load(std::memory_order_acquire);
    MC_TRACE(TRACE_LEVEL_INFO,
             "CMediaConverter::DestroyThread(), begin. m_pThread == " << static_cast<const void*>(thread) << " this=" << this);
    if (!thread) return;
    // Stop refuses new events and lets the thread run what was posted before: every sample
    // handed over before Close reaches the recording.
    thread->Stop(0);
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::DestroyThread(), m_pThread(" << static_cast<const void*>(thread)
                                                                              << ")->Stop() success." << " this=" << this);
    if (thread->Join() != 0) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::DestroyThread(), m_pThread(" << static_cast<const void*>(thread)
                                                                                   << ")->Join() fail." << " this=" << this);
        return;
    }
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::DestroyThread(), m_pThread(" << static_cast<const void*>(thread)
                                                                              << ")->Join() success." << " this=" << this);
    {
        // No post can still be using the thread once it is unpublished under the lock.
        std::unique_lock lock(m_threadLock);
        m_pThread.store(nullptr, std::memory_order_release);
    }
    thread->Destory(0);
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::DestroyThread(), m_pThread(" << static_cast<const void*>(thread)
                                                                              << ")->Detroy() success." << " this=" << this);
}

// The common tail of the five record puts: copy the bytes, post the worker-side routine with
// copies of everything it needs, return the last result.
template <class Info>
int32_t CMediaConverter::PostSample(int (CMediaConverter::*routine)(uint32_t, CCmDataBlock*, const Info*, int),
                                    uint32_t timestamp, const Info& info, const uint8_t* data, uint32_t length,
                                    int index, bool stopsRawRepeat) {
    CCmDataBlock* block = CopyToBlock(data, length, this);
    if (block) {
        Post([this, routine, timestamp, ref = BlockRef(block), copy = info, index, stopsRawRepeat] {
            // H.264 of the received video ends the repeat of its last raw picture.
            if (stopsRawRepeat && index == STREAM_VIDEO_RECV) StopRawRepeat();
            return (this->*routine)(timestamp, ref.get(), &copy, index);
        });
    }
    int32_t result = TakeLastResult();
    if (block) block->ReleaseReference();
    return result;
}

int32_t CMediaConverter::PutRawVideoSample(uint32_t timestamp, const RawVideoInfo* info, const uint8_t* data,
                                           uint32_t length, int streamIndex) {
    if (!info || !data || length == 0) return RC_NULL_POINTER;
    if (timestamp == 0) timestamp = cm_now_ms<tick_policy>();
    return PostSample(&CMediaConverter::_putRawVideoSample, timestamp, *info, data, length, streamIndex, false);
}

int32_t CMediaConverter::PutVideoSample(uint32_t timestamp, const VideoSampleInfo* info, const uint8_t* data,
                                        uint32_t length, int streamIndex) {
    if (!info || !data || length == 0) return RC_NULL_POINTER;
    uint32_t start = 0;
    if (m_lVideoTimeStamp.compare_exchange_strong(start, timestamp, std::memory_order_relaxed)) {
        MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::PutVideoSample, m_lVideoTimeStamp start = "
                                       << static_cast<int32_t>(timestamp) << " this=" << this);
        start = timestamp;
    }
    m_videoAllTickCount.store(timestamp - start, std::memory_order_relaxed);
    return PostSample(&CMediaConverter::_putVideoSample, timestamp, *info, data, length, streamIndex, true);
}

int32_t CMediaConverter::PutVideoFrame(uint32_t timestamp, const VideoSampleInfo* info, const uint8_t* data,
                                       uint32_t length, int streamIndex) {
    if (!info || !data || length == 0) return RC_NULL_POINTER;
    if (timestamp == 0) timestamp = cm_now_ms<tick_policy>();
    return PostSample(&CMediaConverter::_putVideoFrame, timestamp, *info, data, length, streamIndex, true);
}

int32_t CMediaConverter::PutAudioSample(uint32_t timestamp, const AudioSampleFormat* format, const uint8_t* data,
                                        uint32_t length, int index) {
    if (!format || !data || length == 0) return RC_NULL_POINTER;
    if (timestamp == 0) timestamp = cm_now_ms<low_tick_policy>();
    return PostSample(&CMediaConverter::_putAudioSample, timestamp, *format, data, length, index, false);
}

int32_t CMediaConverter::PutDataSample(uint32_t timestamp, const DataSampleSize* size, const uint8_t* data,
                                       uint32_t length, int index) {
    if (!size || !data || length == 0) return RC_NULL_POINTER;
    if (timestamp == 0) timestamp = cm_now_ms<tick_policy>();
    return PostSample(&CMediaConverter::_putDataSample, timestamp, *size, data, length, index, false);
}

int32_t CMediaConverter::SetAudioMixCount(uint32_t count) {
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::SetAudioMixCount, count=" << count << ", m_nMaxMixCount="
                                                                           << m_audio.MaxMixCount() << " this=" << this);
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
    CreateThread();
    m_abortConvert.store(false);
    try {
        Post([this, src = std::string(srcFile), dst = std::string(dstFile), minR, maxR] {
            return _processConvert(src, dst, minR, maxR);
        });
    } catch (const std::bad_alloc&) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::ProcessConvert, out of memory, conversion dropped" << " this=" << this);
    }
    return RC_OK;
}

}  // namespace vyr
