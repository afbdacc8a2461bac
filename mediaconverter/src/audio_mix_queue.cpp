/*
 * Turns incoming PCM into mono float frames, holds them per input until a queue fills, then has
 * CAudioMixer combine the oldest slot of the active inputs. A frame passes the refusals and gap
 * check in audioMixProcess, then storeMixInput, then MixOldest. Two counters per input steer this:
 * slots in use, and how many of the oldest of those are mere filler. Filler never exceeds slots in
 * use, and the difference is the real frames that LoseQueued books as dropped. At the end
 * MixQueued has to drain the queues before Release empties them.
 */
#include "audio_mix_queue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "diagnostics.h"

namespace vyr {

namespace {

CTraceThinner g_inactiveInputThinner;
CTraceThinner g_formatThinner;
CTraceThinner g_remoteFullThinner;
CTraceThinner g_outOfMemoryThinner;

uint32_t Channels(const AudioSampleFormat& format) {
    return format.channels < 1 ? 1u : static_cast<uint32_t>(format.channels);
}

}  // namespace

bool CAudioMixQueue::IsSupportedFormat(const AudioSampleFormat& format) {
    return format.bitsPerSample == 16 || (format.bitsPerSample == 32 && Channels(format) == 1);
}

// A 3840-byte frame of 16-bit stereo gives 3840 / 2 / 2 = 960, and integer division cuts leftover
// bytes. The 32-bit branch ignores the channel count, which is right only for mono, the one layout
// IsSupportedFormat admits at that width.
uint32_t CAudioMixQueue::FrameSamples(uint32_t length, const AudioSampleFormat& format) {
    if (format.bitsPerSample == 32) return length / 4;
    return length / 2 / Channels(format);
}

// With 4 slots in use and 1 of them filler, 3 frames are counted. All four are filler afterwards,
// so a second call adds nothing.
void CAudioMixQueue::LoseQueued(uint32_t index) {
    m_droppedFrames += m_mix_in_ready[index] - m_fillQueued[index];
    m_fillQueued[index] = m_mix_in_ready[index];
}

// When dropQueued is false the zeroed slots stay queued and are mixed as silence. LoseQueued reads
// both counters, so it has to run before they are reset.
void CAudioMixQueue::ClearInput(uint32_t index, bool dropQueued) {
    for (std::vector<float>& slot : m_pMixIn[index]) std::fill(slot.begin(), slot.end(), 0.0f);
    LoseQueued(index);
    if (dropQueued) {
        m_mix_in_ready[index] = 0;
        m_fillQueued[index] = 0;
    }
}

void CAudioMixQueue::SetMixCount(uint32_t count) {
    if (count < 1 || count > kInputs) return;
    const uint32_t old = MaxMixCount();
    if (count > old) {
        MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::SetAudioMixCount, slide audio started"
                                       << " this=" << m_owner);
        // The slide input starts as far behind as the fullest queue.
        uint32_t fullest = 0;
        for (uint32_t i = 0; i < old; ++i) fullest = std::max(fullest, m_mix_in_ready[i]);
        // With queues at 4 and 2, the slide input begins with 4 filler slots, so its first frame
        // lands in slot 4 and meets the frame the fullest input queues next, not older sound.
        // Marking them as filler keeps them out of the dropped count.
        m_mix_in_ready[2] = fullest;
        m_fillQueued[2] = fullest;
    }
    m_nMaxMixCount.store(count, std::memory_order_relaxed);
    for (uint32_t i = count; i < kInputs; ++i) ClearInput(i, false);
}

bool CAudioMixQueue::storeMixInput(const uint8_t* samples, uint32_t length, int index,
                                   const AudioSampleFormat& format) {
    const uint32_t s = m_mix_in_ready[index];
    if (s >= kSlots) return false;  // cannot happen while the input is mixed; never write past the queue
    std::vector<float>& slot = m_pMixIn[index][s];
    const uint32_t n = FrameSamples(length, format);
    if (slot.size() != n) slot.assign(n, 0.0f);
    m_nSamples = n;
    if (format.bitsPerSample == 16) {
        const uint32_t ch = Channels(format);
        // Only the first channel of each interleaved group enters the mix.
        for (uint32_t t = 0; t < n; ++t) {
            // Copying the two bytes works at any alignment of samples. The scaling maps -32768 to
            // -1.0 and 32767 to just under 1.
            int16_t v;
            std::memcpy(&v, samples + 2 * static_cast<size_t>(t) * ch, 2);
            slot[t] = static_cast<float>(v * (1.0 / 32768.0));
        }
    } else {
        std::memcpy(slot.data(), samples, static_cast<size_t>(n) * 4);
        // A non-finite value would hold the level at infinity and silence the mix for good.
        for (float& v : slot) {
            if (!std::isfinite(v)) v = 0.0f;
        }
    }
    ++m_mix_in_ready[index];
    return true;
}

bool CAudioMixQueue::audioMixProcess(uint32_t timestamp, uint32_t lastAudioTimeStamp, const uint8_t* samples,
                                     uint32_t length, int index, const AudioSampleFormat& format) {
    const uint32_t count = MaxMixCount();
    if (index < 0 || index >= static_cast<int>(count)) {
        if (g_inactiveInputThinner.ShouldTrace()) {
            MC_TRACE(TRACE_LEVEL_WARNING, "CMediaConverter::audioMixProcess(), input not mixed, frame dropped, index="
                                              << index << ", m_nMaxMixCount=" << count << ", this=" << m_owner);
        }
        ++m_droppedFrames;
        return false;
    }
    const uint32_t n = samples ? FrameSamples(length, format) : 0;
    if (!IsSupportedFormat(format) || n == 0) {
        if (g_formatThinner.ShouldTrace()) {
            MC_TRACE(TRACE_LEVEL_WARNING,
                     "CMediaConverter::audioMixProcess(), unsupported audio format, frame dropped, bitsPerSample="
                         << format.bitsPerSample << ", channels=" << format.channels << ", length=" << length
                         << ", this=" << m_owner);
        }
        ++m_droppedFrames;
        return false;
    }
    // The recorder reports frames of another length; they are never mixed with the others.
    if (m_nSamples != 0 && n != m_nSamples) {
        ++m_droppedFrames;
        return false;
    }

    // An earlier timestamp must be ruled out before the subtraction, which is unsigned and would
    // wrap to a huge gap. After a reference of 5000, a frame at 6000 passes, while one at 6001
    // empties the queues and then goes into slot 0 itself.
    if (lastAudioTimeStamp != 0 && timestamp > lastAudioTimeStamp && timestamp - lastAudioTimeStamp > 1000 &&
        !(m_gapDiscarded && m_gapReference == lastAudioTimeStamp)) {
        MC_TRACE(TRACE_LEVEL_INFO,
                 "CMediaConverter::audioMixProcess() -- audio sample gap is more than 1s, m_lastAudioTimeStamp="
                     << lastAudioTimeStamp << ", uTimestamp=" << timestamp << " this=" << m_owner);
        for (uint32_t i = 0; i < count; ++i) ClearInput(i, true);
        // Until a mixed frame moves the reference, the same gap is not discarded again.
        m_gapDiscarded = true;
        m_gapReference = lastAudioTimeStamp;
    }

    try {
        // Made before the frame is queued, so that a failure leaves the queues as they were.
        if (!m_pAudioMixer) m_pAudioMixer = std::make_unique<CAudioMixer>(n);
        if (m_pMixOut.empty()) m_pMixOut.assign(n, 0.0f);
        if (!storeMixInput(samples, length, index, format)) {
            ++m_droppedFrames;
            return false;
        }
        m_lastQueuedTimeStamp = timestamp;

        // Six local frames with nothing from the remote give one mixed frame and leave five local
        // ones waiting; from then on each further local frame completes another.
        uint32_t full = kInputs;
        for (uint32_t i = 0; i < count; ++i) {
            if (m_mix_in_ready[i] == kSlots) {
                full = i;
                break;
            }
        }
        // False here means stored and waiting, not lost, so m_droppedFrames is left alone.
        if (full == kInputs) return false;
        if (full == 1 && m_mix_in_ready[0] <= 1 && g_remoteFullThinner.ShouldTrace()) {
            MC_TRACE(TRACE_LEVEL_ERROR,
                     "CMediaConverter::audioMixProcess(), remote audio data buffer full, local not enough data, "
                     "m_mix_in_ready[0] = "
                         << m_mix_in_ready[0] << " this=" << m_owner);
        }

        MixOldest(count);
        return true;
    } catch (const std::bad_alloc&) {
        if (g_outOfMemoryThinner.ShouldTrace()) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaConverter::audioMixProcess(), out of memory, frame dropped, index="
                                            << index << ", this=" << m_owner);
        }
        ++m_droppedFrames;
        return false;
    }
}

void CAudioMixQueue::MixOldest(uint32_t count) {
    const float* inputs[kInputs] = {nullptr, nullptr, nullptr};
    for (uint32_t i = 0; i < count; ++i) {
        // A slot without a buffer is passed as null, which the mixer counts as silence.
        if (!m_pMixIn[i][0].empty()) inputs[i] = m_pMixIn[i][0].data();
    }
    m_pAudioMixer->Mix(inputs, count, m_pMixOut.data());

    // Buffers move between slots; the one just mixed becomes the free last slot.
    for (uint32_t i = 0; i < count; ++i) {
        auto& queue = m_pMixIn[i];
        // Rotating moves vectors, not samples, and has to wait until Mix has read through the
        // pointers taken above. Zeroing the recycled buffer keeps old sound from being mixed again
        // when the input has no new frame.
        std::rotate(queue.begin(), queue.begin() + 1, queue.end());
        std::fill(queue[kSlots - 1].begin(), queue[kSlots - 1].end(), 0.0f);
        // A lagging input may already be at 0, where an unsigned decrement would wrap. Filler sits
        // at the front, so it is used up before real frames.
        if (m_mix_in_ready[i] > 0) --m_mix_in_ready[i];
        if (m_fillQueued[i] > 0) --m_fillQueued[i];
    }
}

// Each call lowers every non-empty active queue by one, so repeating it until false ends: counts
// of 5, 2 and 0 give five mixed frames, the shorter inputs padded with zeros.
bool CAudioMixQueue::MixQueued() {
    if (!m_pAudioMixer || m_pMixOut.empty()) return false;
    const uint32_t count = MaxMixCount();
    bool queued = false;
    for (uint32_t i = 0; i < count; ++i) queued = queued || m_mix_in_ready[i] > 0;
    if (!queued) return false;
    MixOldest(count);
    return true;
}

void CAudioMixQueue::Release() {
    // Losses are counted while the counters still hold; m_droppedFrames itself survives for
    // TakeDroppedFrames.
    for (uint32_t i = 0; i < kInputs; ++i) LoseQueued(i);
    std::fill(std::begin(m_fillQueued), std::end(m_fillQueued), 0u);
    for (auto& queue : m_pMixIn) {
        for (std::vector<float>& slot : queue) std::vector<float>().swap(slot);
    }
    std::fill(std::begin(m_mix_in_ready), std::end(m_mix_in_ready), 0u);
    std::vector<float>().swap(m_pMixOut);
    // A zero length lets the next recording settle on another frame size, and a new mixer is then
    // built for it without the old levels and weights.
    m_nSamples = 0;
    m_pAudioMixer.reset();
    m_gapDiscarded = false;
    m_gapReference = 0;
    m_lastQueuedTimeStamp = 0;
}

}  // namespace vyr
