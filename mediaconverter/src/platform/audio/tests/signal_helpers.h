/*
 * Makes and measures test signals: Sine produces interleaved 16-bit PCM, FillSample copies it into
 * a sample for a transform, and ZeroCrossingFrequency estimates the pitch of what comes out.
 */
#ifndef AUDIO_PLATFORM_TESTS_SIGNAL_HELPERS_H
#define AUDIO_PLATFORM_TESTS_SIGNAL_HELPERS_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio_transform.h"

inline std::vector<int16_t> Sine(double frequency, uint32_t rate, size_t frames, double amplitude = 0.5,
                                 uint32_t channels = 1) {
    std::vector<int16_t> pcm(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            // Channel c runs at (c + 1) times the base frequency, so channels can be told apart.
            const double v = amplitude * std::sin(2 * M_PI * frequency * (c + 1) * static_cast<double>(i) / rate);
            pcm[i * channels + c] = static_cast<int16_t>(std::lround(v * 32767));
        }
    }
    return pcm;
}

// Frequency from the zero crossings of one channel over [begin, end) frames.
template <class T>
double ZeroCrossingFrequency(const std::vector<T>& pcm, uint32_t rate, size_t begin, size_t end,
                             uint32_t channels = 1, uint32_t channel = 0) {
    size_t crossings = 0;
    for (size_t i = begin + 1; i < end; ++i) {
        const T a = pcm[(i - 1) * channels + channel];
        const T b = pcm[i * channels + channel];
        if ((a < 0) != (b < 0)) ++crossings;
    }
    // A sine crosses zero twice per cycle: about 1000 crossings in 24000 frames at 48000 Hz are
    // 500 cycles in half a second, so 1000 Hz. `end` must be greater than `begin`.
    return crossings / 2.0 * rate / static_cast<double>(end - begin);
}

inline void FillSample(CAudioSample& sample, const int16_t* pcm, size_t values) {
    CAudioMediaBuffer& buffer = sample.Buffer();
    // Sizes are in bytes, two per value. A failed ASSERT returns from this helper only, leaving
    // the sample unfilled.
    ASSERT_EQ(buffer.Allocate(static_cast<uint32_t>(values * 2)), AT_S_OK);
    std::memcpy(buffer.Data(), pcm, values * 2);
    buffer.SetCurrentLength(static_cast<uint32_t>(values * 2));
    sample.AddBuffer();
}

#endif
