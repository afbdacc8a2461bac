#include "recording.h"

#include "cm_clock.h"

namespace vyr {

namespace {

// The flush timer's period, and how long every input must have been still before it writes
// out what waits: samples given last are on the disk within about a second.
constexpr long kFlushTickMs = 500;
constexpr int32_t kStillMs = 500;

}  // namespace

Recording::Recording(const void* tracer) : m_tracer(tracer) {}

Recording::~Recording() {
    // Close has always run before; a file still open here is only let go.
    if (m_file) MP4Close(m_file, 0);
}

bool Recording::Open(const char* fileName) {
    // Crash-safe: a recording killed or cut off by a full disk is still a file players read.
    m_file = MP4Create(fileName, MP4_CREATE_CRASH_SAFE);
    if (!m_file) return false;
    MP4SetTimeScale(m_file, 1000);
    return true;
}

void Recording::StartFlushTimer() {
    if (m_file) m_flushTimer.Schedule(this, CCmTimeValue(0, kFlushTickMs * 1000));
}

void Recording::OnTimer(CCmTimerWrapperID*) {
    if (!m_file) return;
    // Arrivals and this tick are on one clock; while samples come, the file writes its own
    // fragments, and a flush now would only cut one short.
    if (static_cast<int32_t>(cm_now_ms<tick_policy>() - m_arrivalMs) < kStillMs) return;
    MP4Flush(m_file);
}

void Recording::PutVideoNal(int streamIndex, const uint8_t* nal, uint32_t length, uint32_t timestamp,
                            const VideoSampleInfo& info, CCmDataBlock* owner) {
    RecordedVideoTrack& track = m_video[streamIndex];
    if (track.Put(m_file, nal, length, timestamp, info, m_arrivalMs, owner))
        NoteTrackStart(track.Track(), m_arrivalMs, 0);
}

void Recording::PutData(int index, uint32_t timestamp, CCmDataBlock* block, const DataSampleSize& size) {
    RecordedDataTrack& track = m_data[index];
    if (track.Put(m_file, timestamp, block, size)) NoteTrackStart(track.Track(), m_arrivalMs, 0);
}

uint64_t Recording::TakeDroppedNals() {
    uint64_t dropped = 0;
    for (RecordedVideoTrack& track : m_video) dropped += track.TakeDroppedNals();
    return dropped;
}

uint64_t Recording::TakeDroppedDataSamples() {
    uint64_t dropped = 0;
    for (RecordedDataTrack& track : m_data) dropped += track.TakeDropped();
    return dropped;
}

int Recording::Close(uint32_t now, char** listing) {
    *listing = nullptr;
    if (!m_file) return 0;
    m_flushTimer.Cancel();
    m_audio.Close();
    for (RecordedVideoTrack& track : m_video) track.Finish(now);
    // Held data samples last until the close, as the last pictures do.
    for (RecordedDataTrack& track : m_data) track.Finish(m_file, now);
    m_starts.Write(m_file, m_tracer);
    *listing = MP4Info(m_file, 0);
    const int error = MP4CloseWithError(m_file, 0);
    m_file = nullptr;
    return error;
}

}  // namespace vyr
