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

}  // namespace

void PlaceTracks(ConversionRun& run, const void* tracer) {
    struct Placed {
        TrackTimeline* timeline;
        uint64_t start;
    };
    Placed placed[TRACK_TYPE_COUNT + 1];
    size_t count = 0;
    uint64_t longest = 0;
    auto add = [&](TrackTimeline& timeline) {
        if (!timeline.Track() || timeline.Empty()) return;
        placed[count++] = {&timeline, CreationStart(run.source, timeline.Track())};
        longest = std::max(longest, timeline.Length());
    };
    for (TrackTimeline& timeline : run.timelines) add(timeline);
    add(run.audio);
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
                                              << ", others from " << anchor << ", starts with them" << " this="
                                              << tracer);
        }
        placed[i].timeline->Place(inStep ? placed[i].start : anchor);
    }
}

}  // namespace vyr
