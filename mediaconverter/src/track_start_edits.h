#ifndef MEDIACONVERTER_TRACK_START_EDITS_H
#define MEDIACONVERTER_TRACK_START_EDITS_H

#include <cstddef>
#include <cstdint>

#include "mp4file/mp4file.h"

namespace vyr {

// Where each track of a recording begins as players present the file. A track's media starts
// at movie time 0 in the sample tables; a track whose first sample came later than the
// earliest track's gets an empty edit of the difference, then an edit of its media. The media
// edit may also skip the first media time of a track (an encoder's priming). Tracks that start
// with the earliest and skip nothing get no edit, so their file stays as it was.
//
// The edits are on the tracks from the first sample on (Apply after each new note), so that a
// crash-safe file being written already plays in sync; a track noted later with an earlier
// start (the audio's first frame reaches the component before its mix completes) moves the
// others' empty edits. Edits other writers add to a track stay behind these.
//
// The clock: the streams' own timestamps are not known to share one clock, so a track's start
// is the moment its first sample reached the component, taken on the caller's thread of the
// put (tick clock, ms) and handed through the worker with the sample.
class TrackStartEdits {
public:
    // The first sample of track arrived at arrivalMs; the track shows from media time
    // mediaStart (track time scale) on. The first note of a track holds.
    // True when this note is the track's first.
    bool Note(MP4TrackId track, uint32_t arrivalMs, MP4Timestamp mediaStart = 0);
    bool Noted(MP4TrackId track) const;
    // Milliseconds from the earliest noted start to the track's; 0 when not noted.
    uint32_t OffsetMs(MP4TrackId track) const;
    // Brings the edits of the file's noted tracks up to date with the starts noted so far.
    void Apply(MP4FileHandle file);
    // The last Apply, with a trace line per track that does not start with the earliest; then
    // forgets the starts.
    void Write(MP4FileHandle file, const void* tracer);
    void Clear() { m_count = 0; }

private:
    struct Start {
        MP4TrackId track;
        uint32_t arrivalMs;
        MP4Timestamp mediaStart;
        // The edits Apply has put on the track: the empty one (first), the media one after it.
        bool emptyEdit;
        bool mediaEdit;
    };
    uint32_t EarliestMs() const;

    // Six video tracks, one audio track and two data tracks, with room to spare.
    static constexpr size_t kMaxTracks = 16;
    Start m_starts[kMaxTracks] = {};
    size_t m_count = 0;
};

}  // namespace vyr

#endif
