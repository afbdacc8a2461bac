/*
 * Turns mixed mono float frames into AAC frames for the owner's audio track. EncodeFrame converts
 * a frame to 16-bit PCM, passes it through the resampler stage unless it is at 48000 or 44100 Hz,
 * and feeds the encoder stage; both transforms and their media types are set up when a frame first
 * needs them. The stages hand back results through two small output objects, one filling a buffer
 * and one calling the owner. m_encoderFormat links the steps, since it describes the PCM the
 * encoder receives, also while draining. Close must drain before it resets, or held audio is lost.
 */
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

constexpr AudioStageLabels kResamplerLabels{
    "CMediaAudioConverterWin ProcessPCM  Failed at CreateInputMediaBuffer: ",
    "CMediaAudioConverterWin ProcessPCM  Failed at ProcessInput: ",
    "CMediaAudioConverterWin ProcessPCM  Failed at CreateOutputMediaBuffer: ",
    "CMediaAudioConverterWin ProcessPCM Failed at ProcessOutput: ",
    "CMediaAudioConverterWin ProcessPCM Failed at HandleOutputPCMBuffer: ",
};
constexpr AudioStageLabels kEncoderLabels{
    "CMediaAudioConverterWin ProcessAAC Failed at CreateInputMediaBuffer: ",
    "CMediaAudioConverterWin ProcessAAC Failed at ProcessInput: ",
    "CMediaAudioConverterWin ProcessAAC Failed at CreateOutputMediaBuffer: ",
    "CMediaAudioConverterWin ProcessAAC Fail at ProcessOutput: ",
    "CMediaAudioConverterWin ProcessAAC Fail at HandleOutputMediaBuffer: ",
};
// The stage numbers are the first index into g_thinners, so they must stay below its first
// dimension.
constexpr int kResamplerStage = 0;
constexpr int kEncoderStage = 1;

// One process-wide counter per repeating message: per stage, per loop step.
constexpr size_t kSteps = static_cast<size_t>(AudioStageStep::Handling) + 1;
// The step is used directly as the second index. kSteps is derived from Handling, so a step with a
// higher value than Handling would index past the end.
CTraceThinner g_thinners[2][kSteps];
CTraceThinner g_resampleWarning(6000);
CTraceThinner g_oversizedFrame;

// TrackSampleRate and EncodeFrame both ask this, which keeps the track's time scale equal to the
// rate of the encoded samples. A rate added here changes both together.
bool IsEncoderRate(int32_t rate) { return rate == 48000 || rate == 44100; }

}  // namespace

// Each stage is given its output object and its labels. The header declares the output objects
// before the stages, so they are constructed first and destroyed last.
CMediaAudioConverterWin::CMediaAudioConverterWin(IAudioFrameWriter* owner)
    : m_pOwner(owner), m_resampler(m_resamplerOutput, kResamplerLabels), m_encoder(m_encoderOutput, kEncoderLabels) {}

CMediaAudioConverterWin::~CMediaAudioConverterWin() = default;

// 44100 stays 44100, while 16000, 32000 or a rate of zero gives 48000, the rate the resampler
// produces.
uint32_t CMediaAudioConverterWin::TrackSampleRate(int32_t inputRate) {
    return IsEncoderRate(inputRate) ? static_cast<uint32_t>(inputRate) : kResampledRate;
}

std::array<uint8_t, 2> CMediaAudioConverterWin::TrackAudioSpecificConfig(uint32_t trackRate) {
    // One channel, to match the mono format EncodeFrame sets for the encoder.
    return AacAudioSpecificConfig(trackRate, 1);
}

bool CMediaAudioConverterWin::Init() {
    // Checks the platform and creates nothing; the transforms are made later by EncodeFrame, so a
    // true result does not mean that an encoder was found.
    if (!AudioPlatformAvailable()) {
        MC_TRACE(TRACE_LEVEL_ERROR, "Load library Mfplat.dll failed!"
                                        << " this=" << this);
        return false;
    }
    return true;
}

// Takes the first channel of each group and drops an incomplete last group: 5 values with 2
// channels give n = 2, read from samples[0] and samples[2]. A channel count below 1 is taken as 1,
// which also prevents a division by zero.
bool CMediaAudioConverterWin::ConvertToPcm16(const float* samples, uint32_t count, int32_t channels,
                                             std::vector<int16_t>& pcm16) {
    const uint32_t ch = channels < 1 ? 1u : static_cast<uint32_t>(channels);
    const uint32_t n = count / ch;
    try {
        // Frames of equal length reuse the buffer as it is; old values need no clearing because
        // the loop below overwrites every element.
        if (pcm16.size() != n) pcm16.assign(n, 0);
    } catch (const std::bad_alloc&) {
        pcm16.clear();
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // Truncation is toward zero: 0.5 gives 16384, and -0.00005 gives -1.6384 and then -1. +1.0
        // gives 32768, one more than 16 bits can hold, hence the limits below.
        double v = std::trunc(static_cast<double>(samples[static_cast<size_t>(i) * ch]) * 32768.0);
        // Has to come before the cast: NaN fails both comparisons of the clamp and would pass
        // through it, and converting NaN to an integer is undefined. Infinities are caught by the
        // clamp.
        if (std::isnan(v)) v = 0;
        v = v > 32767.0 ? 32767.0 : v < -32768.0 ? -32768.0 : v;
        pcm16[i] = static_cast<int16_t>(v);
    }
    return true;
}

// Grows the buffer when it is too small and otherwise leaves it, so its size can exceed the
// request. Growing discards the contents and invalidates pointers into it, so call this before
// taking data().
bool CMediaAudioConverterWin::EnsureResampOut(uint32_t bytes) {
    if (m_resampOut.size() >= bytes) return true;
    try {
        m_resampOut.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        // Size zero keeps the buffer's state consistent: the next call sees it as too small and
        // tries the allocation again.
        m_resampOut.clear();
        return false;
    }
    return true;
}

// A frame that cannot be converted, resampled or given an encoder is dropped here, and the next
// call starts afresh with whatever has been set up so far.
void CMediaAudioConverterWin::EncodeFrame(const AudioSampleFormat& format, const float* samples, uint32_t count) {
    if (!samples || count == 0) return;
    // At the limit of 16777216 values the PCM takes 33554432 bytes, so the 32-bit byte count below
    // cannot overflow.
    if (count > kMaxFrameValues) {
        if (g_oversizedFrame.ShouldTrace()) {
            MC_TRACE(TRACE_LEVEL_ERROR,
                     "CMediaAudioConverterWin EncodeFrame frame too large, count=" << count << " this=" << this);
        }
        return;
    }
    // The mix is mono whatever the inputs were, and the track says so: encode it as mono.
    if (!ConvertToPcm16(samples, count, 1, m_pcm16)) {
        MC_TRACE(TRACE_LEVEL_ERROR,
                 "CMediaAudioConverterWin EncodeFrame out of memory, count=" << count << " this=" << this);
        return;
    }
    const uint8_t* input = reinterpret_cast<const uint8_t*>(m_pcm16.data());
    uint32_t inputBytes = static_cast<uint32_t>(m_pcm16.size() * 2);

    // No resampling: the PCM goes to the encoder as converted, and the format is restated as mono
    // 16-bit whatever the caller's frame said.
    if (IsEncoderRate(format.sampleRate)) {
        m_encoderFormat = format;
        m_encoderFormat.channels = 1;
        m_encoderFormat.bitsPerSample = 16;
    } else {
        // Asked for every resampled frame, not just the first, so the thinner decides how often
        // the warning appears.
        if (g_resampleWarning.ShouldTrace()) {
            MC_TRACE(TRACE_LEVEL_WARNING, "CMediaAudioConverterWin audio sampleRate:"
                                              << format.sampleRate
                                              << " ,need upSample, because MFT AAC Encoder only support 48K and 44.1K"
                                              << ", this=" << this);
        }
        if (!HasResampler()) {
            const AudioResult hr = InitializeResampler();
            if (!AudioSucceeded(hr)) {
                MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin Failed InitializeResampler "
                                                << ",hr=" << hr << " this=" << this);
                return;
            }
        }
        // A null type means the stage is not yet configured. m_encoderFormat briefly holds the
        // input rate here, because the resampler's input must be described at the frame's own
        // rate.
        if (!m_resampler.InputType()) {
            m_encoderFormat = format;
            m_encoderFormat.channels = 1;
            m_encoderFormat.bitsPerSample = 16;
            SetInputMediaType(m_encoderFormat, m_resampler.TransformPtr(), m_resampler.InputType(), true);
        }
        if (!m_resampler.OutputType()) {
            // From here on m_encoderFormat describes the resampler's output, which is what the
            // encoder receives. This must follow the input step, which sets the rate to that of
            // the incoming frame.
            m_encoderFormat.sampleRate = kResampledRate;
            SetOutputMediaType(m_encoderFormat, m_resampler.TransformPtr(), m_resampler.OutputType(), true);
        }
        // Room for everything one frame can yield at 48000 Hz, whatever the input rate.
        const uint64_t rate = format.sampleRate > 0 ? static_cast<uint64_t>(format.sampleRate) : kResampledRate;
        // The division rounds up, then the slack is added: 160 values at 16000 Hz give 480 + 1024
        // = 1504 frames, or 3008 bytes below. The arithmetic is 64-bit because count * 48000
        // exceeds 32 bits from 89479 values on.
        const uint64_t frames = (uint64_t{count} * kResampledRate + rate - 1) / rate + kResampleSlackFrames;
        const uint64_t required = frames * 2;
        // A very low rate can multiply the frame count enormously, so the size is checked before
        // it is narrowed to 32 bits.
        if (required > UINT32_MAX / 2 || !EnsureResampOut(static_cast<uint32_t>(required))) {
            MC_TRACE(TRACE_LEVEL_ERROR,
                     "CMediaAudioConverterWin EncodeFrame out of memory, count=" << count << " this=" << this);
            return;
        }
        AudioSampleFormat resamplerInput = format;
        resamplerInput.channels = 1;
        resamplerInput.bitsPerSample = 16;
        // In: the capacity, which is the whole buffer and may be more than required. Out: the
        // bytes the resampler produced.
        uint32_t size = static_cast<uint32_t>(m_resampOut.size());
        ProcessPCM(input, inputBytes, m_resampOut.data(), size, resamplerInput);
        // The resampler can keep a short frame entirely in its filter, and a failure can leave no
        // output too; in both cases the encoder has nothing to take yet.
        if (size == 0) return;
        // Points into m_resampOut, which must not be resized before ProcessAAC returns.
        input = m_resampOut.data();
        inputBytes = size;
    }

    if (!HasEncoder()) {
        const AudioResult hr = InitializeMFTEncoder();
        if (!AudioSucceeded(hr)) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin InitializeMFTEncoder "
                                            << ",hr=" << hr << " this=" << this);
            return;
        }
    }
    // Set once and then kept until the types are dropped, so later frames skip this.
    // m_encoderFormat already holds the right rate on both paths: the frame's own, or 48000 after
    // resampling.
    if (!m_encoder.InputType())
        SetInputMediaType(m_encoderFormat, m_encoder.TransformPtr(), m_encoder.InputType(), false);
    if (!m_encoder.OutputType()) {
        SetOutputMediaType(m_encoderFormat, m_encoder.TransformPtr(), m_encoder.OutputType(), false);
    }
    ProcessAAC(input, inputBytes, m_encoderFormat);
}

// Activates the first encoder the platform lists, straight into the encoder stage, which is what
// HasEncoder looks at. An empty list is a failure of its own, because enumeration can succeed
// without finding anything.
AudioResult CMediaAudioConverterWin::InitializeMFTEncoder() {
    std::vector<CAacEncoderActivate> found;
    AudioResult hr = EnumerateAacEncoders(found);
    if (!AudioSucceeded(hr)) {
        MC_TRACE(TRACE_LEVEL_ERROR,
                 "CMediaAudioConverterWin Fail at MFTEnumEx. AAC transform encoder could not be initialized: "
                     << hr << " this=" << this);
        return hr;
    }
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaAudioConverterWin MFTEnumEx succeeded"
                                   << " this=" << this);
    if (found.empty()) {
        MC_TRACE(
            TRACE_LEVEL_ERROR,
            "CMediaAudioConverterWin Fail at getting the AAC encoder. AAC transform encoder could not be initialized"
                << " this=" << this);
        return AT_E_FAIL;
    }
    hr = found.front().ActivateObject(m_encoder.Transform());
    if (!AudioSucceeded(hr)) {
        MC_TRACE(
            TRACE_LEVEL_ERROR,
            "CMediaAudioConverterWin Fail at activating AAC encoder. AAC transform encoder could not be initialized: "
                << hr << " this=" << this);
    } else {
        MC_TRACE(TRACE_LEVEL_INFO, "CMediaAudioConverterWin AAC MFT encoder successfully initialized."
                                       << " this=" << this);
    }
    return hr;
}

// The transform is configured in a local and moved into the stage at the end, so a failed creation
// leaves the stage as it was and the next frame that needs resampling tries again.
AudioResult CMediaAudioConverterWin::InitializeResampler() {
    std::unique_ptr<CPcmResamplerTransform> resampler;
    const AudioResult hr = CreateResamplerTransform(resampler);
    if (!AudioSucceeded(hr)) {
        MC_TRACE(TRACE_LEVEL_ERROR, "Failed to get spTransformUnk"
                                        << ",hr=" << hr << " this=" << this);
        return hr;
    }
    // The best filter: the resampler runs on one mono frame at a time, so it is cheap.
    resampler->SetHalfFilterLength(60);
    m_resampler.Transform() = std::move(resampler);
    return AT_S_OK;
}

// Serves both stages: pcmDetails is true for the resampler and false for the encoder. The
// transform's first offered type is the starting point, and the fields that depend on the
// recording are then overwritten.
AudioResult CMediaAudioConverterWin::SetInputMediaType(const AudioSampleFormat& format, IAudioTransform* transform,
                                                       std::unique_ptr<CAudioMediaType>& type, bool pcmDetails) {
    if (!transform) return AT_E_FAIL;
    // The type belongs to the stage whose pointer is passed in, and replaces any earlier one. The
    // nothrow form turns lack of memory into a result code instead of an exception.
    type.reset(new (std::nothrow) CAudioMediaType());
    if (!type) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin Failed at MFCreateMediaType "
                                        << " this=" << this);
        return AT_E_OUT_OF_MEMORY;
    }
    AudioResult hr = transform->GetInputAvailableType(0, 0, *type);
    if (!AudioSucceeded(hr)) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin SetInputMediaType GetInputAvailableType"
                                        << ",hr=" << hr << " this=" << this);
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
        // Depends on the fields set above: 16-bit mono gives 16 / 8 * 1 = 2 bytes per block, and
        // at 48000 Hz 96000 bytes per second.
        type->blockAlignment = type->bitsPerSample / 8 * type->numChannels;
        type->avgBytesPerSecond = type->samplesPerSecond * type->blockAlignment;
        type->allSamplesIndependent = true;
    } else {
        // Clears whatever the offered type carried, so the encoder's input is described by rate,
        // channels and bits alone.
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

// Works like SetInputMediaType, with pcmOutput true for the resampler and false for the encoder.
AudioResult CMediaAudioConverterWin::SetOutputMediaType(const AudioSampleFormat& format, IAudioTransform* transform,
                                                        std::unique_ptr<CAudioMediaType>& type, bool pcmOutput) {
    if (!transform) return AT_E_FAIL;
    type.reset(new (std::nothrow) CAudioMediaType());
    if (!type) {
        MC_TRACE(TRACE_LEVEL_ERROR,
                 "CMediaAudioConverterWin Failed at MFCreateMediaType: " << AT_E_OUT_OF_MEMORY << " this=" << this);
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
        // Block alignment and byte rate stay as offered; the PCM formulas above would describe an
        // uncompressed stream.
        type->subtype = AudioSubtype::Aac;
    }
    hr = transform->SetOutputType(0, *type);
    if (!AudioSucceeded(hr)) {
        MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin Failed at SetOutputMediaType " << hr << " this=" << this);
    }
    return hr;
}

// The four cases with their own text are traced each time they occur. All other steps use the
// stage's label and are thinned, since they can repeat with every frame.
void CMediaAudioConverterWin::TraceStageFailure(int stage, AudioStageStep step, const char* label, AudioResult result) {
    switch (step) {
        case AudioStageStep::InputAllocate:
            MC_TRACE(TRACE_LEVEL_ERROR,
                     "CMediaAudioConverterWin Failed at MFCreateMemoryBuffer: " << result << " this=" << this);
            return;
        case AudioStageStep::NoTransform:
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin CreateOutputMediaBuffer pMFTransform == NULL"
                                            << " this=" << this);
            return;
        case AudioStageStep::OutputInfo:
            MC_TRACE(TRACE_LEVEL_ERROR,
                     "CMediaAudioConverterWin CreateOutputMediaBuffer Failed at GetOutputStreamInfo: "
                         << result << " this=" << this);
            return;
        case AudioStageStep::OutputAllocate:
            MC_TRACE(TRACE_LEVEL_ERROR,
                     "CMediaAudioConverterWin CreateOutputMediaBuffer Failed at MFCreateMemoryBuffer: "
                         << result << " this=" << this);
            return;
        default:
            break;
    }
    // The label is tested first, so a failure without one neither prints nor advances the counter.
    if (!label || !g_thinners[stage][static_cast<size_t>(step)].ShouldTrace()) return;
    MC_TRACE(TRACE_LEVEL_ERROR, label << result << ", this=" << this);
}

void CMediaAudioConverterWin::ResamplerOutput::OnStageOutput(const uint8_t* data, uint32_t length) {
    // Written as a subtraction because size + length could wrap; size stays within capacity, so
    // the difference cannot. With capacity 3008 and size 960, a block of 2048 bytes just fits and
    // one of 2049 is dropped whole.
    if (length <= capacity - size) {
        std::memcpy(out + size, data, length);
        size += length;
    }
}

void CMediaAudioConverterWin::ResamplerOutput::OnStageFailure(AudioStageStep step, const char* label,
                                                              AudioResult result) {
    owner.TraceStageFailure(kResamplerStage, step, label, result);
}

void CMediaAudioConverterWin::EncoderOutput::OnStageOutput(const uint8_t* data, uint32_t length) {
    // Each block is reported with the fixed length of one AAC frame. Without an owner the encoder
    // still runs and its frames are discarded.
    if (owner.m_pOwner) owner.m_pOwner->WriteAudioFrame(data, length, kAacFrameSamples);
}

void CMediaAudioConverterWin::EncoderOutput::OnStageFailure(AudioStageStep step, const char* label,
                                                            AudioResult result) {
    owner.TraceStageFailure(kEncoderStage, step, label, result);
}

// The counterpart of ProcessPCM without new input, used by Drain. Each call writes from the start
// of out, so the caller must use up the previous piece first.
AudioResult CMediaAudioConverterWin::PullResampler(uint8_t* out, uint32_t capacity, uint32_t& size) {
    m_resamplerOutput.out = out;
    m_resamplerOutput.capacity = capacity;
    m_resamplerOutput.size = 0;
    const AudioResult hr = m_resampler.Pull(false);
    size = m_resamplerOutput.size;
    return hr;
}

AudioResult CMediaAudioConverterWin::ProcessPCM(const uint8_t* data, uint32_t bytes, uint8_t* out, uint32_t& size,
                                                const AudioSampleFormat& format) {
    m_resamplerOutput.out = out;
    // The capacity has to be read here, because size is overwritten with the result below.
    m_resamplerOutput.capacity = size;
    m_resamplerOutput.size = 0;
    const AudioResult hr = m_resampler.Process(data, bytes, static_cast<uint32_t>(format.sampleRate),
                                               static_cast<uint32_t>(format.channels));
    // Set even when the stage failed, so output delivered before the failure still reaches the
    // caller.
    size = m_resamplerOutput.size;
    return hr;
}

AudioResult CMediaAudioConverterWin::ProcessAAC(const uint8_t* data, uint32_t bytes, const AudioSampleFormat& format) {
    // Every frame that is complete leaves now: a mixed frame longer than one AAC frame
    // yields several, and none is held back to be lost later.
    const AudioResult hr = m_encoder.Process(data, bytes, static_cast<uint32_t>(format.sampleRate),
                                             static_cast<uint32_t>(format.channels));
    // Counts samples per channel, and just for input the stage accepted: 960 bytes of mono are 480
    // samples. The resampler's tail passes through here too, so Drain adds to the count.
    if (AudioSucceeded(hr))
        m_encodedSamples += bytes / (2u * static_cast<uint32_t>(format.channels < 1 ? 1 : format.channels));
    return hr;
}

// The order follows the data: the resampler's tail must enter the encoder before the encoder
// itself is drained. Without an encoder there is nowhere to send the tail, so the first part is
// skipped.
void CMediaAudioConverterWin::Drain() {
    if (m_resampler.Ready() && HasEncoder()) {
        AudioResult hr = m_resampler.Drain();
        // Asks for at least 8192 bytes, room for 4096 mono samples; a larger buffer left by
        // earlier frames is used in full.
        if (AudioSucceeded(hr) && !EnsureResampOut(static_cast<uint32_t>(kResampleSlackFrames * 8))) {
            hr = AT_E_OUT_OF_MEMORY;
        }
        // The filter's tail, in as many pieces as it takes.
        while (AudioSucceeded(hr)) {
            uint32_t size = 0;
            hr = PullResampler(m_resampOut.data(), static_cast<uint32_t>(m_resampOut.size()), size);
            // Encoded before the loop looks at hr, because the last pull can deliver bytes and
            // report that it needs more input at the same time.
            if (size > 0) ProcessAAC(m_resampOut.data(), size, m_encoderFormat);
        }
        // Needing more input is how a drained stage reports that it is empty, so any other result
        // is an error. The encoder is drained even then, to write out what it already took.
        if (hr != AT_E_NEED_MORE_INPUT) {
            MC_TRACE(TRACE_LEVEL_ERROR,
                     "CMediaAudioConverterWin Drain resampler failed, hr=" << hr << " this=" << this);
        }
    }
    if (m_encoder.Ready()) {
        AudioResult hr = m_encoder.Drain();
        // The pull delivers the remaining frames through EncoderOutput to the owner, which
        // therefore must still be able to write to its track.
        if (AudioSucceeded(hr)) hr = m_encoder.Pull(false);
        if (hr != AT_E_NEED_MORE_INPUT) {
            MC_TRACE(TRACE_LEVEL_ERROR, "CMediaAudioConverterWin Drain encoder failed, hr=" << hr << " this=" << this);
        }
    }
}

// m_encodedSamples is not cleared, so it runs on across recordings and a caller that wants the
// count of one must take a difference. The PCM buffers also stay allocated for the next recording.
void CMediaAudioConverterWin::Reset() {
    m_encoder.Flush();
    m_encoder.Reset(false);
    m_resampler.Reset(true);
    m_encoderFormat = AudioSampleFormat{};
}

void CMediaAudioConverterWin::Close() {
    // Must precede Reset, which discards held samples without writing them.
    Drain();
    Reset();
}

}  // namespace vyr
