// The transform stage around any transform: input timed on its clock, output pulled within
// the room its output has (what does not fit stays in the transform), failures reported with
// the stage's own words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_platform.h"
#include "audio_transform_stage.h"
#include "transform_test_helpers.h"

namespace {

// All labels differ, so the text recorded by the collector tells which step of the stage failed.
const AudioStageLabels kLabels{"in-buffer ", "in ", "out-buffer ", "out ", "handling "};

struct Collector : IAudioStageOutput {
    // UINT32_MAX stands for unlimited room and is returned without subtracting. Otherwise room
    // shrinks as bytes arrive, and clearing `bytes` opens it again. The subtraction is unsigned,
    // so `bytes` must not be longer than `capacity`.
    uint32_t OutputRoom() const override {
        return capacity == UINT32_MAX ? capacity : capacity - static_cast<uint32_t>(bytes.size());
    }
    void OnStageOutput(const uint8_t* data, uint32_t length) override {
        bytes.insert(bytes.end(), data, data + length);
        ++outputs;
    }
    void OnStageFailure(AudioStageStep, const char* label, AudioResult) override {
        // A failure may come without a label; it is recorded as "plumbing" so that its place in
        // the sequence stays visible.
        failures.push_back(label ? label : "plumbing");
    }
    uint32_t capacity = UINT32_MAX;
    std::vector<uint8_t> bytes;
    size_t outputs = 0;
    std::vector<std::string> failures;
};

// Passes input through in pieces of at most `piece` bytes; records the times it was given.
class PassThrough final : public IAudioTransform {
public:
    // Any result other than AT_S_OK is returned by every ProcessInput, before the time or the
    // bytes are recorded.
    explicit PassThrough(AudioResult inputResult = AT_S_OK) : m_inputResult(inputResult) {}
    AudioResult GetInputAvailableType(uint32_t, uint32_t, CAudioMediaType&) const override { return AT_S_OK; }
    AudioResult GetOutputAvailableType(uint32_t, uint32_t, CAudioMediaType&) const override { return AT_S_OK; }
    AudioResult SetInputType(uint32_t, const CAudioMediaType&) override { return AT_S_OK; }
    AudioResult SetOutputType(uint32_t, const CAudioMediaType&) override { return AT_S_OK; }
    AudioResult GetOutputStreamInfo(uint32_t, AudioOutputStreamInfo& info) const override {
        info.cbSize = 4096;
        return AT_S_OK;
    }
    AudioResult ProcessInput(uint32_t, const CAudioSample& sample) override {
        if (m_inputResult != AT_S_OK) return m_inputResult;
        times.push_back(sample.sampleTime);
        const CAudioMediaBuffer* buffer = sample.GetBufferByIndex(0);
        m_held.insert(m_held.end(), buffer->Data(), buffer->Data() + buffer->CurrentLength());
        return AT_S_OK;
    }
    AudioResult ProcessOutput(uint32_t, AudioOutputDataBuffer& output) override {
        if (m_held.empty()) return AT_E_NEED_MORE_INPUT;
        CAudioMediaBuffer& buffer = output.sample->Buffer();
        // The caller's buffer sets the size of a piece: what exceeds MaxLength stays in m_held for
        // the next call. This lets the test see whether the stage limits the buffer to its
        // output's room.
        const uint32_t n = std::min<uint32_t>(buffer.MaxLength(), static_cast<uint32_t>(m_held.size()));
        std::memcpy(buffer.Data(), m_held.data(), n);
        buffer.SetCurrentLength(n);
        m_held.erase(m_held.begin(), m_held.begin() + n);
        return AT_S_OK;
    }
    AudioResult Drain() override { return AT_S_OK; }
    void Flush() override { m_held.clear(); }

    std::vector<int64_t> times;

private:
    AudioResult m_inputResult;
    std::vector<uint8_t> m_held;
};

TEST(AudioTransformStage, OutputBeyondTheRoomStaysInTheTransformAndInputRunsOnTheClock) {
    Collector output;
    CAudioTransformStage stage(output, kLabels);
    // The stage takes ownership; the raw pointer is kept only to read the recorded times and is
    // valid while the stage holds the transform.
    auto* transform = new PassThrough;
    stage.Transform().reset(transform);
    std::vector<uint8_t> frame(1920);  // 20 ms of 48 kHz mono
    // The pattern repeats every 256 bytes, and 1000 is no multiple of that, so losing or repeating
    // the first 1000 bytes would show in the comparison.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);

    // A destination of 1000 bytes takes 1000 of the frame's 1920; the rest comes with the
    // next pull, nothing is lost on the way.
    output.capacity = 1000;
    ASSERT_EQ(stage.Process(frame.data(), static_cast<uint32_t>(frame.size()), 48000, 1), AT_S_OK);
    std::vector<uint8_t> received = output.bytes;
    EXPECT_EQ(received.size(), 1000u);
    output.bytes.clear();
    // Running dry is the normal end of a pull. The cleared collector has 1000 bytes of room again,
    // enough for the remaining 920.
    EXPECT_EQ(stage.Pull(true), AT_E_NEED_MORE_INPUT);
    received.insert(received.end(), output.bytes.begin(), output.bytes.end());
    EXPECT_EQ(received, frame);
    output.capacity = UINT32_MAX;

    ASSERT_EQ(stage.Process(frame.data(), static_cast<uint32_t>(frame.size()), 48000, 1), AT_S_OK);
    ASSERT_EQ(stage.Process(frame.data(), 960, 48000, 2), AT_S_OK);  // 5 ms of stereo
    // Times are in units of 100 ns: 1920 bytes are 960 mono samples, 20 ms at 48 kHz, or 200000.
    // Each input is stamped with its start, so the length of the stereo piece does not show here.
    EXPECT_EQ(transform->times, (std::vector<int64_t>{0, 200000, 400000}));
    stage.Flush();
    ASSERT_EQ(stage.Process(frame.data(), 960, 48000, 1), AT_S_OK);
    EXPECT_EQ(transform->times.back(), 0) << "a flushed stage starts its clock again";
    EXPECT_TRUE(output.failures.empty());
}

TEST(AudioTransformStage, FailuresAreReportedWithTheStagesLabels) {
    Collector output;
    CAudioTransformStage stage(output, kLabels);
    EXPECT_EQ(stage.Process(nullptr, 0, 48000, 1), AT_E_FAIL) << "no transform";
    EXPECT_EQ(stage.Pull(true), AT_E_INVALID_ARG);
    stage.Transform().reset(new PassThrough(AT_E_INVALID_TYPE));
    const uint8_t bytes[4] = {};
    EXPECT_EQ(stage.Process(bytes, 4, 48000, 1), AT_E_INVALID_TYPE);
    // The failures appear in call order: processing without a transform has no label, pulling
    // without one names the output buffer, and the refused input names the input step.
    EXPECT_EQ(output.failures, (std::vector<std::string>{"plumbing", "out-buffer ", "in "}));
}

}  // namespace
