// Recording of data samples into the two data tracks. Each sample is written when the next
// one of its track arrives, which gives its duration.
#include "diagnostics.h"
#include "media_converter.h"

namespace vyr {

namespace {

constexpr const char* kDataTrackNames[2] = {"share_dlc", "pd_ucf"};
constexpr uint8_t kDataTrackObjectType = 0xD0;  // user-private object type indication

CTraceThinner g_badDataIndexThinner;

}  // namespace

int CMediaConverter::_putDataSample(uint32_t timestamp, CCmDataBlock* block, const DataSampleSize* size, int index) {
    if (!m_mp4File) return -1;
    if (index < 0 || index > 1) {
        if (g_badDataIndexThinner.ShouldTrace())
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putDataSample(), invalid index, index=" << index << " this=" << this);
        return 0;
    }
    DataTrackSlot& slot = m_dataTracks[index];
    if (slot.trackId == 0) {
        slot.trackId = MP4AddVideoTrack(m_mp4File, 1000, 1000, static_cast<uint16_t>(size->width),
                                        static_cast<uint16_t>(size->height), kDataTrackObjectType);
        MP4SetTrackName(m_mp4File, slot.trackId, kDataTrackNames[index]);
    }
    if (slot.trackId == 0) return 0;  // the next sample tries again

    if (slot.heldSample) {
        uint64_t duration = uint64_t{timestamp} - slot.lastTimeStamp;
        if (timestamp < slot.lastTimeStamp) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putDataSample(), wrong duration, uTimestamp="
                                            << timestamp << ", lastTimeStamp=" << slot.lastTimeStamp
                                            << ", trackId=" << slot.trackId << " this=" << this);
            duration = 1;
        }
        MP4WriteSample(m_mp4File, slot.trackId, slot.heldSample->GetBasePtr(),
                       static_cast<uint32_t>(slot.heldSample->GetLength()), duration, 0, true);
    }
    slot.lastTimeStamp = timestamp;
    block->AddReference();
    if (slot.heldSample) slot.heldSample->ReleaseReference();
    slot.heldSample = block;
    return 0;
}

}  // namespace vyr
