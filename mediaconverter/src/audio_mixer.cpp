/*
 * Turns the frames of up to three inputs into one output frame. Mix runs three passes whose order
 * matters: levels from the inputs, weight steps from the levels, then the weighted and limited
 * sum. A lone input skips all three and is copied without limiting.
 */
#include "audio_mixer.h"

#include <algorithm>
#include <cmath>

namespace vyr {

CAudioMixer::CAudioMixer(uint32_t frameLength)
    : m_n(frameLength), m_rampLength(frameLength >= 2 ? 1 : frameLength / 2) {}

float CAudioMixer::Limit(float s) {
    const float a = std::fabs(s);
    if (a <= 0.75f) return s;
    if (a > 1.25f) return s / a;
    // An input of 1.0 gives x = 0.25 and y = 0.75 + 0.25 / 1.25 = 0.95. At 1.25 the curve reaches
    // exactly 1, so it meets the flat part without a jump.
    const float x = a - 0.75f;
    const float y = 0.75f + x / (4.0f * x * x + 1.0f);
    return std::signbit(s) ? -y : y;
}

int CAudioMixer::Mix(const float* const* inputs, uint32_t count, float* out) {
    if (!out) return -1;
    m_activeInputs = count;
    if (count == 1) {
        if (inputs[0]) {
            m_weightSteps[0] = 0;
            m_weights[0] = 1.0f;
            std::copy(inputs[0], inputs[0] + m_n, out);
            return 0;
        }
        std::fill(out, out + m_n, 0.0f);
        return -1;
    }
    if (count > m_maxInputs) return -2;
    for (uint32_t i = 0; i < count; ++i) m_inputs[i] = inputs[i];
    UpdateLevels();
    UpdateWeightSteps();
    MixFrame(out);
    return 0;
}

// A level of 0.8 followed by a peak of 0.4 falls only to 0.75 * 0.8 + 0.25 * 0.4 = 0.7, while a
// missing input drops to 0 at once.
void CAudioMixer::UpdateLevels() {
    m_levelSum = 0;
    for (uint32_t i = 0; i < m_activeInputs; ++i) {
        const float* x = m_inputs[i];
        if (!x) {
            m_levels[i] = 0;
        } else {
            // Every second sample is enough to follow the envelope.
            float peak = 0;
            for (uint32_t t = 0; t < m_n; t += 2) peak = std::max(peak, std::fabs(x[t]));
            // Rise at once, fall slowly.
            m_levels[i] = m_levels[i] > peak ? m_oldLevelFactor * m_levels[i] + m_newPeakFactor * peak : peak;
        }
        m_levelSum += m_levels[i];
    }
}

void CAudioMixer::UpdateWeightSteps() {
    for (uint32_t i = 0; i < m_activeInputs; ++i) {
        // Levels of 0.9 and 0.6 sum to 1.5 and give targets 0.6 and 0.4. The test also keeps
        // silence from dividing by zero.
        const float target = m_levelSum > 1.0f ? m_levels[i] / m_levelSum : 1.0f;
        // A one-sample frame has no ramp; its weights are never stepped.
        m_weightSteps[i] = m_rampLength ? (target - m_weights[i]) / static_cast<float>(m_rampLength) : 0.0f;
    }
}

void CAudioMixer::MixFrame(float* out) {
    const uint32_t ramp = std::min(m_n, m_rampLength);
    uint32_t t = 0;
    for (; t < ramp; ++t) {
        float acc = 0;
        for (uint32_t j = 0; j < m_activeInputs; ++j) {
            // Stepped even when the input is missing, so its weight still reaches the target.
            m_weights[j] += m_weightSteps[j];
            if (m_inputs[j]) acc += m_inputs[j][t] * m_weights[j];
        }
        out[t] = Limit(acc);
    }
    for (; t < m_n; ++t) {
        float acc = 0;
        for (uint32_t j = 0; j < m_activeInputs; ++j) {
            if (m_inputs[j]) acc += m_inputs[j][t] * m_weights[j];
        }
        out[t] = Limit(acc);
    }
}

}  // namespace vyr
