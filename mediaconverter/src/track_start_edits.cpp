#include "track_start_edits.h"

#include "diagnostics.h"

namespace vyr {

void TrackStartEdits::Note(MP4TrackId track, uint32_t arrivalMs, MP4Timestamp mediaStart) {
    if (track == 0 || Noted(track) || m_count == kMaxTracks) return;
    m_starts[m_count++] = {track, arrivalMs, mediaStart};
}

bool TrackStartEdits::Noted(MP4TrackId track) const {
    for (size_t i = 0; i < m_count; ++i)
        if (m_starts[i].track == track) return true;
    return false;
}

uint32_t TrackStartEdits::EarliestMs() const {
    // The tick clock wraps every 49 days: starts compare by their signed distance.
    uint32_t earliest = m_count ? m_starts[0].arrivalMs : 0;
    for (size_t i = 1; i < m_count; ++i)
        if (static_cast<int32_t>(m_starts[i].arrivalMs - earliest) < 0) earliest = m_starts[i].arrivalMs;
    return earliest;
}

uint32_t TrackStartEdits::OffsetMs(MP4TrackId track) const {
    for (size_t i = 0; i < m_count; ++i)
        if (m_starts[i].track == track) return m_starts[i].arrivalMs - EarliestMs();
    return 0;
}

void TrackStartEdits::Write(MP4FileHandle file, const void* tracer) {
    const uint32_t earliest = EarliestMs();
    for (size_t i = 0; i < m_count; ++i) {
        const Start& start = m_starts[i];
        const uint32_t offset = start.arrivalMs - earliest;
        if (offset == 0 && start.mediaStart == 0) continue;
        MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::Close, track start, trackId="
                                       << start.track << ", offset=" << offset << ", mediaStart=" << start.mediaStart
                                       << " this=" << tracer);
        if (offset > 0) MP4AddTrackEdit(file, start.track, MP4_INVALID_EDIT_ID, MP4_INVALID_TIMESTAMP, offset);
        // Duration 0: the container gives the media edit the rest of the track's media.
        MP4AddTrackEdit(file, start.track, MP4_INVALID_EDIT_ID, start.mediaStart, 0);
    }
    Clear();
}

}  // namespace vyr
