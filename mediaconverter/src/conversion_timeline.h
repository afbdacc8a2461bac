#ifndef MEDIACONVERTER_CONVERSION_TIMELINE_H
#define MEDIACONVERTER_CONVERSION_TIMELINE_H

#include <cstdint>
#include <vector>

#include "mp4file/mp4file.h"

namespace vyr {

// A missing time, duration or offset.
inline constexpr uint64_t kNoTime = ~uint64_t{0};

// Milliseconds of a count of ticks at a time scale, rounded down, without overflow.
uint64_t TicksToMs(uint64_t ticks, uint32_t timeScale);

// The sample times of one source track, read once, in milliseconds on the conversion's shared
// time axis: the track's own time scale is honoured (our recordings use 1000, other tools
// 90000, 48000 or a multiple of the frame rate), and each sample lasts until the next one
// starts, so the samples tile the track without rounding gaps.
class TrackTimeline {
public:
    // Reads the sample times. Only the samples the file actually holds are kept: a source cut
    // short keeps the samples before the first one that lies outside the file. False when the
    // track cannot be read or the times do not fit in memory.
    bool Load(MP4FileHandle file, MP4TrackId track);

    // Places the first sample at an absolute time; the first media shown (after the samples an
    // edit skips, such as an audio encoder's priming) comes lead ms later, at mediaStart ticks.
    void Place(uint64_t start, uint64_t lead = 0, uint64_t mediaStart = 0) {
        m_start = start;
        m_lead = lead;
        m_mediaStart = mediaStart;
    }
    // Absolute time of the first media shown; kNoTime when the track has no samples.
    uint64_t PresentedStart() const { return m_count ? m_start + m_lead : kNoTime; }
    // Media time (track time scale) of the first media shown: 0 unless an edit skips some.
    uint64_t MediaStart() const { return m_mediaStart; }

    MP4TrackId Track() const { return m_track; }
    MP4SampleId Count() const { return m_count; }
    // Samples the index lists but the file does not hold (cut short).
    MP4SampleId Missing() const { return m_listed - m_count; }
    bool Empty() const { return m_count == 0; }
    uint64_t Start() const { return m_start; }
    // Milliseconds from the first sample to the end of the last.
    uint64_t Length() const { return m_count ? m_ms[m_count] : 0; }

    // Absolute time of a sample; kNoTime outside 1..Count().
    uint64_t Time(MP4SampleId sample) const {
        return sample >= 1 && sample <= m_count ? m_start + m_ms[sample - 1] : kNoTime;
    }
    uint64_t Duration(MP4SampleId sample) const {
        return sample >= 1 && sample <= m_count ? m_ms[sample] - m_ms[sample - 1] : kNoTime;
    }
    // First sample starting later than time (kNoTime: sample 1); 0 when none.
    MP4SampleId FindAfter(uint64_t time) const;
    // First sample starting at or after time; Count() + 1 when none.
    MP4SampleId FindAtOrAfter(uint64_t time) const;
    // The sample showing at time: the last one starting at or before it (the last sample also
    // after the track's end); 0 when the track starts later.
    MP4SampleId FindCurrent(uint64_t time) const;

private:
    MP4TrackId m_track = 0;
    MP4SampleId m_count = 0;
    MP4SampleId m_listed = 0;
    uint64_t m_start = 0;
    uint64_t m_lead = 0;
    uint64_t m_mediaStart = 0;
    std::vector<uint64_t> m_ms;  // start of each sample from the first, then the end of the last
};

}  // namespace vyr

#endif
