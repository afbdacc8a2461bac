// Recording of raw pictures: the raw-video recorder encodes them into the tracks of their
// streams. Stream 4's last picture is repeated every second while that stream stalls.
#include "cm_auto_ptr.h"
#include "cm_clock.h"
#include "media_converter.h"

namespace vyr {

int CMediaConverter::_putRawVideoSample(uint32_t timestamp, CCmDataBlock* block, const RawVideoInfo* info,
                                        int streamIndex, bool stampedOnArrival) {
    if (!m_recording.IsOpen()) return -1;
    return m_rawVideo.Put(timestamp, block, *info, streamIndex, stampedOnArrival);
}

void CMediaConverter::StopRawRepeat() { m_rawVideo.StopRepeat(); }

void CMediaConverter::OnTimer(CCmTimerWrapperID* timer) {
    CCmDataBlock* block = nullptr;
    RawVideoInfo info{};
    if (!m_rawVideo.HeldPicture(timer, &block, &info)) return;
    // The stream has not stalled: a picture of it, stamped before now, is on its way. A repeat
    // stamped now would have it dropped as earlier than the stream's last sample. That picture
    // times the repeat again once it is taken; this covers one that never reaches the worker.
    if (m_queuedSamples.RawPending(CQueuedSamples::MailboxOf(STREAM_VIDEO_RECV))) {
        m_rawVideo.RearmRepeat();
        return;
    }
    // The held block stays referenced across the call, which may replace it by itself.
    CCmComAutoPtr<CCmDataBlock> held(block);
    const uint32_t now = cm_now_ms<tick_policy>();
    m_recording.SetArrival(now);
    if (m_recording.IsOpen()) m_rawVideo.Repeat(now, held.get(), info);
}

}  // namespace vyr
