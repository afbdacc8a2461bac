/*
 * Drives any audio transform with generated PCM and collects its output. Stream is the main path:
 * it cuts the signal into samples with FillSample, pulls with PullAll after each one, then drains
 * and pulls the rest. The types must be set on the transform beforehand. Concatenate16 and
 * ZeroCrossingFrequency then turn the collected bytes into values and a pitch to check.
 */
#ifndef AUDIO_PLATFORM_TESTS_TRANSFORM_TEST_HELPERS_H
#define AUDIO_PLATFORM_TESTS_TRANSFORM_TEST_HELPERS_H

#include <gtest/gtest.h>

#include <algorithm>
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
double ZeroCrossingFrequency(const std::vector<T>& pcm, uint32_t rate, size_t begin, size_t end, uint32_t channels = 1,
                             uint32_t channel = 0) {
    size_t crossings = 0;
    for (size_t i = begin + 1; i < end; ++i) {
        const T a = pcm[(i - 1) * channels + channel];
        const T b = pcm[i * channels + channel];
        if ((a < 0) != (b < 0)) ++crossings;
    }
    // Two crossings make one cycle, and (end - begin) / rate is the time they took. Short ranges
    // are coarse: over one second, one crossing more or less shifts the result by 0.5 Hz.
    return crossings / 2.0 * rate / static_cast<double>(end - begin);
}

inline void FillSample(CAudioSample& sample, const int16_t* pcm, size_t values) {
    CAudioMediaBuffer& buffer = sample.Buffer();
    ASSERT_EQ(buffer.Allocate(static_cast<uint32_t>(values * 2)), AT_S_OK);
    std::memcpy(buffer.Data(), pcm, values * 2);
    buffer.SetCurrentLength(static_cast<uint32_t>(values * 2));
    sample.AddBuffer();
}

using Chunk = std::vector<uint8_t>;

// Pulls output until the transform needs more input, keeping each output's bytes.
inline void PullAll(IAudioTransform& transform, std::vector<Chunk>& chunks) {
    AudioOutputStreamInfo info;
    ASSERT_EQ(transform.GetOutputStreamInfo(0, info), AT_S_OK);
    // One sample, sized to what the transform asks for, serves every pull, so its bytes are copied
    // out before the next call overwrites them.
    CAudioSample sample;
    ASSERT_EQ(sample.Buffer().Allocate(info.cbSize), AT_S_OK);
    sample.AddBuffer();
    for (;;) {
        AudioOutputDataBuffer output;
        output.sample = &sample;
        const AudioResult result = transform.ProcessOutput(AT_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER, output);
        // The only normal way out of the loop; any other result but AT_S_OK fails the test and
        // ends the pull.
        if (result == AT_E_NEED_MORE_INPUT) return;
        ASSERT_EQ(result, AT_S_OK);
        const CAudioMediaBuffer& buffer = sample.Buffer();
        chunks.emplace_back(buffer.Data(), buffer.Data() + buffer.CurrentLength());
    }
}

// Feeds pcm in pieces of `chunkValues` values, pulling after each, then drains.
inline std::vector<Chunk> Stream(IAudioTransform& transform, const std::vector<int16_t>& pcm, size_t chunkValues) {
    std::vector<Chunk> chunks;
    // `chunkValues` must not be zero, or the loop would never advance. For interleaved audio it
    // should be a multiple of the channel count so that no frame is split.
    for (size_t at = 0; at < pcm.size(); at += chunkValues) {
        CAudioSample sample;
        FillSample(sample, pcm.data() + at, std::min(chunkValues, pcm.size() - at));
        EXPECT_EQ(transform.ProcessInput(0, sample), AT_S_OK);
        PullAll(transform, chunks);
    }
    EXPECT_EQ(transform.Drain(), AT_S_OK);
    PullAll(transform, chunks);
    return chunks;
}

inline std::vector<int16_t> Concatenate16(const std::vector<Chunk>& chunks) {
    std::vector<int16_t> values;
    for (const Chunk& chunk : chunks) {
        const size_t at = values.size();
        // Counts whole 16-bit values, so an odd last byte in a chunk is dropped rather than joined
        // to the next chunk.
        values.resize(at + chunk.size() / 2);
        std::memcpy(values.data() + at, chunk.data(), chunk.size() / 2 * 2);
    }
    return values;
}

#endif
