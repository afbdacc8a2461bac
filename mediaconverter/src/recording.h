#ifndef MEDIACONVERTER_RECORDING_H
#define MEDIACONVERTER_RECORDING_H

#include <cstdint>

#include "cm_data_block.h"
#include "cm_timer.h"
#include "mediaconverter/sample_records.h"
#include "mp4file/mp4file.h"
#include "recorded_data_track.h"
#include "recorded_video_track.h"
#include "recording_audio_chain.h"
#include "track_start_edits.h"

namespace vyr {

// One recording between Open and Close: the file, the six video tracks, the two data tracks,
// the audio chain and where each track begins. Touched only on the worker thread, and by Open
// and Close while no worker runs (the audio chain says which of its calls any thread may make).
class Recording : public ITrackStartNotes, private CCmTimerWrapperIDSink {
public:
    static constexpr int kVideoStreams = 6;
    static constexpr int kDataTracks = 2;

    explicit Recording(const void* tracer);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Creates the file (movie time scale 1000); false when the container could not. The audio
    // chain is opened on it by the caller, which reports the codec chosen.
    bool Open(const char* fileName);
    bool IsOpen() const { return m_file != nullptr; }
    // Starts the timer that writes out what the file holds in memory once every input has
    // been still for a while; on the worker thread, where the timer then fires.
    void StartFlushTimer();
    MP4FileHandle File() const { return m_file; }

    // The tick (ms) at which the sample being handled reached the component, on its caller's
    // thread: the clock of every track's start.
    void SetArrival(uint32_t tickMs) { m_arrivalMs = tickMs; }
    uint32_t Arrival() const { return m_arrivalMs; }
    // ITrackStartNotes: a track's first sample arrived at arrivalMs and it shows from media
    // time mediaStart on.
    void NoteTrackStart(MP4TrackId track, uint32_t arrivalMs, MP4Timestamp mediaStart) override {
        if (m_starts.Note(track, arrivalMs, mediaStart)) m_starts.Apply(m_file);
    }
    const TrackStartEdits& Starts() const { return m_starts; }

    // One NAL unit (no start code) of a video stream, 0..5; owner, when given, the block holding it.
    void PutVideoNal(int streamIndex, const uint8_t* nal, uint32_t length, uint32_t timestamp,
                     const VideoSampleInfo& info, CCmDataBlock* owner = nullptr);
    RecordedVideoTrack& Video(int streamIndex) { return m_video[streamIndex]; }
    CRecordingAudioChain& Audio() { return m_audio; }
    // One data sample of data track 0..1.
    void PutData(int index, uint32_t timestamp, CCmDataBlock* block, const DataSampleSize& size);

    // What the tracks were handed and do not hold, since the last call: H.264 NAL units, audio
    // frames, data samples. Close counts what it leaves out.
    uint64_t TakeDroppedNals();
    uint64_t TakeDroppedAudioFrames() { return m_audio.TakeDroppedFrames(); }
    uint64_t TakeDroppedDataSamples();

    // Writes what the audio chain holds, the last video samples (ending at now) and the track
    // starts, and closes the file. *listing gets the container's listing of its tracks (null
    // when none; free with MP4Free). Returns 0, or the errno of a write that failed.
    int Close(uint32_t now, char** listing);

private:
    // The flush timer: the file writes a fragment a second while samples come; this covers
    // the samples given last, which would otherwise wait for the next one or for Close.
    void OnTimer(CCmTimerWrapperID* timer) override;

    const void* m_tracer;
    MP4FileHandle m_file = nullptr;
    uint32_t m_arrivalMs = 0;
    RecordedVideoTrack m_video[kVideoStreams]{{0, m_tracer}, {1, m_tracer}, {2, m_tracer},
                                              {3, m_tracer}, {4, m_tracer}, {5, m_tracer}};
    RecordedDataTrack m_data[kDataTracks]{{0, m_tracer}, {1, m_tracer}};
    CRecordingAudioChain m_audio{m_tracer};
    TrackStartEdits m_starts;
    CCmTimerWrapperID m_flushTimer;
};

}  // namespace vyr

#endif
