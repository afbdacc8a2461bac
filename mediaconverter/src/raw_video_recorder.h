#ifndef MEDIACONVERTER_RAW_VIDEO_RECORDER_H
#define MEDIACONVERTER_RAW_VIDEO_RECORDER_H

#include <cstdint>
#include <utility>

#include "cm_data_block.h"
#include "cm_timer.h"
#include "mediaconverter/sample_records.h"
#include "recording.h"
#include "zel_transcoder.h"

namespace vyr {

// Raw pictures of a recording: each stream's pictures are encoded to H.264 by a transcoder of
// its own, whose NAL units (handed back to the sink during the push) join that stream's track
// of the recording. The received video's last picture is held and repeated once a second
// while that stream stalls.
class RawVideoRecorder {
public:
    // sink receives the encoders' output and is handed back to OnEncodedNal; timerSink gets the
    // repeat timer. tracer is the address shown in trace lines.
    RawVideoRecorder(Recording& recording, ostrel::IZelTranscoderSink& sink, CCmTimerWrapperIDSink& timerSink,
                     const void* tracer);
    ~RawVideoRecorder();
    RawVideoRecorder(const RawVideoRecorder&) = delete;
    RawVideoRecorder& operator=(const RawVideoRecorder&) = delete;

    // Put's result for a picture stamped on arrival that came in a burst behind the stream's
    // last one: not recorded, and a loss the host is told of like a replaced picture.
    static constexpr int kDroppedInBurst = -2;
    // Encodes one picture of the stream into the recording; the transcoder's result, -1, or
    // kDroppedInBurst. stampedOnArrival: the timestamp is the component's arrival stamp, not the host's.
    int Put(uint32_t timestamp, CCmDataBlock* block, const RawVideoInfo& info, int streamIndex,
            bool stampedOnArrival = false);
    // The held picture again, stamped now: as Put, but not taking it loses nothing of the host's.
    int Repeat(uint32_t now, CCmDataBlock* block, const RawVideoInfo& info);
    // The host's pictures that were not encoded (refused, left out of a burst, or the encoder
    // failed), since the last call.
    uint64_t TakeDropped() { return std::exchange(m_dropped, 0); }
    // True while a picture is being encoded: the transcoder's output belongs to it.
    bool Encoding() const { return m_encodingStream != STREAM_NONE; }
    // One NAL unit of the picture being encoded.
    void OnEncodedNal(uint32_t timestamp, const uint8_t* nal, uint32_t length, uint32_t width, uint32_t height,
                      bool endOfAccessUnit);

    // The held picture when timer is the repeat timer; false otherwise or when none is held.
    bool HeldPicture(CCmTimerWrapperID* timer, CCmDataBlock** block, RawVideoInfo* info) const;
    // Times the next repeat of the held picture a second from now.
    void RearmRepeat();
    // Ends the repeat: the timer is cancelled and the held picture released.
    void StopRepeat();
    // From any thread: no repeat fires after it returns.
    void CancelRepeatTimer() { m_repeatTimer.Cancel(false); }
    // End of the recording: the held picture, the encoders and the engine go.
    void Finish();

private:
    friend struct TranscoderOutputTestAccess;

    // Put and Repeat; encoded tells whether the picture went into the encoder.
    int Encode(uint32_t timestamp, CCmDataBlock* block, const RawVideoInfo& info, int streamIndex,
               bool stampedOnArrival, bool& encoded);

    Recording& m_recording;
    ostrel::IZelTranscoderSink& m_sink;
    CCmTimerWrapperIDSink& m_timerSink;
    const void* m_tracer;
    IZelTranscoderEngine* m_engine = nullptr;
    IZelTranscoder* m_encoders[Recording::kVideoStreams] = {};
    int m_encodingStream = STREAM_NONE;
    CCmTimerWrapperID m_repeatTimer;
    CCmDataBlock* m_heldBlock = nullptr;
    RawVideoInfo m_heldInfo{};
    uint64_t m_dropped = 0;
};

}  // namespace vyr

#endif
