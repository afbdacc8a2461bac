// Where each source track begins on the conversion's time axis.
#include <algorithm>
#include <utility>

#include "conversion_run.h"
#include "diagnostics.h"

namespace vyr {

namespace {

// Tracks of one recording begin within the time the recording lasts. A track that begins
// further from the others than the longest track lasts plus this slack (a camera that comes
// back after the others have stopped) is out of step: its start time is broken.
constexpr uint64_t kPlacementSlackMs = 60ull * 60 * 1000;
// No single span the conversion inserts (a black start, leading silence) is longer than this,
// whatever the file says: two days of meeting are far past any recording, and two days of
// silent AAC frames are a few tens of megabytes.
constexpr uint64_t kLongestInsertedMs = 48ull * 60 * 60 * 1000;
// Creation times are whole seconds since 1904; a value past this is no time of ours.
constexpr uint64_t kLatestCreationSeconds = uint64_t{1} << 40;

uint64_t CreationStart(MP4FileHandle file, MP4TrackId track) {
    uint64_t seconds = 0;
    MP4GetTrackIntegerProperty(file, track, "mdia.mdhd.creationTime", &seconds);
    return std::min(seconds, kLatestCreationSeconds) * 1000;
}

// Edits beyond this many are not read: ours have two, other tools' a handful.
constexpr uint32_t kMostEditsRead = 64;
// Edit placement is relative to the movie's start; this keeps the axis far from zero, so the
// first sample of a track whose edit skips some media still has a time.
constexpr uint64_t kEditAxisBase = uint64_t{1} << 40;

struct EditPlacement {
    uint64_t firstSample = 0;  // axis time of media time 0
    uint64_t lead = 0;         // ms from media time 0 to the first media shown
    uint64_t mediaStart = 0;   // media time of the first media shown, in track ticks
    bool delayed = false;      // an empty edit puts the track after the movie's start
};

// Where a track's edits put its media: the leading empty edits delay it, the first media edit
// says which media time shows first. False when the track has no edits.
bool PlaceByEdits(MP4FileHandle file, MP4TrackId track, EditPlacement* out) {
    const uint32_t edits = std::min(MP4GetTrackNumberOfEdits(file, track), kMostEditsRead);
    if (edits == 0) return false;
    const uint32_t movieScale = MP4GetTimeScale(file);
    const uint32_t trackScale = MP4GetTrackTimeScale(file, track);
    uint64_t delay = 0;
    for (MP4EditId id = 1; id <= edits; ++id) {
        const MP4Timestamp start = MP4GetTrackEditMediaStart(file, track, id);
        const MP4Duration duration = MP4GetTrackEditDuration(file, track, id);
        if (start == MP4_INVALID_TIMESTAMP) {
            if (duration != MP4_INVALID_DURATION)
                delay = std::min(delay + TicksToMs(duration, movieScale), kEditAxisBase);
            out->delayed = true;
            continue;
        }
        out->mediaStart = start;
        out->lead = std::min(TicksToMs(start, trackScale), kEditAxisBase);
        out->firstSample = kEditAxisBase + delay - out->lead;
        return true;
    }
    out->firstSample = kEditAxisBase + delay;
    return true;
}

}  // namespace

void PlaceTracks(ConversionRun& run, const void* tracer) {
    struct Placed {
        TrackTimeline* timeline;
        uint64_t start;
        EditPlacement edits;
    };
    Placed placed[TRACK_TYPE_COUNT + 1];
    size_t count = 0;
    uint64_t longest = 0;
    bool byEdits = false;
    auto add = [&](TrackTimeline& timeline) {
        if (!timeline.Track() || timeline.Empty()) return;
        Placed& p = placed[count++];
        p.timeline = &timeline;
        if (PlaceByEdits(run.source, timeline.Track(), &p.edits)) {
            byEdits = true;
        } else {
            p.edits = {kEditAxisBase, 0, 0, false};  // at the movie's start
        }
        p.start = CreationStart(run.source, timeline.Track());
        longest = std::max(longest, timeline.Length());
    };
    for (TrackTimeline& timeline : run.timelines) add(timeline);
    add(run.audio);
    // A file with edit lists says where each track begins, as players present it: a track
    // without edits at the movie's start, one with an empty edit later. Recordings that write
    // edits give the earliest tracks none and the audio only the edit that skips its priming,
    // so tracks that started together are placed together, not by their creation seconds,
    // which may lie either side of a second's turn. Files without any edit (older recordings)
    // have only the creation times.
    run.placedByEdits = byEdits;
    if (byEdits)
        for (size_t i = 0; i < count; ++i) placed[i].start = placed[i].edits.firstSample + placed[i].edits.lead;
    const uint64_t window = std::min(longest + kPlacementSlackMs, kLongestInsertedMs);
    run.longestGap = window;
    if (count == 0) return;

    // The largest group of tracks that begin within the window of each other keeps its times.
    for (size_t i = 1; i < count; ++i)  // at most seven: by insertion
        for (size_t j = i; j > 0 && placed[j].start < placed[j - 1].start; --j) std::swap(placed[j], placed[j - 1]);
    size_t first = 0, best = 0;
    for (size_t i = 0, j = 0; i < count; ++i) {
        while (j < count && placed[j].start - placed[i].start <= window) ++j;
        if (j - i > best) {
            best = j - i;
            first = i;
        }
    }
    const uint64_t anchor = placed[first].start;
    for (size_t i = 0; i < count; ++i) {
        const bool inStep = i >= first && i < first + best;
        if (!inStep) {
            MC_TRACE(TRACE_LEVEL_WARNING, "CMediaConverter::_processConvert(), start time out of step, track="
                                              << placed[i].timeline->Track() << ", start=" << placed[i].start
                                              << ", others from " << anchor << ", starts with them"
                                              << " this=" << tracer);
        }
        // By creation times the first sample is at the second; by edits the first media shown.
        const uint64_t start = inStep ? placed[i].start : anchor;
        const EditPlacement& e = placed[i].edits;
        if (byEdits)
            placed[i].timeline->Place(start - e.lead, e.lead, e.mediaStart);
        else
            placed[i].timeline->Place(start, e.lead, e.mediaStart);
    }
}

}  // namespace vyr
