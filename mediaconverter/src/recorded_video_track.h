#ifndef MEDIACONVERTER_RECORDED_VIDEO_TRACK_H
#define MEDIACONVERTER_RECORDED_VIDEO_TRACK_H

#include <cstdint>
#include <utility>

#include "avc_sample_assembler.h"
#include "mediaconverter/sample_records.h"
#include "mp4file/mp4file.h"

namespace vyr {

// One recorded H.264 stream: its track, created at the stream's first SPS and named after the
// stream, and the assembly of its access units into samples.
class RecordedVideoTrack {
public:
    RecordedVideoTrack(int streamIndex, const void* tracer);
    RecordedVideoTrack(const RecordedVideoTrack&) = delete;
    RecordedVideoTrack& operator=(const RecordedVideoTrack&) = delete;

    // One NAL unit (no start code) of the stream, which reached the component at arrivalMs
    // (tick clock); owner, when given, the block holding it. True when the assembly took it.
    bool Put(MP4FileHandle file, const uint8_t* nal, uint32_t length, uint32_t timestamp, const VideoSampleInfo& info,
             uint32_t arrivalMs, CCmDataBlock* owner = nullptr);
    // The stream was interrupted: NAL units are taken again from the next SPS on; a pause
    // (tick clock) writes the pending sample ending there, and if the stream returns, that
    // picture lasts until it.
    void Pause(uint32_t pauseTime) { m_assembly.Pause(pauseTime); }
    void Reopen() { m_assembly.Reopen(); }
    // End of the recording: the complete pending sample ends at now; the track is forgotten.
    void Finish(uint32_t now);

    // NAL units of the stream that no sample holds, since the last call.
    uint64_t TakeDroppedNals() { return std::exchange(m_droppedNals, 0) + m_assembly.TakeDroppedNals(); }

    MP4TrackId Track() const { return m_output.Track(); }
    uint32_t LastSampleTime() const { return m_assembly.LastSampleTime(); }
    bool Ready() const { return m_assembly.Ready(); }

private:
    // Creates the track from the SPS, or raises its picture size; false for an SPS too short.
    bool TakeSps(MP4FileHandle file, const uint8_t* sps, uint32_t length, const VideoSampleInfo& info);

    const int m_streamIndex;
    const void* m_tracer;
    Mp4AvcTrackOutput m_output;
    AvcSampleAssembler m_assembly;
    uint64_t m_droppedNals = 0;  // refused before the assembly: no track, not ready, a bad SPS
};

// The track each video stream records into, by stream index; the conversion finds them by
// these names.
inline constexpr const char* kVideoTrackNames[6] = {"share_send", "share_recv", "share_legacy",
                                                    "share_file", "video_recv", "video_send"};

}  // namespace vyr

#endif
