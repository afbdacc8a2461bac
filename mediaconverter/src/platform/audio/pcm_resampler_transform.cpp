/*
 * Converts interleaved 16-bit PCM between sample rates with soxr, keeping the channel count.
 * ProcessInput stores a copy of one input sample and opens the soxr stream on first use;
 * ProcessOutput feeds soxr from that store and writes what it yields into the caller's buffer. New
 * input is refused while stored values remain unread or a drain is running. Setting a type or the
 * filter length closes the stream and drops what it held, and the next input opens a new one.
 */
#include "pcm_resampler_transform.h"

#include <cstring>
#include <new>

#include <soxr.h>

namespace {

constexpr uint32_t kMinRate = 1000;
constexpr uint32_t kMaxRate = 384000;
constexpr uint32_t kMaxChannels = 8;
// Frames per output buffer: about 170 ms at 48 kHz, more than one input frame yields.
constexpr uint32_t kOutputFrames = 8192;

// A block alignment of zero means "not given" and passes; otherwise it must fit the channels, such
// as 4 for stereo. The byte rate is not checked.
bool IsPcm16(const CAudioMediaType& type) {
    return type.majorType == AudioMajorType::Audio && type.subtype == AudioSubtype::Pcm && type.bitsPerSample == 16 &&
           type.numChannels >= 1 && type.numChannels <= kMaxChannels && type.samplesPerSecond >= kMinRate &&
           type.samplesPerSecond <= kMaxRate &&
           (type.blockAlignment == 0 || type.blockAlignment == 2 * type.numChannels);
}

}  // namespace

CPcmResamplerTransform::~CPcmResamplerTransform() { Close(); }

AudioResult CPcmResamplerTransform::SetHalfFilterLength(int32_t length) {
    if (length < 1 || length > 60) return AT_E_INVALID_ARG;
    m_halfFilterLength = length;
    // The quality is fixed when the soxr stream is created, so a new length needs a new stream.
    Close();
    return AT_S_OK;
}

AudioResult CPcmResamplerTransform::GetInputAvailableType(uint32_t stream, uint32_t index,
                                                          CAudioMediaType& type) const {
    if (stream != 0) return AT_E_INVALID_STREAM;
    if (index > 0) return AT_E_NO_MORE_TYPES;
    type = Pcm16MediaType(48000, 1, true);
    return AT_S_OK;
}

AudioResult CPcmResamplerTransform::GetOutputAvailableType(uint32_t stream, uint32_t index,
                                                           CAudioMediaType& type) const {
    if (stream != 0) return AT_E_INVALID_STREAM;
    if (index > 1) return AT_E_NO_MORE_TYPES;
    // Follows the input's channel count once that is known, because SetOutputType refuses a
    // different one.
    type = Pcm16MediaType(index == 0 ? 44100 : 48000, m_hasInputType ? m_inputType.numChannels : 1, true);
    return AT_S_OK;
}

AudioResult CPcmResamplerTransform::SetInputType(uint32_t stream, const CAudioMediaType& type) {
    if (stream != 0) return AT_E_INVALID_STREAM;
    if (!IsPcm16(type)) return AT_E_INVALID_TYPE;
    // Closed only after the checks, so a refused type leaves the running stream as it was.
    Close();
    m_inputType = type;
    m_hasInputType = true;
    // The stream cannot mix channels. Going from mono to stereo input therefore forgets a mono
    // output type, and ProcessInput answers AT_E_TYPE_NOT_SET until the output is set again.
    if (m_hasOutputType && m_outputType.numChannels != type.numChannels) m_hasOutputType = false;
    return AT_S_OK;
}

AudioResult CPcmResamplerTransform::SetOutputType(uint32_t stream, const CAudioMediaType& type) {
    if (stream != 0) return AT_E_INVALID_STREAM;
    if (!IsPcm16(type)) return AT_E_INVALID_TYPE;
    if (m_hasInputType && m_inputType.numChannels != type.numChannels) return AT_E_INVALID_TYPE;
    Close();
    m_outputType = type;
    m_hasOutputType = true;
    return AT_S_OK;
}

AudioResult CPcmResamplerTransform::GetOutputStreamInfo(uint32_t stream, AudioOutputStreamInfo& info) const {
    if (stream != 0) return AT_E_INVALID_STREAM;
    const uint32_t channels = m_hasOutputType ? m_outputType.numChannels : 1;
    // 16384 bytes for mono, 32768 for stereo.
    info.cbSize = kOutputFrames * 2 * channels;
    return AT_S_OK;
}

AudioResult CPcmResamplerTransform::Open() {
    if (m_soxr) return AT_S_OK;
    if (!m_hasInputType || !m_hasOutputType) return AT_E_TYPE_NOT_SET;
    // Short filters trade quality for speed; 16-bit output gains nothing above 20-bit quality.
    const unsigned long recipe = m_halfFilterLength < 16 ? SOXR_LQ : m_halfFilterLength < 32 ? SOXR_MQ : SOXR_HQ;
    // No dither: the output feeds a lossy encoder, and a stream repeated gives the same bytes.
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    m_soxr = soxr_create(m_inputType.samplesPerSecond, m_outputType.samplesPerSecond, m_inputType.numChannels, &error,
                         &io, &quality, &runtime);
    if (error || !m_soxr) {
        // Leaves m_soxr null, so the next ProcessInput tries to open again.
        Close();
        return AT_E_FAIL;
    }
    return AT_S_OK;
}

void CPcmResamplerTransform::Close() {
    if (m_soxr) soxr_delete(m_soxr);
    m_soxr = nullptr;
    m_pending.clear();
    m_pendingStart = 0;
    m_draining = false;
}

AudioResult CPcmResamplerTransform::ProcessInput(uint32_t stream, const CAudioSample& sample) {
    if (stream != 0) return AT_E_INVALID_STREAM;
    if (!m_hasInputType || !m_hasOutputType) return AT_E_TYPE_NOT_SET;
    if (m_draining || m_pendingStart < m_pending.size()) return AT_E_NOTACCEPTING;
    const CAudioMediaBuffer* buffer = sample.GetBufferByIndex(0);
    if (!buffer) return AT_E_INVALID_ARG;
    AudioResult result = Open();
    if (!AudioSucceeded(result)) return result;
    const uint32_t channels = m_inputType.numChannels;
    // Whole frames only: 7 bytes of stereo make one frame, and the last 3 bytes are left out.
    const size_t frames = buffer->CurrentLength() / (2 * channels);
    try {
        m_pending.resize(frames * channels);
    } catch (const std::bad_alloc&) {
        m_pending.clear();
        return AT_E_OUT_OF_MEMORY;
    }
    if (!m_pending.empty()) std::memcpy(m_pending.data(), buffer->Data(), m_pending.size() * 2);
    // The previous input may have been read to its end without being cleared, as ProcessOutput
    // clears it only when a call produces nothing.
    m_pendingStart = 0;
    return AT_S_OK;
}

AudioResult CPcmResamplerTransform::ProcessOutput(uint32_t, AudioOutputDataBuffer& output) {
    if (output.streamId != 0) return AT_E_INVALID_STREAM;
    if (!m_hasInputType || !m_hasOutputType) return AT_E_TYPE_NOT_SET;
    // No stream is open before the first input, so there is nothing to pull yet.
    if (!m_soxr) return AT_E_NEED_MORE_INPUT;
    CAudioMediaBuffer* buffer = output.sample ? output.sample->GetBufferByIndex(0) : nullptr;
    if (!buffer) return AT_E_INVALID_ARG;
    // The two setters keep both channel counts equal, so this one also serves for the stored
    // input.
    const uint32_t channels = m_outputType.numChannels;
    const size_t capacity = buffer->MaxLength() / (2 * channels);
    if (capacity == 0) return AT_E_BUFFER_TOO_SMALL;

    // m_pending counts single values, not frames: 960 unread stereo values are 480 frames.
    const size_t pendingFrames = (m_pending.size() - m_pendingStart) / channels;
    // soxr reads a null input as the end of the stream, so a pull without new input still
    // passes a valid pointer.
    static const int16_t kNoInput = 0;
    const int16_t* in = m_draining ? nullptr : pendingFrames ? m_pending.data() + m_pendingStart : &kNoInput;
    size_t used = 0;
    size_t produced = 0;
    // soxr returns an error string, null on success. It may use only part of the input when the
    // output buffer fills up; the rest waits for the next pull.
    if (soxr_process(m_soxr, in, m_draining ? 0 : pendingFrames, &used, buffer->Data(), capacity, &produced)) {
        return AT_E_FAIL;
    }
    m_pendingStart += used * channels;
    // Both conditions are needed. A call that yields nothing but leaves input unread must not
    // discard that input; it returns success with a length of zero, which the stage's pull loop
    // skips.
    if (produced == 0 && m_pendingStart >= m_pending.size()) {
        if (m_draining) {
            // The stream has ended: ready for a fresh one with the same types.
            soxr_clear(m_soxr);
            m_draining = false;
        }
        m_pending.clear();
        m_pendingStart = 0;
        return AT_E_NEED_MORE_INPUT;
    }
    // For 441 mono frames at 44100 Hz this gives 882 bytes and a duration of 100000 units, or 10
    // ms. The sample's start time is not written.
    buffer->SetCurrentLength(static_cast<uint32_t>(produced * 2 * channels));
    const int64_t rate = m_outputType.samplesPerSecond;
    output.sample->sampleDuration = static_cast<int64_t>(produced) * 10000000 / rate;
    output.status = 0;
    return AT_S_OK;
}

AudioResult CPcmResamplerTransform::Drain() {
    // Without a stream nothing is held, so the drain is already complete.
    if (!m_soxr) return AT_S_OK;
    // Input still waiting must be pulled through first, as with ProcessInput.
    if (m_pendingStart < m_pending.size()) return AT_E_NOTACCEPTING;
    // Only marks the end. The next ProcessOutput passes it on to soxr, and ProcessInput refuses
    // new data until the tail has been pulled.
    m_draining = true;
    return AT_S_OK;
}

void CPcmResamplerTransform::Flush() {
    // Unlike Close, this keeps the soxr stream with its rates and quality, so the next input need
    // not create it again.
    if (m_soxr) soxr_clear(m_soxr);
    m_pending.clear();
    m_pendingStart = 0;
    m_draining = false;
}
