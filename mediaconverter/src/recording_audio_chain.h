#ifndef MEDIACONVERTER_RECORDING_AUDIO_CHAIN_H
#define MEDIACONVERTER_RECORDING_AUDIO_CHAIN_H

#include <atomic>
#include <cstdint>

#include "aac_track_encoder.h"
#include "audio_mix_queue.h"
#include "audio_track_encoder.h"
#include "mp3_track_encoder.h"

namespace vyr {

// The audio of a recording: frames of up to three inputs are mixed, the mix is encoded
// (AAC, or MP3 when no AAC encoder is available) into the recording's one audio track, and
// gaps longer than a second are filled with silence of the track's codec. Frames flow one
// way: Put -> mix queue -> encoder -> track. Worker thread only, except where said.
// Trace lines carry the address of the owning recorder.
class CRecordingAudioChain {
public:
    explicit CRecordingAudioChain(const void* owner) : m_owner(owner), m_mixer(owner) {}

    // A recording starts on `file`: chooses the codec. False when AAC is not available, so
    // the recording's audio is MP3. The track's start goes to `starts`; without, the track
    // gets its own edit that skips the encoder's priming. Caller's thread, before the worker
    // starts.
    bool Open(MP4FileHandle file, ITrackStartNotes* starts = nullptr);
    // One frame of input `index` (its length already checked against the recording's), which
    // reached the component at arrivalMs.
    void Put(uint32_t timestamp, uint32_t arrivalMs, const uint8_t* samples, uint32_t length, int index,
             const AudioSampleFormat& format);
    // End of a recording, after the worker has stopped and while the file is still open:
    // queued frames are mixed and everything held is written.
    void Close();

    // The gap rule is off until the next mixed frame. Any thread.
    void ClearGapReference() { m_lastAudioTimeStamp.store(0); }
    uint32_t LastAudioTimeStamp() const { return m_lastAudioTimeStamp.load(); }

    void SetMixCount(uint32_t count) { m_mixer.SetMixCount(count); }
    uint32_t MaxMixCount() const { return m_mixer.MaxMixCount(); }  // any thread
    // Samples per channel of the recording's frames; 0 until the first is queued.
    uint32_t FrameSamples() const { return m_mixer.Samples(); }
    MP4TrackId TrackId() const { return m_track.id; }
    // Frames handed in that no mixed frame took, since the last call.
    uint64_t TakeDroppedFrames() { return m_mixer.TakeDroppedFrames(); }

    // Counted over the life of the object, read by Close on the caller's thread; they wrap
    // in long meetings.
    void CountInput(uint32_t samples) { m_mixInSampleNum += static_cast<int32_t>(samples); }
    int32_t MixInSamples() const { return m_mixInSampleNum.load(); }
    int32_t MixOutSamples() const { return m_mixOutSampleNum.load(); }

private:
    // The mixed frame that the frame arriving at `timestamp` completed: into the track, after
    // the silence of a gap since the previous one.
    void RecordMix(uint32_t timestamp, const AudioSampleFormat& format);
    void FillGap(uint32_t lastMix, uint32_t timestamp, const AudioSampleFormat& format);
    void NoteTrackStart();

    const void* m_owner;
    CAudioMixQueue m_mixer;
    CAacTrackEncoder m_aac;
    CMp3TrackEncoder m_mp3;
    IAudioTrackEncoder* m_encoder = &m_aac;
    AudioTrackOutput m_track;
    ITrackStartNotes* m_starts = nullptr;
    // Arrival of the first frame the mixer took: the first mixed frame begins with it.
    bool m_firstArrivalKnown = false;
    uint32_t m_firstArrivalMs = 0;
    bool m_startNoted = false;
    AudioSampleFormat m_lastMixFormat{};  // of the frame that completed the last mix
    // Arrival time of the frame that completed the last mix; 0: none, no gap rule.
    std::atomic<uint32_t> m_lastAudioTimeStamp{0};
    std::atomic<int32_t> m_mixInSampleNum{0};
    std::atomic<int32_t> m_mixOutSampleNum{0};
};

}  // namespace vyr

#endif
