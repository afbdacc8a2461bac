/*
 * Writes data samples to an MP4 track one sample late, because a sample's duration is known only
 * when the next one arrives. Put creates the track on demand, writes the held block and holds the
 * new one; Finish writes the last block, and Discard resets the state for a new track.
 */
#include "recorded_data_track.h"

#include "diagnostics.h"

namespace vyr {

namespace {

constexpr const char* kDataTrackNames[2] = {"share_dlc", "pd_ucf"};
constexpr uint8_t kDataTrackObjectType = 0xD0;  // user-private object type indication

}  // namespace

bool RecordedDataTrack::Put(MP4FileHandle file, uint32_t timestamp, CCmDataBlock* block, const DataSampleSize& size) {
    if (m_track == 0) {
        m_track = MP4AddVideoTrack(file, 1000, 1000, static_cast<uint16_t>(size.width),
                                   static_cast<uint16_t>(size.height), kDataTrackObjectType);
        MP4SetTrackName(file, m_track, kDataTrackNames[m_index]);
    }
    if (m_track == 0) {
        ++m_dropped;  // the next sample tries again
        return false;
    }

    if (m_held) {
        // Held at 1000 and followed at 1400, a sample lasts 400 ticks of the track's 1000 per
        // second. An earlier timestamp wraps here and is replaced by 1 below.
        uint64_t duration = uint64_t{timestamp} - m_lastTimeStamp;
        if (timestamp < m_lastTimeStamp) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::_putDataSample(), wrong duration, uTimestamp="
                                            << timestamp << ", lastTimeStamp=" << m_lastTimeStamp
                                            << ", trackId=" << m_track << " this=" << m_tracer);
            duration = 1;
        }
        WriteHeld(file, duration);
    }
    m_lastTimeStamp = timestamp;
    // Taken before the old block is released, so that putting the same block twice in a row cannot
    // free it.
    block->AddReference();
    if (m_held) m_held->ReleaseReference();
    m_held = block;
    return true;
}

void RecordedDataTrack::WriteHeld(MP4FileHandle file, uint64_t duration) {
    MP4WriteSample(file, m_track, m_held->GetBasePtr(), static_cast<uint32_t>(m_held->GetLength()), duration, 0, true);
    m_lastDuration = duration;
}

void RecordedDataTrack::Finish(MP4FileHandle file, uint32_t now) {
    if (m_held && m_track != 0) {
        // The signed 32-bit difference survives a clock wrap: held at 4294967000 and finished at
        // 704 gives 1000.
        const auto sinceHeld = static_cast<int32_t>(now - static_cast<uint32_t>(m_lastTimeStamp));
        WriteHeld(file, sinceHeld > 0 ? static_cast<uint64_t>(sinceHeld) : (m_lastDuration != 0 ? m_lastDuration : 1));
        m_held->ReleaseReference();
        // Cleared so that Discard does not count the sample just written as dropped.
        m_held = nullptr;
    }
    Discard();
}

void RecordedDataTrack::Discard() {
    m_lastTimeStamp = 0;
    m_lastDuration = 0;
    m_track = 0;
    if (m_held) {
        m_held->ReleaseReference();
        ++m_dropped;
    }
    m_held = nullptr;
}

}  // namespace vyr
