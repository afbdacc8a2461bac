#ifndef MEDIACONVERTER_RECORDED_DATA_TRACK_H
#define MEDIACONVERTER_RECORDED_DATA_TRACK_H

#include <cstdint>
#include <utility>

#include "cm_data_block.h"
#include "mediaconverter/sample_records.h"
#include "mp4file/mp4file.h"

namespace vyr {

// One data track. Each sample is written when the next one arrives, which gives its duration;
// the last one has no end time and is not written.
class RecordedDataTrack {
public:
    RecordedDataTrack(int index, const void* tracer) : m_index(index), m_tracer(tracer) {}
    ~RecordedDataTrack() { Finish(); }
    RecordedDataTrack(const RecordedDataTrack&) = delete;
    RecordedDataTrack& operator=(const RecordedDataTrack&) = delete;

    // Creates the track at its first sample. True when the sample was taken.
    bool Put(MP4FileHandle file, uint32_t timestamp, CCmDataBlock* block, const DataSampleSize& size);
    // End of the recording: the held sample is dropped and the track forgotten.
    void Finish();
    MP4TrackId Track() const { return m_track; }
    // Samples handed in that the track does not hold (no track could be made, or the last one
    // held at the end), since the last call.
    uint64_t TakeDropped() { return std::exchange(m_dropped, 0); }

private:
    const int m_index;
    const void* m_tracer;
    uint64_t m_lastTimeStamp = 0;
    MP4TrackId m_track = 0;
    CCmDataBlock* m_held = nullptr;
    uint64_t m_dropped = 0;
};

}  // namespace vyr

#endif
