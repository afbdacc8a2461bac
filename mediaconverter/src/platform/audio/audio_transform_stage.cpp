/*
 * Runs one transform as a push/pull stage: Process copies and times the PCM, offers it to the
 * transform, then pulls output until the transform runs dry, the receiver is full or a step fails.
 * Two samples are reused for all traffic, so output handed to the receiver is overwritten by the
 * next pull. Failures go to the same receiver as the data, with the stage's own label where the
 * step has one.
 */
#include "audio_transform_stage.h"

#include <cstring>

const char* AudioStageLabels::For(AudioStageStep step) const {
    switch (step) {
        case AudioStageStep::InputBuffer:
            return inputBuffer;
        case AudioStageStep::Input:
            return input;
        case AudioStageStep::OutputBuffer:
            return outputBuffer;
        case AudioStageStep::Output:
            return output;
        case AudioStageStep::Handling:
            return handling;
        // The plumbing steps have no stage wording, which matches the null label they are reported
        // with.
        default:
            return nullptr;
    }
}

AudioResult CAudioTransformStage::FillInput(const uint8_t* data, uint32_t bytes) {
    m_inputSample.RemoveAllBuffers();
    CAudioMediaBuffer& buffer = m_inputSample.Buffer();
    const AudioResult hr = buffer.Allocate(bytes);
    if (!AudioSucceeded(hr)) {
        m_output.OnStageFailure(AudioStageStep::InputAllocate, nullptr, hr);
        return hr;
    }
    // Empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (bytes) std::memcpy(buffer.Data(), data, bytes);
    buffer.SetCurrentLength(bytes);
    m_inputSample.AddBuffer();
    return AT_S_OK;
}

AudioResult CAudioTransformStage::PrepareOutput(AudioOutputDataBuffer& output) {
    if (!m_transform) {
        m_output.OnStageFailure(AudioStageStep::NoTransform, nullptr, AT_E_INVALID_ARG);
        return AT_E_INVALID_ARG;
    }
    m_outputSample.RemoveAllBuffers();
    output = AudioOutputDataBuffer{};
    output.sample = &m_outputSample;
    AudioOutputStreamInfo info;
    AudioResult hr = m_transform->GetOutputStreamInfo(0, info);
    if (!AudioSucceeded(hr)) {
        m_output.OnStageFailure(AudioStageStep::OutputInfo, nullptr, hr);
        return hr;
    }
    hr = m_outputSample.Buffer().Allocate(info.cbSize);
    if (!AudioSucceeded(hr)) {
        m_output.OnStageFailure(AudioStageStep::OutputAllocate, nullptr, hr);
        return hr;
    }
    m_outputSample.AddBuffer();
    return AT_S_OK;
}

AudioResult CAudioTransformStage::Process(const uint8_t* data, uint32_t bytes, uint32_t rate, uint32_t channels) {
    if (!m_transform) return AT_E_FAIL;
    AudioResult hr = FillInput(data, bytes);
    if (!AudioSucceeded(hr)) {
        m_output.OnStageFailure(AudioStageStep::InputBuffer, m_labels.inputBuffer, hr);
        return hr;
    }
    const int64_t perSecond = int64_t{2} * (channels < 1 ? 1 : channels) * rate;
    // Widened to 64 bits before multiplying, since bytes times 10000000 soon overflows 32 bits.
    // 960 bytes of 48000 Hz mono: 96000 bytes per second, so 100000 units, or 10 ms. A zero rate
    // gives a zero duration instead of a division by zero.
    const int64_t duration = perSecond > 0 ? int64_t{bytes} * 10000000 / perSecond : 0;
    m_inputSample.sampleTime = m_clock;
    m_inputSample.sampleDuration = duration;
    m_clock += duration;
    hr = m_transform->ProcessInput(0, m_inputSample);
    if (hr == AT_E_NOTACCEPTING) {
        // Output still waiting: take it first, then offer the input again.
        Pull(true);
        // The sample keeps the time it was stamped with, so the clock does not advance twice. The
        // pull's own result is not used; this second answer decides, and another refusal ends the
        // call as a failed input step.
        hr = m_transform->ProcessInput(0, m_inputSample);
    }
    if (!AudioSucceeded(hr)) {
        m_output.OnStageFailure(AudioStageStep::Input, m_labels.input, hr);
        return hr;
    }
    hr = Pull(true);
    // Running out of input is how a pull normally ends, so it counts as success here.
    return hr == AT_E_NEED_MORE_INPUT ? AT_S_OK : hr;
}

AudioResult CAudioTransformStage::Pull(bool report) {
    for (;;) {
        AudioOutputDataBuffer output;
        AudioResult hr = PrepareOutput(output);
        if (!AudioSucceeded(hr)) {
            if (report) m_output.OnStageFailure(AudioStageStep::OutputBuffer, m_labels.outputBuffer, hr);
            return hr;
        }
        // Offer no more room than the output has: what the transform cannot hand over now,
        // it keeps for the next call instead of losing it.
        const uint32_t room = m_output.OutputRoom();
        // Two bytes are one 16-bit sample. AT_S_OK tells the caller that the output is full, as
        // opposed to AT_E_NEED_MORE_INPUT for an empty transform. The room is asked for on each
        // turn because the output just delivered may have used it up.
        if (room < 2) return AT_S_OK;
        // This only lowers the maximum: storage for the larger size is already there, so the call
        // cannot fail. With 16384 bytes granted and room for 1000, the transform sees a 1000-byte
        // buffer.
        if (room < m_outputSample.Buffer().MaxLength()) m_outputSample.Buffer().Allocate(room);
        hr = m_transform->ProcessOutput(AT_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER, output);
        if (hr == AT_E_NEED_MORE_INPUT) return hr;
        if (!AudioSucceeded(hr)) {
            if (report) m_output.OnStageFailure(AudioStageStep::Output, m_labels.output, hr);
            return hr;
        }
        const CAudioMediaBuffer* buffer = m_outputSample.GetBufferByIndex(0);
        if (!buffer) {
            if (report) m_output.OnStageFailure(AudioStageStep::Handling, m_labels.handling, AT_E_INVALID_ARG);
            // PrepareOutput attaches the buffer again on the next turn, so the loop can go on.
            continue;
        }
        if (buffer->CurrentLength() > 0) m_output.OnStageOutput(buffer->Data(), buffer->CurrentLength());
    }
}

AudioResult CAudioTransformStage::Drain() {
    if (!m_transform) return AT_E_FAIL;
    return m_transform->Drain();
}

void CAudioTransformStage::Flush() {
    if (m_transform) m_transform->Flush();
    m_clock = 0;
}

void CAudioTransformStage::Reset(bool dropTransform) {
    // Without its types the stage is no longer Ready. What a kept transform still holds is
    // untouched; Flush is the call that drops it.
    if (dropTransform) m_transform.reset();
    m_inputType.reset();
    m_outputType.reset();
    m_clock = 0;
}
