#ifndef AUDIO_PLATFORM_AUDIO_TRANSFORM_STAGE_H
#define AUDIO_PLATFORM_AUDIO_TRANSFORM_STAGE_H

#include <cstdint>
#include <memory>

#include "audio_transform.h"

// What can fail in a stage. The first three are the sample plumbing, worded the same for
// every stage; the others are the steps of the push/pull loop, worded by each stage.
enum class AudioStageStep : uint8_t {
    InputAllocate,   // the input buffer could not be made
    NoTransform,     // output asked of a stage without a transform
    OutputInfo,      // the transform did not say how large its output is
    OutputAllocate,  // the output buffer could not be made
    InputBuffer,
    Input,
    OutputBuffer,
    Output,
    Handling,
};

// The words a stage reports its failed loop steps with.
struct AudioStageLabels {
    const char* inputBuffer;
    const char* input;
    const char* outputBuffer;
    const char* output;
    const char* handling;

    const char* For(AudioStageStep step) const;
};

// Where a stage's output goes, and its failures.
class IAudioStageOutput {
public:
    // Bytes the next output may hold; below two, the stage stops pulling until its next input
    // (the transform keeps what it could not hand over).
    virtual uint32_t OutputRoom() const { return UINT32_MAX; }
    // One output buffer of the transform, valid during the call.
    virtual void OnStageOutput(const uint8_t* data, uint32_t length) = 0;
    // A step failed with `result`; label is the stage's word for it (null for the plumbing
    // steps, which are worded alike for all stages).
    virtual void OnStageFailure(AudioStageStep step, const char* label, AudioResult result) = 0;

protected:
    ~IAudioStageOutput() = default;
};

// One streaming transform with what it needs around it: its media types, the running time
// of its input, the push/pull loop and the samples it reuses, so a steady stream allocates
// nothing. Output goes to the stage's output as it comes.
class CAudioTransformStage {
public:
    CAudioTransformStage(IAudioStageOutput& output, const AudioStageLabels& labels)
        : m_output(output), m_labels(labels) {}

    std::unique_ptr<IAudioTransform>& Transform() { return m_transform; }
    IAudioTransform* TransformPtr() const { return m_transform.get(); }
    std::unique_ptr<CAudioMediaType>& InputType() { return m_inputType; }
    std::unique_ptr<CAudioMediaType>& OutputType() { return m_outputType; }
    bool Ready() const { return m_transform && m_inputType && m_outputType; }
    const AudioStageLabels& Labels() const { return m_labels; }

    // Times `bytes` of 16-bit PCM at rate and channels on the stage's clock, hands them to the
    // transform and pulls everything it can give. AT_S_OK, or the result of the failed step.
    AudioResult Process(const uint8_t* data, uint32_t bytes, uint32_t rate, uint32_t channels);
    // Pulls output until the transform needs more input (AT_E_NEED_MORE_INPUT), the output
    // has no room (AT_S_OK) or a step fails. Loop failures are reported only when `report`.
    AudioResult Pull(bool report);
    // End of stream: the transform gives what it holds to the next Pull calls.
    AudioResult Drain();

    // Forgets the stream: what the transform holds, and the running time.
    void Flush();
    // Forgets the types and the running time; the transform stays unless `dropTransform`.
    void Reset(bool dropTransform);

private:
    AudioResult FillInput(const uint8_t* data, uint32_t bytes);
    AudioResult PrepareOutput(AudioOutputDataBuffer& output);

    IAudioStageOutput& m_output;
    const AudioStageLabels& m_labels;
    std::unique_ptr<IAudioTransform> m_transform;
    std::unique_ptr<CAudioMediaType> m_inputType;
    std::unique_ptr<CAudioMediaType> m_outputType;
    int64_t m_clock = 0;  // 100 ns units
    CAudioSample m_inputSample;
    CAudioSample m_outputSample;
};

#endif
