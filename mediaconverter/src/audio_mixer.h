#ifndef MEDIACONVERTER_AUDIO_MIXER_H
#define MEDIACONVERTER_AUDIO_MIXER_H

#include <cstdint>

namespace vyr {

// Mixes one frame of each active input into one mono frame. Inputs are weighted by their
// recent peak levels so that the sum stays near full scale, and the sum goes through a soft
// limiter. Single precision throughout; levels and weights carry over from frame to frame.
class CAudioMixer {
public:
    static constexpr uint32_t kMaxInputs = 3;

    explicit CAudioMixer(uint32_t frameLength);

    // inputs[i] is input i's frame of frameLength values, or null when it has none.
    // 0 on success; -1 when out is null, or count is 1 and input 0 is missing (out is then
    // silence); -2 when count exceeds kMaxInputs.
    int Mix(const float* const* inputs, uint32_t count, float* out);

    // The soft limiter: identity up to 0.75, a smooth knee up to 1.25, then +-1.
    static float Limit(float s);

    uint32_t FrameLength() const { return m_n; }
    float Level(uint32_t input) const { return m_levels[input]; }
    float Weight(uint32_t input) const { return m_weights[input]; }
    float LevelSum() const { return m_levelSum; }

private:
    void UpdateLevels();
    void UpdateWeightSteps();
    void MixFrame(float* out);

    uint32_t m_maxInputs = kMaxInputs;
    uint32_t m_n;
    uint32_t m_rampLength;
    float m_weightSteps[kMaxInputs] = {0, 0, 0};
    float m_weights[kMaxInputs] = {1.0f, 0, 0};
    float m_levels[kMaxInputs] = {0, 0, 0};
    float m_levelSum = 0;
    const float* m_inputs[kMaxInputs] = {nullptr, nullptr, nullptr};
    uint32_t m_activeInputs = 0;
    float m_oldLevelFactor = 0.75f;
    float m_newPeakFactor = 0.25f;
};

}  // namespace vyr

#endif
