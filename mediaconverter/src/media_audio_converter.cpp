#include "media_audio_converter.h"

#include <cmath>
#include <cstring>
#include <new>

#include "diagnostics.h"

namespace vyr {

namespace {

constexpr uint32_t kResampledRate = 48000;
// Resampler output beyond the proportional share of one frame: its buffering moves a few
// hundred samples between calls.
constexpr uint64_t kResampleSlackFrames = 1024;
// Larger mixed frames are refused: their byte counts would not fit the transforms' sizes.
constexpr uint32_t kMaxFrameValues = 1u << 24;

// One process-wide counter per repeating message.
enum ThinnedMessage {
    kPcmInputBuffer,
    kPcmInput,
    kPcmOutputBuffer,
    kPcmOutput,
    kPcmHandling,
    kAacInputBuffer,
    kAacInput,
    kAacOutputBuffer,
    kAacOutput,
    kAacHandling,
    kThinnedMessages
};

CTraceThinner g_thinners[kThinnedMessages];
CTraceThinner g_resampleWarning(6000);
CTraceThinner g_oversizedFrame;

bool IsEncoderRate(int32_t rate) { return rate == 48000 || rate == 44100; }

}  // namespace

CMediaAudioConverterWin::CMediaAudioConverterWin(IAudioFrameWriter* owner) : m_pOwner(owner) {}

CMediaAudioConverterWin::~CMediaAudioConverterWin() = default;

uint32_t CMediaAudioConverterWin::TrackSampleRate(int32_t inputRate) {
    return IsEncoderRate(inputRate) ? static_cast<uint32_t>(inputRate) : kResampledRate;
}

std::array<uint8_t, 2> CMediaAudioConverterWin::TrackAudioSpecificConfig(uint32_t trackRate) {
    return AacAudioSpecificConfig(trackRate, 1);
}

bool CMediaAudioConverterWin::Init() {
    if (!AudioPlatformAvailable()) {
        MC_TRACE(TRACE_LEVEL_ERROR, "Load library Mfplat.dll failed!" << " this=" << this);
        return false;
    }
    return true;
}

bool CMediaAudioConverterWin::ConvertToPcm16(const float* samples, uint32_t count, int32_t channels,
                                             std::vector<int16_t>& pcm16) {
    const uint32_t ch = channels < 1 ? 1u : static_cast<uint32_t>(channels);
    const uint32_t n = count / ch;
    try {
        if (pcm16.size() != n) pcm16.assign(n, 0);
    } catch (const std::bad_alloc&) {
        pcm16.clear();
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        double v = std::trunc(static_cast<double>(samples[static_cast<size_t>(i) * ch]) * 32768.0);
        if (std::isnan(v)) v = 0;
        v = v > 32767.0 ? 32767.0 : v < -32768.0 ? -32768.0 : v;
        pcm16[i] = static_cast<int16_t>(v);
    }
    return true;
}

bool CMediaAudioConverterWin::EnsureResampOut(uint32_t bytes) {
    if (m_resampOut.size() >= bytes) return true;
    try {
        m_resampOut.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        m_resampOut.clear();
        return false;
    }
    return true;
}

void CMediaAudioConverterWin::EncodeFrame(const AudioSampleFormat& format, const float* samples, uint32_t count) {
    if (!samples || count == 0) return;
    if (count > kMaxFrameValues) {
        if (g_oversizedFrame.ShouldTrace()) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin EncodeFrame frame too large, count=" << count
                                                                                                  << " this=" << this);
        }
        return;
    }
    // The mix is mono whatever the inputs were, and the track says so: encode it as mono.
    if (!ConvertToPcm16(samples, count, 1, m_pcm16)) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin EncodeFrame out of memory, count=" << count
                                                                                            << " this=" << this);
        return;
    }
    const uint8_t* input = reinterpret_cast<const uint8_t*>(m_pcm16.data());
    uint32_t inputBytes = static_cast<uint32_t>(m_pcm16.size() * 2);

    if (IsEncoderRate(format.sampleRate)) {
        m_encoderFormat = format;
        m_encoderFormat.channels = 1;
        m_encoderFormat.bitsPerSample = 16;
    } else {
        if (g_resampleWarning.ShouldTrace()) {
            MC_TRACE(TRACE_LEVEL_WARNING, "CMediaAudioConverterWin audio sampleRate:"
                                              << format.sampleRate
                                              << " ,need upSample, because MFT AAC Encoder only support 48K and 44.1K"
                                              << ", this=" << this);
        }
        if (!m_pResampTransform) {
            const AudioResult hr = InitializeResampler();
            if (!AudioSucceeded(hr)) {
                MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin Failed InitializeResampler " << ",hr=" << hr
                                                                                                  << " this=" << this);
                return;
            }
        }
        if (!m_pResampInputType) {
            m_encoderFormat = format;
            m_encoderFormat.channels = 1;
            m_encoderFormat.bitsPerSample = 16;
            SetInputMediaType(m_encoderFormat, m_pResampTransform.get(), m_pResampInputType, true);
        }
        if (!m_pResampOutputType) {
            m_encoderFormat.sampleRate = kResampledRate;
            SetOutputMediaType(m_encoderFormat, m_pResampTransform.get(), m_pResampOutputType, true);
        }
        // Room for everything one frame can yield at 48000 Hz, whatever the input rate.
        const uint64_t rate = format.sampleRate > 0 ? static_cast<uint64_t>(format.sampleRate) : kResampledRate;
        const uint64_t frames = (uint64_t{count} * kResampledRate + rate - 1) / rate + kResampleSlackFrames;
        const uint64_t required = frames * 2;
        if (required > UINT32_MAX / 2 || !EnsureResampOut(static_cast<uint32_t>(required))) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin EncodeFrame out of memory, count=" << count
                                                                                                << " this=" << this);
            return;
        }
        AudioSampleFormat resamplerInput = format;
        resamplerInput.channels = 1;
        resamplerInput.bitsPerSample = 16;
        uint32_t size = static_cast<uint32_t>(m_resampOut.size());
        ProcessPCM(input, inputBytes, m_resampOut.data(), size, resamplerInput);
        if (size == 0) return;
        input = m_resampOut.data();
        inputBytes = size;
    }

    if (!m_pEncoderTransform) {
        const AudioResult hr = InitializeMFTEncoder();
        if (!AudioSucceeded(hr)) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin InitializeMFTEncoder " << ",hr=" << hr
                                                                                        << " this=" << this);
            return;
        }
    }
    if (!m_pEncoderInputType) SetInputMediaType(m_encoderFormat, m_pEncoderTransform.get(), m_pEncoderInputType, false);
    if (!m_pEncoderOutputType) {
        SetOutputMediaType(m_encoderFormat, m_pEncoderTransform.get(), m_pEncoderOutputType, false);
    }
    ProcessAAC(input, inputBytes, m_encoderFormat);
}

AudioResult CMediaAudioConverterWin::InitializeMFTEncoder() {
    std::vector<CAacEncoderActivate> found;
    AudioResult hr = EnumerateAacEncoders(found);
    if (!AudioSucceeded(hr)) {
        MC_TRACE(TRACE_LEVEL_ERROR,
                 "CMediaAudioConverterWin Fail at MFTEnumEx. AAC transform encoder could not be initialized: "
                     << hr << " this=" << this);
        return hr;
    }
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaAudioConverterWin MFTEnumEx succeeded" << " this=" << this);
    if (found.empty()) {
        MC_TRACE(TRACE_LEVEL_ERROR,
                 "CMediaAudioConverterWin Fail at getting the AAC encoder. AAC transform encoder could not be initialized"
                     << " this=" << this);
        return AT_E_FAIL;
    }
    hr = found.front().ActivateObject(m_pEncoderTransform);
    if (!AudioSucceeded(hr)) {
        MC_TRACE(TRACE_LEVEL_ERROR,
                 "CMediaAudioConverterWin Fail at activating AAC encoder. AAC transform encoder could not be initialized: "
                     << hr << " this=" << this);
    } else {
        MC_TRACE(TRACE_LEVEL_INFO, "CMediaAudioConverterWin AAC MFT encoder successfully initialized." << " this=" << this);
    }
    return hr;
}

AudioResult CMediaAudioConverterWin::InitializeResampler() {
    const AudioResult hr = CreateResamplerTransform(m_pResampTransform);
    if (!AudioSucceeded(hr)) {
        MC_TRACE(TRACE_LEVEL_ERROR, "Failed to get spTransformUnk" << ",hr=" << hr << " this=" << this);
        return hr;
    }
    // The best filter: the resampler runs on one mono frame at a time, so it is cheap.
    m_pResampTransform->SetHalfFilterLength(60);
    return AT_S_OK;
}

AudioResult CMediaAudioConverterWin::SetInputMediaType(const AudioSampleFormat& format, IAudioTransform* transform,
                                                       std::unique_ptr<CAudioMediaType>& type, bool pcmDetails) {
    if (!transform) return AT_E_FAIL;
    type.reset(new (std::nothrow) CAudioMediaType());
    if (!type) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin Failed at MFCreateMediaType " << " this=" << this);
        return AT_E_OUT_OF_MEMORY;
    }
    AudioResult hr = transform->GetInputAvailableType(0, 0, *type);
    if (!AudioSucceeded(hr)) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin SetInputMediaType GetInputAvailableType" << ",hr=" << hr
                                                                                                     << " this=" << this);
        return hr;
    }
    type->majorType = AudioMajorType::Audio;
    type->subtype = AudioSubtype::Pcm;
    type->samplesPerSecond = static_cast<uint32_t>(format.sampleRate);
    type->numChannels = static_cast<uint32_t>(format.channels);
    type->bitsPerSample = static_cast<uint32_t>(format.bitsPerSample);
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaAudioConverterWin SetInputMediaType sample rate = "
                                   << format.sampleRate << ", channel = " << format.channels
                                   << ", bits = " << format.bitsPerSample << " this=" << this);
    if (pcmDetails) {
        type->blockAlignment = type->bitsPerSample / 8 * type->numChannels;
        type->avgBytesPerSecond = type->samplesPerSecond * type->blockAlignment;
        type->allSamplesIndependent = true;
    } else {
        type->blockAlignment = 0;
        type->avgBytesPerSecond = 0;
        type->allSamplesIndependent = false;
    }
    hr = transform->SetInputType(0, *type);
    if (!AudioSucceeded(hr)) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin Failed at SetInputType " << hr << " this=" << this);
    }
    return hr;
}

AudioResult CMediaAudioConverterWin::SetOutputMediaType(const AudioSampleFormat& format, IAudioTransform* transform,
                                                        std::unique_ptr<CAudioMediaType>& type, bool pcmOutput) {
    if (!transform) return AT_E_FAIL;
    type.reset(new (std::nothrow) CAudioMediaType());
    if (!type) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin Failed at MFCreateMediaType: " << AT_E_OUT_OF_MEMORY
                                                                                          << " this=" << this);
        return AT_E_OUT_OF_MEMORY;
    }
    // The second type offered: for the encoder, its 96 kbit/s stream.
    AudioResult hr = transform->GetOutputAvailableType(0, 1, *type);
    if (!AudioSucceeded(hr)) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin SetOutputMediaType GetOutputAvailableType"
                                        << ",hr=" << hr << " this=" << this);
        return hr;
    }
    type->majorType = AudioMajorType::Audio;
    type->samplesPerSecond = static_cast<uint32_t>(format.sampleRate);
    type->numChannels = static_cast<uint32_t>(format.channels);
    type->bitsPerSample = static_cast<uint32_t>(format.bitsPerSample);
    if (pcmOutput) {
        type->subtype = AudioSubtype::Pcm;
        type->blockAlignment = type->bitsPerSample / 8 * type->numChannels;
        type->avgBytesPerSecond = type->samplesPerSecond * type->blockAlignment;
        type->allSamplesIndependent = true;
    } else {
        type->subtype = AudioSubtype::Aac;
    }
    hr = transform->SetOutputType(0, *type);
    if (!AudioSucceeded(hr)) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin Failed at SetOutputMediaType " << hr << " this=" << this);
    }
    return hr;
}

void CMediaAudioConverterWin::TimeSample(CAudioSample& sample, int64_t& clock, uint32_t bytes,
                                         const AudioSampleFormat& format) {
    const int64_t perSecond = int64_t{2} * (format.channels < 1 ? 1 : format.channels) * format.sampleRate;
    const int64_t duration = perSecond > 0 ? int64_t{bytes} * 10000000 / perSecond : 0;
    sample.sampleTime = clock;
    sample.sampleDuration = duration;
    clock += duration;
}

AudioResult CMediaAudioConverterWin::CreateInputMediaBuffer(CAudioSample& sample, const uint8_t* data,
                                                            uint32_t bytes) {
    sample.RemoveAllBuffers();
    CAudioMediaBuffer& buffer = sample.Buffer();
    const AudioResult hr = buffer.Allocate(bytes);
    if (!AudioSucceeded(hr)) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin Failed at MFCreateMemoryBuffer: " << hr << " this=" << this);
        return hr;
    }
    if (bytes) std::memcpy(buffer.Data(), data, bytes);
    buffer.SetCurrentLength(bytes);
    sample.AddBuffer();
    return AT_S_OK;
}

AudioResult CMediaAudioConverterWin::CreateOutputMediaBuffer(CAudioSample& sample, AudioOutputDataBuffer& outputBuffer,
                                                             IAudioTransform* pMFTransform) {
    if (!pMFTransform) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin CreateOutputMediaBuffer pMFTransform == NULL"
                                        << " this=" << this);
        return AT_E_INVALID_ARG;
    }
    sample.RemoveAllBuffers();
    outputBuffer = AudioOutputDataBuffer{};
    outputBuffer.streamId = 0;
    outputBuffer.sample = &sample;
    AudioOutputStreamInfo info;
    AudioResult hr = pMFTransform->GetOutputStreamInfo(0, info);
    if (!AudioSucceeded(hr)) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin CreateOutputMediaBuffer Failed at GetOutputStreamInfo: "
                                        << hr << " this=" << this);
        return hr;
    }
    hr = sample.Buffer().Allocate(info.cbSize);
    if (!AudioSucceeded(hr)) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin CreateOutputMediaBuffer Failed at MFCreateMemoryBuffer: "
                                        << hr << " this=" << this);
        return hr;
    }
    sample.AddBuffer();
    return AT_S_OK;
}

AudioResult CMediaAudioConverterWin::HandleOutputPCMBuffer(AudioOutputDataBuffer& outputBuffer, const uint8_t*& data,
                                                           uint32_t& length) {
    data = nullptr;
    length = 0;
    if (!outputBuffer.sample) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin HandleOutputPCMBuffer Failed at GetBufferCount;"
                                        << AT_E_INVALID_ARG << " this=" << this);
        return AT_E_INVALID_ARG;
    }
    const uint32_t count = outputBuffer.sample->GetBufferCount();
    for (uint32_t i = 0; i < count; ++i) {
        const CAudioMediaBuffer* buffer = outputBuffer.sample->GetBufferByIndex(i);
        if (!buffer) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin HandleOutputPCMBuffer Failed at GetBufferByIndex: "
                                            << AT_E_INVALID_ARG << " this=" << this);
            return AT_E_INVALID_ARG;
        }
        data = buffer->Data();
        length = buffer->CurrentLength();
    }
    return AT_S_OK;
}

AudioResult CMediaAudioConverterWin::HandleOutputMediaBuffer(AudioOutputDataBuffer& outputBuffer) {
    if (!outputBuffer.sample) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin Failed at GetBufferCount: " << AT_E_INVALID_ARG
                                                                                        << " this=" << this);
        return AT_E_INVALID_ARG;
    }
    const uint32_t count = outputBuffer.sample->GetBufferCount();
    for (uint32_t i = 0; i < count; ++i) {
        const CAudioMediaBuffer* buffer = outputBuffer.sample->GetBufferByIndex(i);
        if (!buffer) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin Failed at GetBufferByIndex: " << AT_E_INVALID_ARG
                                                                                              << " this=" << this);
            return AT_E_INVALID_ARG;
        }
        if (buffer->CurrentLength() > 0 && m_pOwner) {
            m_pOwner->WriteAudioFrame(buffer->Data(), buffer->CurrentLength(), kAacFrameSamples);
        }
    }
    return AT_S_OK;
}

AudioResult CMediaAudioConverterWin::PullResampler(uint8_t* out, uint32_t capacity, uint32_t& size, bool trace) {
    AudioResult hr = AT_S_OK;
    for (;;) {
        AudioOutputDataBuffer output;
        hr = CreateOutputMediaBuffer(m_outputSample, output, m_pResampTransform.get());
        if (!AudioSucceeded(hr)) {
            if (trace && g_thinners[kPcmOutputBuffer].ShouldTrace()) {
                MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin ProcessPCM  Failed at CreateOutputMediaBuffer: "
                                                << hr << ", this=" << this);
            }
            return hr;
        }
        // Offer no more room than is left: what the resampler cannot hand over now, it keeps
        // for the next call instead of losing it.
        const uint32_t room = capacity - size;
        if (room < 2) return AT_S_OK;
        if (room < m_outputSample.Buffer().MaxLength()) m_outputSample.Buffer().Allocate(room);
        hr = m_pResampTransform->ProcessOutput(AT_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER, output);
        if (hr == AT_E_NEED_MORE_INPUT) return hr;
        if (!AudioSucceeded(hr)) {
            if (trace && g_thinners[kPcmOutput].ShouldTrace()) {
                MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin ProcessPCM Failed at ProcessOutput: "
                                                << hr << ", this=" << this);
            }
            return hr;
        }
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        hr = HandleOutputPCMBuffer(output, data, length);
        if (!AudioSucceeded(hr)) {
            if (trace && g_thinners[kPcmHandling].ShouldTrace()) {
                MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin ProcessPCM Failed at HandleOutputPCMBuffer: "
                                                << hr << ", this=" << this);
            }
            continue;
        }
        if (data && length <= capacity - size) {
            std::memcpy(out + size, data, length);
            size += length;
        }
    }
}

AudioResult CMediaAudioConverterWin::ProcessPCM(const uint8_t* data, uint32_t bytes, uint8_t* out, uint32_t& size,
                                                const AudioSampleFormat& format) {
    const uint32_t capacity = size;
    size = 0;
    if (!m_pResampTransform) return AT_E_FAIL;
    AudioResult hr = CreateInputMediaBuffer(m_inputSample, data, bytes);
    if (!AudioSucceeded(hr)) {
        if (g_thinners[kPcmInputBuffer].ShouldTrace()) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin ProcessPCM  Failed at CreateInputMediaBuffer: "
                                            << hr << ", this=" << this);
        }
        return hr;
    }
    TimeSample(m_inputSample, m_llResampTime, bytes, format);
    hr = m_pResampTransform->ProcessInput(0, m_inputSample);
    if (hr == AT_E_NOTACCEPTING) {
        // Output still waiting: take it first, then offer the frame again.
        PullResampler(out, capacity, size, true);
        hr = m_pResampTransform->ProcessInput(0, m_inputSample);
    }
    if (!AudioSucceeded(hr)) {
        if (g_thinners[kPcmInput].ShouldTrace()) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin ProcessPCM  Failed at ProcessInput: "
                                            << hr << ", this=" << this);
        }
        return hr;
    }
    hr = PullResampler(out, capacity, size, true);
    return hr == AT_E_NEED_MORE_INPUT ? AT_S_OK : hr;
}

AudioResult CMediaAudioConverterWin::PullEncoder(bool trace) {
    AudioResult hr = AT_S_OK;
    for (;;) {
        AudioOutputDataBuffer output;
        hr = CreateOutputMediaBuffer(m_outputSample, output, m_pEncoderTransform.get());
        if (!AudioSucceeded(hr)) {
            if (trace && g_thinners[kAacOutputBuffer].ShouldTrace()) {
                MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin ProcessAAC Failed at CreateOutputMediaBuffer: "
                                                << hr << ", this=" << this);
            }
            return hr;
        }
        hr = m_pEncoderTransform->ProcessOutput(AT_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER, output);
        if (hr == AT_E_NEED_MORE_INPUT) return hr;
        if (!AudioSucceeded(hr)) {
            if (trace && g_thinners[kAacOutput].ShouldTrace()) {
                MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin ProcessAAC Fail at ProcessOutput: "
                                                << hr << ", this=" << this);
            }
            return hr;
        }
        hr = HandleOutputMediaBuffer(output);
        if (!AudioSucceeded(hr) && trace && g_thinners[kAacHandling].ShouldTrace()) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin ProcessAAC Fail at HandleOutputMediaBuffer: "
                                            << hr << ", this=" << this);
        }
    }
}

AudioResult CMediaAudioConverterWin::ProcessAAC(const uint8_t* data, uint32_t bytes, const AudioSampleFormat& format) {
    if (!m_pEncoderTransform) return AT_E_FAIL;
    AudioResult hr = CreateInputMediaBuffer(m_inputSample, data, bytes);
    if (!AudioSucceeded(hr)) {
        if (g_thinners[kAacInputBuffer].ShouldTrace()) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin ProcessAAC Failed at CreateInputMediaBuffer: "
                                            << hr << ", this=" << this);
        }
        return hr;
    }
    TimeSample(m_inputSample, m_llSampleTime, bytes, format);
    hr = m_pEncoderTransform->ProcessInput(0, m_inputSample);
    if (hr == AT_E_NOTACCEPTING) {
        PullEncoder(true);
        hr = m_pEncoderTransform->ProcessInput(0, m_inputSample);
    }
    if (!AudioSucceeded(hr)) {
        if (g_thinners[kAacInput].ShouldTrace()) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin ProcessAAC Failed at ProcessInput: "
                                            << hr << ", this=" << this);
        }
        return hr;
    }
    m_encodedSamples += bytes / (2u * static_cast<uint32_t>(format.channels < 1 ? 1 : format.channels));
    // Every frame that is complete leaves now: a mixed frame longer than one AAC frame
    // yields several, and none is held back to be lost later.
    hr = PullEncoder(true);
    return hr == AT_E_NEED_MORE_INPUT ? AT_S_OK : hr;
}

void CMediaAudioConverterWin::Drain() {
    if (m_pResampTransform && m_pResampInputType && m_pResampOutputType && m_pEncoderTransform) {
        AudioResult hr = m_pResampTransform->Drain();
        if (AudioSucceeded(hr) && !EnsureResampOut(static_cast<uint32_t>(kResampleSlackFrames * 8))) {
            hr = AT_E_OUT_OF_MEMORY;
        }
        // The filter's tail, in as many pieces as it takes.
        while (AudioSucceeded(hr)) {
            uint32_t size = 0;
            hr = PullResampler(m_resampOut.data(), static_cast<uint32_t>(m_resampOut.size()), size, false);
            if (size > 0) ProcessAAC(m_resampOut.data(), size, m_encoderFormat);
        }
        if (hr != AT_E_NEED_MORE_INPUT) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin Drain resampler failed, hr=" << hr << " this=" << this);
        }
    }
    if (m_pEncoderTransform && m_pEncoderInputType && m_pEncoderOutputType) {
        AudioResult hr = m_pEncoderTransform->Drain();
        if (AudioSucceeded(hr)) hr = PullEncoder(false);
        if (hr != AT_E_NEED_MORE_INPUT) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin Drain encoder failed, hr=" << hr << " this=" << this);
        }
    }
}

void CMediaAudioConverterWin::Reset() {
    if (m_pEncoderTransform) m_pEncoderTransform->Flush();
    m_pEncoderInputType.reset();
    m_pEncoderOutputType.reset();
    m_pResampTransform.reset();
    m_pResampInputType.reset();
    m_pResampOutputType.reset();
    m_llSampleTime = 0;
    m_llResampTime = 0;
    m_encoderFormat = AudioSampleFormat{};
}

void CMediaAudioConverterWin::Close() {
    Drain();
    Reset();
}

}  // namespace vyr
