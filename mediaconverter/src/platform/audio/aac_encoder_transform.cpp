/*
 * Encodes mono 16-bit PCM at 48000 or 44100 Hz into AAC-LC packets with libavcodec. Both media
 * types must be set first; ProcessInput then opens the codec and queues the samples as floats, and
 * ProcessOutput feeds the codec frame by frame and hands back one packet per call. Drain marks the
 * end of the stream, and the following ProcessOutput calls run out the rest and close the codec. A
 * new type or a Flush closes it at once and drops what is queued. The object takes no lock, so its
 * calls must not overlap.
 */
#include "aac_encoder_transform.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "libav_log_bridge.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace {

// In bits per second, in the order GetOutputAvailableType offers them. The default applies when
// the output type leaves its byte rate at 0.
constexpr uint32_t kBitRates[] = {64000, 96000, 128000};
constexpr uint32_t kDefaultBitRate = 96000;
// Enough for any AAC frame of one channel (the format allows 6144 bits per channel).
constexpr uint32_t kMaxFrameBytesPerChannel = 8192;
// Input is refused once this much PCM waits: the caller has stopped pulling output.
constexpr size_t kMaxHeldSamples = 16 * kAacFrameSamples;

bool IsEncoderRate(uint32_t rate) { return rate == 48000 || rate == 44100; }

// The index is the position of the first bound the rate reaches: 48000 passes over three bounds
// and reaches 46009, giving 3; 44100 gives 4. Rates below 9391 get 11.
uint32_t SamplingFrequencyIndex(uint32_t rate) {
    // Lower bounds of the ranges that map a rate to its index.
    static constexpr uint32_t kLowerBounds[] = {92017, 75132, 55426, 46009, 37566, 27713,
                                                23004, 18783, 13856, 11502, 9391};
    for (uint32_t i = 0; i < std::size(kLowerBounds); ++i) {
        if (rate >= kLowerBounds[i]) return i;
    }
    return 11;
}

}  // namespace

// Packs 5 bits of object type, 4 of rate index and 4 of channels, leaving 3 zero bits. The index
// straddles the two bytes: 48000 Hz mono has index 3, so the bytes are 0x11 and 0x88.
std::array<uint8_t, 2> AacAudioSpecificConfig(uint32_t sampleRate, uint32_t channels) {
    constexpr uint32_t kAacLc = 2;
    const uint32_t index = SamplingFrequencyIndex(sampleRate);
    const uint32_t config = channels & 0xF;
    return {static_cast<uint8_t>((kAacLc << 3) | ((index >> 1) & 7)),
            static_cast<uint8_t>(((index & 1) << 7) | (config << 3))};
}

CAacEncoderTransform::CAacEncoderTransform(AacCoder coder) : m_coder(coder) {}

CAacEncoderTransform::~CAacEncoderTransform() { CloseCodec(); }

// Callers list the types by raising index until AT_E_NO_MORE_TYPES; both offers pass SetInputType.
AudioResult CAacEncoderTransform::GetInputAvailableType(uint32_t stream, uint32_t index, CAudioMediaType& type) const {
    if (stream != 0) return AT_E_INVALID_STREAM;
    if (index > 1) return AT_E_NO_MORE_TYPES;
    type = Pcm16MediaType(index == 0 ? 48000 : 44100, 1);
    return AT_S_OK;
}

AudioResult CAacEncoderTransform::GetOutputAvailableType(uint32_t stream, uint32_t index, CAudioMediaType& type) const {
    if (stream != 0) return AT_E_INVALID_STREAM;
    if (index >= std::size(kBitRates)) return AT_E_NO_MORE_TYPES;
    type = CAudioMediaType{};
    type.majorType = AudioMajorType::Audio;
    type.subtype = AudioSubtype::Aac;
    // Follows the input rate, because SetOutputType refuses a type whose rate differs from it.
    type.samplesPerSecond = m_hasInputType ? m_inputType.samplesPerSecond : 48000;
    type.numChannels = 1;
    type.bitsPerSample = 16;
    type.avgBytesPerSecond = kBitRates[index] / 8;
    return AT_S_OK;
}

AudioResult CAacEncoderTransform::SetInputType(uint32_t stream, const CAudioMediaType& type) {
    if (stream != 0) return AT_E_INVALID_STREAM;
    if (type.majorType != AudioMajorType::Audio || type.subtype != AudioSubtype::Pcm || type.bitsPerSample != 16 ||
        type.numChannels != 1 || !IsEncoderRate(type.samplesPerSecond)) {
        return AT_E_INVALID_TYPE;
    }
    // Closing comes after the checks, so a refused type leaves a running encoder and its queue
    // untouched.
    CloseCodec();
    m_inputType = type;
    m_hasInputType = true;
    // The codec runs at the output type's rate, so an output type of another rate cannot stay; the
    // caller has to set it again before feeding input.
    if (m_hasOutputType && m_outputType.samplesPerSecond != type.samplesPerSecond) m_hasOutputType = false;
    return AT_S_OK;
}

AudioResult CAacEncoderTransform::SetOutputType(uint32_t stream, const CAudioMediaType& type) {
    if (stream != 0) return AT_E_INVALID_STREAM;
    if (type.majorType != AudioMajorType::Audio || type.subtype != AudioSubtype::Aac || type.numChannels != 1 ||
        !IsEncoderRate(type.samplesPerSecond)) {
        return AT_E_INVALID_TYPE;
    }
    // The accepted range is 8 to 320 kbit/s; 0 asks for the default bit rate.
    if (type.avgBytesPerSecond != 0 && (type.avgBytesPerSecond < 1000 || type.avgBytesPerSecond > 40000)) {
        return AT_E_INVALID_TYPE;
    }
    if (m_hasInputType && m_inputType.samplesPerSecond != type.samplesPerSecond) return AT_E_INVALID_TYPE;
    CloseCodec();
    m_outputType = type;
    m_hasOutputType = true;
    return AT_S_OK;
}

AudioResult CAacEncoderTransform::GetOutputStreamInfo(uint32_t stream, AudioOutputStreamInfo& info) const {
    if (stream != 0) return AT_E_INVALID_STREAM;
    info.cbSize = kMaxFrameBytesPerChannel;
    return AT_S_OK;
}

// Does nothing when the codec is already open. Each failure after allocation goes through
// CloseCodec, so a later call starts afresh with the types still set.
AudioResult CAacEncoderTransform::OpenCodec() {
    if (m_codec) return AT_S_OK;
    if (!m_hasInputType || !m_hasOutputType) return AT_E_TYPE_NOT_SET;
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return AT_E_NOT_FOUND;
    m_codec = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_codec || !m_frame || !m_packet) {
        CloseCodec();
        return AT_E_OUT_OF_MEMORY;
    }
    LibavLogAdoptCodec(m_codec);
    m_codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_codec->sample_rate = static_cast<int>(m_outputType.samplesPerSecond);
    av_channel_layout_default(&m_codec->ch_layout, 1);
    m_codec->bit_rate = m_outputType.avgBytesPerSecond ? int64_t{m_outputType.avgBytesPerSecond} * 8 : kDefaultBitRate;
    m_codec->profile = FF_PROFILE_AAC_LOW;
    m_codec->time_base = AVRational{1, m_codec->sample_rate};
    // The coder is a private option of the encoder and has to be set before avcodec_open2.
    av_opt_set(m_codec->priv_data, "aac_coder", m_coder == AacCoder::Fast ? "fast" : "twoloop", 0);
    // SendFrame fills exactly kAacFrameSamples values, so an encoder with another frame size is
    // refused.
    if (avcodec_open2(m_codec, codec, nullptr) < 0 || m_codec->frame_size != static_cast<int>(kAacFrameSamples)) {
        CloseCodec();
        return AT_E_FAIL;
    }
    m_frame->format = AV_SAMPLE_FMT_FLTP;
    m_frame->sample_rate = m_codec->sample_rate;
    m_frame->nb_samples = static_cast<int>(kAacFrameSamples);
    // One frame buffer is allocated here and reused by SendFrame for the whole stream.
    if (av_channel_layout_copy(&m_frame->ch_layout, &m_codec->ch_layout) < 0 || av_frame_get_buffer(m_frame, 0) < 0) {
        CloseCodec();
        return AT_E_OUT_OF_MEMORY;
    }
    m_nextPts = 0;
    m_draining = false;
    m_flushSent = false;
    m_packetHeld = false;
    return AT_S_OK;
}

// Can be called in any state, also twice: libavcodec refuses the end-of-stream frame when the
// codec was not opened, and the free functions accept null and reset the pointers. A null m_codec
// is how the other methods know that no stream is running. The media types are kept.
void CAacEncoderTransform::CloseCodec() {
    // Frames still inside the encoder are run out and dropped, so that closing is quiet.
    if (m_codec && m_packet && !m_flushSent && avcodec_send_frame(m_codec, nullptr) >= 0) {
        while (avcodec_receive_packet(m_codec, m_packet) >= 0) av_packet_unref(m_packet);
    }
    avcodec_free_context(&m_codec);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    m_packetHeld = false;
    m_draining = false;
    m_flushSent = false;
    m_fifo.clear();
    m_fifoStart = 0;
}

AudioResult CAacEncoderTransform::ProcessInput(uint32_t stream, const CAudioSample& sample) {
    if (stream != 0) return AT_E_INVALID_STREAM;
    if (!m_hasInputType || !m_hasOutputType) return AT_E_TYPE_NOT_SET;
    // While draining, input is refused until ProcessOutput has reached the end and closed the
    // codec. The limit is tested before adding, so one large buffer is still taken whole and may
    // carry the queue past it.
    if (m_draining || m_fifo.size() - m_fifoStart >= kMaxHeldSamples) return AT_E_NOTACCEPTING;
    AudioResult result = OpenCodec();
    if (!AudioSucceeded(result)) return result;
    const CAudioMediaBuffer* buffer = sample.GetBufferByIndex(0);
    if (!buffer) return AT_E_INVALID_ARG;
    // Two bytes per value; an odd last byte is ignored.
    const uint32_t values = buffer->CurrentLength() / 2;
    try {
        // SendFrame just moves m_fifoStart forward. The used front is removed here, once per
        // input, which saves shifting the queue for each frame.
        if (m_fifoStart > 0) {
            m_fifo.erase(m_fifo.begin(), m_fifo.begin() + static_cast<std::ptrdiff_t>(m_fifoStart));
            m_fifoStart = 0;
        }
        const size_t old = m_fifo.size();
        m_fifo.resize(old + values);
        const uint8_t* bytes = buffer->Data();
        for (uint32_t i = 0; i < values; ++i) {
            int16_t v;
            std::memcpy(&v, bytes + 2 * i, 2);
            // Scales to the float range of the encoder: -32768 becomes -1.0 and 16384 becomes 0.5.
            m_fifo[old + i] = static_cast<float>(v) * (1.0f / 32768.0f);
        }
    } catch (const std::bad_alloc&) {
        // A failed resize leaves the queue as it was, so the earlier samples are kept and none of
        // this buffer is added.
        return AT_E_OUT_OF_MEMORY;
    }
    return AT_S_OK;
}

// The caller passes at most kAacFrameSamples, and no more than the queue holds.
AudioResult CAacEncoderTransform::SendFrame(uint32_t samples) {
    // The encoder may still hold a reference to the previous frame's data; in that case this gives
    // the frame a buffer of its own before it is overwritten.
    if (av_frame_make_writable(m_frame) < 0) return AT_E_OUT_OF_MEMORY;
    float* plane = reinterpret_cast<float*>(m_frame->data[0]);
    std::memcpy(plane, m_fifo.data() + m_fifoStart, samples * sizeof(float));
    // A short last frame is padded with silence: every frame the encoder sees is whole.
    std::fill(plane + samples, plane + kAacFrameSamples, 0.0f);
    m_fifoStart += samples;
    // The time base is one sample, so timestamps count samples and advance by a whole frame even
    // when the last one is padded.
    m_frame->pts = m_nextPts;
    m_nextPts += kAacFrameSamples;
    return avcodec_send_frame(m_codec, m_frame) < 0 ? AT_E_FAIL : AT_S_OK;
}

AudioResult CAacEncoderTransform::DeliverPacket(AudioOutputDataBuffer& output) {
    CAudioMediaBuffer* buffer = output.sample ? output.sample->GetBufferByIndex(0) : nullptr;
    if (!buffer) return AT_E_INVALID_ARG;
    const auto size = static_cast<uint32_t>(m_packet->size);
    if (buffer->MaxLength() < size) {
        // The packet stays in m_packet, and the flag makes the next ProcessOutput deliver it
        // before receiving another, so the caller can come back with a larger buffer.
        m_packetHeld = true;
        return AT_E_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer->Data(), m_packet->data, size);
    buffer->SetCurrentLength(size);
    const int64_t rate = m_codec->sample_rate;
    // Times are in units of 100 ns: a frame of 1024 samples at 48000 Hz lasts 213333 units, about
    // 21.3 ms.
    output.sample->sampleTime = m_packet->pts * 10000000 / rate;
    output.sample->sampleDuration = int64_t{kAacFrameSamples} * 10000000 / rate;
    output.status = 0;
    av_packet_unref(m_packet);
    m_packetHeld = false;
    return AT_S_OK;
}

AudioResult CAacEncoderTransform::ProcessOutput(uint32_t, AudioOutputDataBuffer& output) {
    if (output.streamId != 0) return AT_E_INVALID_STREAM;
    if (!m_hasInputType || !m_hasOutputType) return AT_E_TYPE_NOT_SET;
    if (!m_codec) return AT_E_NEED_MORE_INPUT;
    if (m_packetHeld) return DeliverPacket(output);
    // Asks for a packet first and feeds the codec only when it reports EAGAIN. Each turn returns
    // or feeds something, so the loop ends with a packet, an error or an empty queue.
    for (;;) {
        const int ret = avcodec_receive_packet(m_codec, m_packet);
        if (ret == 0) return DeliverPacket(output);
        if (ret == AVERROR_EOF) {
            // Drained: a fresh codec takes the next stream.
            CloseCodec();
            // The same result as for an ordinary lack of input; since closing cleared m_draining,
            // ProcessInput accepts samples again.
            return AT_E_NEED_MORE_INPUT;
        }
        if (ret != AVERROR(EAGAIN)) return AT_E_FAIL;
        const size_t held = m_fifo.size() - m_fifoStart;
        AudioResult result = AT_S_OK;
        // Whole frames go first, also while draining. With 2500 samples left and frames of 1024,
        // two full frames are sent, then 452 samples padded with 572 zeros, then the end of the
        // stream.
        if (held >= kAacFrameSamples) {
            result = SendFrame(kAacFrameSamples);
        } else if (m_draining && !m_flushSent) {
            if (held > 0) result = SendFrame(static_cast<uint32_t>(held));
            if (AudioSucceeded(result)) {
                // Marks the end as sent, so that neither this loop nor CloseCodec sends it again.
                m_flushSent = true;
                if (avcodec_send_frame(m_codec, nullptr) < 0) result = AT_E_FAIL;
            }
        } else {
            return AT_E_NEED_MORE_INPUT;
        }
        if (!AudioSucceeded(result)) return result;
    }
}

AudioResult CAacEncoderTransform::Drain() {
    // Without a codec nothing is queued, and a flag set here would make ProcessInput refuse the
    // next stream.
    if (m_codec) m_draining = true;
    return AT_S_OK;
}

// Unlike Drain, this discards the waiting samples and packets; the types stay set.
void CAacEncoderTransform::Flush() { CloseCodec(); }

std::vector<uint8_t> CAacEncoderTransform::CodecExtradata() const {
    // Available just while the codec is open, so after the first accepted input and before the
    // drain has finished.
    if (!m_codec || !m_codec->extradata || m_codec->extradata_size <= 0) return {};
    return {m_codec->extradata, m_codec->extradata + m_codec->extradata_size};
}
