#ifndef MEDIACONVERTER_AUDIO_MIX_QUEUE_H
#define MEDIACONVERTER_AUDIO_MIX_QUEUE_H

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "audio_mixer.h"
#include "mediaconverter/sample_records.h"

namespace vyr {

// The recording's audio inputs (0 local, 1 remote, 2 slide audio) queued as float frames,
// six per input, and mixed whenever one active input's queue is full: the fastest input
// clocks the mix, a lagging one is mixed as silence. Worker thread only, except
// MaxMixCount. Trace lines carry the address of the owning recorder.
class CAudioMixQueue {
public:
    static constexpr uint32_t kInputs = 3;
    static constexpr uint32_t kSlots = 6;

    explicit CAudioMixQueue(const void* owner) : m_owner(owner) {}

    // Queues one frame of PCM for input `index` and returns true when it completed a mixed
    // frame, which MixOut() then holds (Samples() floats). lastAudioTimeStamp is the arrival
    // time of the frame that produced the previous mixed frame (0: none); a jump of more than
    // 1000 ms past it discards the queued frames once. Frames of an inactive input, of another
    // format than 16-bit PCM or mono 32-bit float, or of another length than the recording's,
    // are dropped (false).
    bool audioMixProcess(uint32_t timestamp, uint32_t lastAudioTimeStamp, const uint8_t* samples, uint32_t length,
                         int index, const AudioSampleFormat& format);

    // End of a recording: mixes one more frame from what is still queued, as long as an
    // active input holds frames. False when nothing is left or nothing was ever queued.
    bool MixQueued();
    // Arrival time of the last frame queued; 0 when none since Release.
    uint32_t LastQueuedTimeStamp() const { return m_lastQueuedTimeStamp; }

    // Worker side of a mix-count change (1 to 3; other values are ignored).
    void SetMixCount(uint32_t count);
    uint32_t MaxMixCount() const { return m_nMaxMixCount.load(std::memory_order_relaxed); }

    // Frame length of the recording in samples per channel; 0 until the first frame is stored.
    uint32_t Samples() const { return m_nSamples; }
    const float* MixOut() const { return m_pMixOut.empty() ? nullptr : m_pMixOut.data(); }
    uint32_t Queued(uint32_t index) const { return index < kInputs ? m_mix_in_ready[index] : 0; }
    const CAudioMixer* Mixer() const { return m_pAudioMixer.get(); }

    // End of a recording: every buffer and the mixer are freed; the mix count stays.
    void Release();

    // Frames handed in that no mixed frame took (refused, discarded at a gap or with their
    // input, or still queued at Release), since the last call.
    uint64_t TakeDroppedFrames() { return std::exchange(m_droppedFrames, 0); }

    static bool IsSupportedFormat(const AudioSampleFormat& format);
    // Samples per channel that a frame of `length` bytes in `format` holds.
    static uint32_t FrameSamples(uint32_t length, const AudioSampleFormat& format);

private:
    bool storeMixInput(const uint8_t* samples, uint32_t length, int index, const AudioSampleFormat& format);
    void ClearInput(uint32_t index, bool dropQueued);
    // The input's queued frames are no longer the host's: counted as dropped.
    void LoseQueued(uint32_t index);
    void MixOldest(uint32_t count);

    const void* m_owner;
    std::atomic<uint32_t> m_nMaxMixCount{3};
    // Per input, slot 0 is the oldest queued frame. An empty vector is a slot that never had
    // a buffer; a slot not queued holds zeros.
    std::array<std::array<std::vector<float>, kSlots>, kInputs> m_pMixIn;
    uint32_t m_mix_in_ready[kInputs] = {0, 0, 0};
    // Of the queued slots, the oldest that hold no frame of the host: the silence an input
    // starts behind with, or frames zeroed when it was switched off.
    uint32_t m_fillQueued[kInputs] = {0, 0, 0};
    uint64_t m_droppedFrames = 0;
    uint32_t m_nSamples = 0;
    std::vector<float> m_pMixOut;
    std::unique_ptr<CAudioMixer> m_pAudioMixer;
    // The reference timestamp of the gap already discarded, so that one gap discards once.
    bool m_gapDiscarded = false;
    uint32_t m_gapReference = 0;
    uint32_t m_lastQueuedTimeStamp = 0;
};

}  // namespace vyr

#endif
