// Recording of video: H.264 NAL units and whole frames into one track per stream, and
// stream resets.
#include "annexb_start_code.h"
#include "cm_clock.h"
#include "diagnostics.h"
#include "media_converter.h"

namespace vyr {

namespace {

CTraceThinner g_badStreamThinner;

bool ValidStream(int streamIndex) { return streamIndex >= 0 && streamIndex < 6; }

// Samples of a stream that does not exist touch no state: dropped with a thinned trace.
bool AcceptStream(int streamIndex, const void* self) {
    if (ValidStream(streamIndex)) return true;
    if (g_badStreamThinner.ShouldTrace())
        MC_TRACE(TRACE_LEVEL_ERROR,
                 "CMediaConverter::_putVideoSample(), invalid stream index, index=" << streamIndex << " this=" << self);
    return false;
}

}  // namespace

int CMediaConverter::_putVideoSample(uint32_t timestamp, CCmDataBlock* block, const VideoSampleInfo* info,
                                     int streamIndex) {
    return PutVideoNal(timestamp, block->GetBasePtr(), static_cast<uint32_t>(block->GetLength()), info, streamIndex,
                       block);
}

int CMediaConverter::PutVideoNal(uint32_t timestamp, const uint8_t* data, uint32_t length, const VideoSampleInfo* info,
                                 int streamIndex, CCmDataBlock* owner) {
    if (!m_recording.IsOpen()) return -1;
    if (!AcceptStream(streamIndex, this)) {
        m_queuedSamples.CountDropped(CQueuedSamples::kVideo);
        return 0;
    }
    m_recording.PutVideoNal(streamIndex, data, length, timestamp, *info, owner);
    return 0;
}

int CMediaConverter::_putVideoFrame(uint32_t timestamp, CCmDataBlock* block, const VideoFrameInfo* frame,
                                    int streamIndex) {
    VideoSampleInfo nalInfo = frame->info;
    const uint8_t* data = block->GetBasePtr();
    const uint32_t length = static_cast<uint32_t>(block->GetLength());

    const uint32_t leading = StartCodeLengthAt(data, 0, length);
    if (leading == 0) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putVideoFrame(), not found NAL delimiter"
                                        << " this=" << this);
        if (m_recording.IsOpen()) m_queuedSamples.CountDropped(CQueuedSamples::kVideo);
        return -1;
    }
    if (!m_recording.IsOpen()) return 0;
    if (!AcceptStream(streamIndex, this)) {
        m_queuedSamples.CountDropped(CQueuedSamples::kVideo);
        return 0;
    }

    // The NAL units go to the assembly straight from the frame's block, which the sample keeps
    // until it is written: no copy per NAL unit. The put found the start codes.
    FrameStartCodes::Cursor codes(frame->codes);
    uint32_t posStart = leading;
    for (;;) {
        const StartCode next = codes.Next(data, posStart, length);
        if (next.length == 0) break;
        const uint32_t i = static_cast<uint32_t>(next.position);
        if (i > posStart) {
            nalInfo.endOfSample = i + next.length >= length ? 1 : 0;
            PutVideoNal(timestamp, data + posStart, i - posStart, &nalInfo, streamIndex, block);
        } else {
            MC_TRACE(TRACE_LEVEL_WARNING, "CMediaConverter::_putVideoFrame(), wrong pos="
                                              << i << ", posStart=" << posStart << ", delimiter=" << next.length
                                              << " this=" << this);
        }
        posStart = i + next.length;
    }
    if (length > posStart) {
        nalInfo.endOfSample = 1;
        PutVideoNal(timestamp, data + posStart, length - posStart, &nalInfo, streamIndex, block);
    }
    return 0;
}

int32_t CMediaConverter::ResetVideoStream(int streamIndex, bool pause) {
    MC_TRACE(TRACE_LEVEL_INFO,
             "CMediaConverter::ResetVideoStream, type=" << streamIndex << ", pause=" << pause << " this=" << this);
    // The pause time is taken now, on the caller's thread; the stream record changes on the
    // worker thread, in order with the samples posted before.
    const uint32_t pauseTime = pause ? cm_now_ms<tick_policy>() : 0;
    Post([this, streamIndex, pause, pauseTime] {
        if (!ValidStream(streamIndex)) return 0;
        RecordedVideoTrack& stream = m_recording.Video(streamIndex);
        if (pause) {
            stream.Pause(pauseTime);
            m_recording.Audio().ClearGapReference();
            if (streamIndex == STREAM_VIDEO_RECV) StopRawRepeat();
        } else {
            stream.Reopen();
        }
        return 0;
    });
    return RC_OK;
}

}  // namespace vyr
