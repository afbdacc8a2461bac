/*
 * Keeps a small table of when each track's first sample arrived and turns the differences into MP4
 * edits. Note fills the table, and Apply can run after each new entry: it measures the starts
 * against the earliest one and adds or lengthens edits, with two flags per track so that no edit
 * is added twice. Write applies a last time, traces the shifted tracks and empties the table for
 * the next file.
 */
#include "track_start_edits.h"

#include "diagnostics.h"

namespace vyr {

bool TrackStartEdits::Note(MP4TrackId track, uint32_t arrivalMs, MP4Timestamp mediaStart) {
    // Id 0 is the library's invalid track. A full table gives the same false as a repeated note.
    if (track == 0 || Noted(track) || m_count == kMaxTracks) return false;
    m_starts[m_count++] = {track, arrivalMs, mediaStart, false, false};
    return true;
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

void TrackStartEdits::Apply(MP4FileHandle file) {
    const uint32_t earliest = EarliestMs();
    for (size_t i = 0; i < m_count; ++i) {
        Start& start = m_starts[i];
        // Offsets only grow as earlier starts are noted, so a track's edits are only added to
        // or lengthened.
        const uint32_t offset = start.arrivalMs - earliest;
        // With arrivals at 1000 and 1040 the second track gets an empty edit of 40. Inserting at
        // position 1 moves a media edit already there to position 2. The milliseconds go in
        // unconverted, which presupposes a movie time scale of 1000.
        if (offset > 0 && !start.emptyEdit) {
            start.emptyEdit =
                MP4AddTrackEdit(file, start.track, 1, MP4_INVALID_TIMESTAMP, offset) != MP4_INVALID_EDIT_ID;
        } else if (start.emptyEdit) {
            MP4SetTrackEditDuration(file, start.track, 1, offset);
        }
        // Duration 0: the container gives the media edit the rest of the track's media.
        if (!start.mediaEdit && (offset > 0 || start.mediaStart > 0))
            start.mediaEdit =
                MP4AddTrackEdit(file, start.track, start.emptyEdit ? 2 : 1, start.mediaStart, 0) != MP4_INVALID_EDIT_ID;
    }
}

void TrackStartEdits::Write(MP4FileHandle file, const void* tracer) {
    Apply(file);
    const uint32_t earliest = EarliestMs();
    for (size_t i = 0; i < m_count; ++i) {
        const Start& start = m_starts[i];
        const uint32_t offset = start.arrivalMs - earliest;
        if (offset == 0 && start.mediaStart == 0) continue;
        MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::Close, track start, trackId="
                                       << start.track << ", offset=" << offset << ", mediaStart=" << start.mediaStart
                                       << " this=" << tracer);
    }
    Clear();
}

}  // namespace vyr
