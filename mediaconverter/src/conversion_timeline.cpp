#include "conversion_timeline.h"

#include <algorithm>
#include <new>

namespace vyr {

namespace {

// Far beyond any recording (about 8900 years), small enough that absolute times built on it
// never overflow.
constexpr uint64_t kLongestTrackMs = uint64_t{1} << 48;

bool SampleInFile(MP4FileHandle file, MP4TrackId track, MP4SampleId sample) {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    const bool read = MP4ReadSample(file, track, sample, &bytes, &size, nullptr, nullptr, nullptr, nullptr);
    MP4Free(bytes);
    return read;
}

}  // namespace

uint64_t TicksToMs(uint64_t ticks, uint32_t timeScale) {
    if (timeScale == 0) return 0;
    if (timeScale == 1000) return std::min(ticks, kLongestTrackMs);
    const uint64_t whole = ticks / timeScale;
    if (whole >= kLongestTrackMs / 1000) return kLongestTrackMs;
    return whole * 1000 + (ticks % timeScale) * 1000 / timeScale;
}

bool TrackTimeline::Load(MP4FileHandle file, MP4TrackId track) {
    m_track = track;
    m_count = m_listed = 0;
    m_ms.clear();
    const uint32_t timeScale = MP4GetTrackTimeScale(file, track);
    const MP4SampleId listed = MP4GetTrackNumberOfSamples(file, track);
    if (timeScale == 0 || listed == 0) return listed == 0;
    // A file cut short holds its samples up to some point: each track's samples lie in the
    // file in their own order, so the last readable one is found by halving.
    MP4SampleId count = listed;
    if (!SampleInFile(file, track, listed)) {
        MP4SampleId low = 0, high = listed;  // low readable (0: none), high not
        while (high - low > 1) {
            const MP4SampleId mid = low + (high - low) / 2;
            if (SampleInFile(file, track, mid))
                low = mid;
            else
                high = mid;
        }
        count = low;
    }
    try {
        m_ms.resize(size_t{count} + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint64_t previous = 0;
    for (MP4SampleId i = 1; i <= count; ++i) {
        const MP4Timestamp ticks = MP4GetSampleTime(file, track, i);
        // Times never run backwards within a track; an unreadable one keeps the previous time.
        const uint64_t ms = ticks == MP4_INVALID_TIMESTAMP ? previous : std::max(previous, TicksToMs(ticks, timeScale));
        m_ms[i - 1] = ms;
        previous = ms;
    }
    if (count > 0) {
        const MP4Timestamp last = MP4GetSampleTime(file, track, count);
        const MP4Duration duration = MP4GetSampleDuration(file, track, count);
        uint64_t end = previous;
        if (last != MP4_INVALID_TIMESTAMP && duration != MP4_INVALID_DURATION && last <= ~uint64_t{0} - duration)
            end = std::max(previous, TicksToMs(last + duration, timeScale));
        m_ms[count] = end;
    }
    m_count = count;
    m_listed = listed;
    return true;
}

MP4SampleId TrackTimeline::FindAfter(uint64_t time) const {
    if (m_count == 0) return 0;
    if (time == kNoTime) return 1;
    if (time < m_start) return 1;
    const uint64_t relative = time - m_start;
    const auto it = std::upper_bound(m_ms.begin(), m_ms.begin() + m_count, relative);
    const MP4SampleId sample = static_cast<MP4SampleId>(it - m_ms.begin()) + 1;
    return sample <= m_count ? sample : 0;
}

MP4SampleId TrackTimeline::FindAtOrAfter(uint64_t time) const {
    if (time <= m_start) return 1;
    const uint64_t relative = time - m_start;
    const auto it = std::lower_bound(m_ms.begin(), m_ms.begin() + m_count, relative);
    return static_cast<MP4SampleId>(it - m_ms.begin()) + 1;
}

MP4SampleId TrackTimeline::FindCurrent(uint64_t time) const {
    if (m_count == 0 || time == kNoTime || time < m_start) return 0;
    const auto it = std::upper_bound(m_ms.begin(), m_ms.begin() + m_count, time - m_start);
    return static_cast<MP4SampleId>(it - m_ms.begin());
}

}  // namespace vyr
