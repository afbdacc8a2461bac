#ifndef MEDIACONVERTER_RECORDED_DATA_TRACK_H
#define MEDIACONVERTER_RECORDED_DATA_TRACK_H

#include <cstdint>
#include <utility>

#include "cm_data_block.h"
#include "mediaconverter/sample_records.h"
#include "mp4file/mp4file.h"

namespace vyr {

// One data track. Each sample is written when the next one arrives, which gives its duration;
// the last one is written at the end of the recording and lasts until then.
class RecordedDataTrack {
public:
    RecordedDataTrack(int index, const void* tracer) : m_index(index), m_tracer(tracer) {}
    ~RecordedDataTrack() { Discard(); }
    RecordedDataTrack(const RecordedDataTrack&) = delete;
    RecordedDataTrack& operator=(const RecordedDataTrack&) = delete;

    // Creates the track at its first sample. True when the sample was taken.
    bool Put(MP4FileHandle file, uint32_t timestamp, CCmDataBlock* block, const DataSampleSize& size);
    // End of the recording at `now` (tick milliseconds): the held sample is written, lasting until
    // then (or as long as the one before it, when its time is not before `now`), and the track is
    // forgotten.
    void Finish(MP4FileHandle file, uint32_t now);
    // The track forgotten without a file to write to: a held sample is dropped.
    void Discard();
    MP4TrackId Track() const { return m_track; }
    // Samples handed in that the track does not hold (no track could be made, or one held when
    // there was no file left to write it to), since the last call.
    uint64_t TakeDropped() { return std::exchange(m_dropped, 0); }

private:
    void WriteHeld(MP4FileHandle file, uint64_t duration);

    const int m_index;
    const void* m_tracer;
    uint64_t m_lastTimeStamp = 0;
    uint64_t m_lastDuration = 0;  // of the sample written last
    MP4TrackId m_track = 0;
    CCmDataBlock* m_held = nullptr;
    uint64_t m_dropped = 0;
};

}  // namespace vyr

#endif
