#ifndef TESTS_UNIT_AUDIO_TEST_SIGNALS_H
#define TESTS_UNIT_AUDIO_TEST_SIGNALS_H

// Test signals made by outside tools (espeak-ng, sox, ffmpeg) at test time, and the
// measures the audio tests judge decoded audio by.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace vyr {

// Scratch file names private to this process: the test executables run in parallel.
inline std::string ScratchPath(const std::string& name) {
    return testing::TempDir() + std::to_string(getpid()) + "_" + name;
}

// A scratch file removed when the test is done with it.
struct ScratchFile {
    explicit ScratchFile(const std::string& name) : path(ScratchPath(name)) {}
    ~ScratchFile() { std::remove(path.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string path;
};

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline std::vector<int16_t> ReadPcm16(const std::string& path) {
    const std::string bytes = ReadWholeFile(path);
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

// A phrase spoken by espeak-ng, made 16-bit mono at `rate` and scaled by `gain` with sox.
inline std::vector<int16_t> Speech(const std::string& text, uint32_t rate, double gain) {
    const std::string wav = ScratchPath("speech.wav"), raw = ScratchPath("speech.raw");
    const std::string command = "espeak-ng -w '" + wav + "' '" + text + "' && sox '" + wav + "' -r " +
                                std::to_string(rate) + " -c 1 -b 16 -e signed-integer -t raw '" + raw + "' vol " +
                                std::to_string(gain);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<int16_t> pcm = ReadPcm16(raw);
    std::remove(wav.c_str());
    std::remove(raw.c_str());
    return pcm;
}

// 16-bit mono at `rate` from an ffmpeg lavfi source, e.g. "sine=frequency=440:duration=2".
inline std::vector<int16_t> FfmpegSignal(const std::string& source, uint32_t rate) {
    const std::string raw = ScratchPath("lavfi.raw");
    const std::string command = "ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i '" + source + "' -ac 1 -ar " +
                                std::to_string(rate) + " -f s16le -acodec pcm_s16le '" + raw + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<int16_t> pcm = ReadPcm16(raw);
    std::remove(raw.c_str());
    return pcm;
}

struct Match {
    double correlation = 0;
    long lag = 0;
};

// Normalised cross-correlation of `decoded` against `reference` at one lag.
inline double CorrelationAt(const std::vector<float>& reference, const std::vector<float>& decoded, long lag,
                            size_t limit = SIZE_MAX) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < reference.size() && i < limit && i + static_cast<size_t>(lag) < decoded.size(); ++i) {
        const double x = reference[i], y = decoded[i + static_cast<size_t>(lag)];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

// Best normalised cross-correlation of `decoded` against `reference` for lags 0..maxLag.
// The lag is found on the first `window` samples; the correlation is then taken over all.
inline Match BestMatch(const std::vector<float>& reference, const std::vector<float>& decoded, long maxLag,
                       size_t window = SIZE_MAX) {
    Match best;
    for (long lag = 0; lag <= maxLag; ++lag) {
        const double c = CorrelationAt(reference, decoded, lag, window);
        if (c > best.correlation) best = {c, lag};
    }
    if (window != SIZE_MAX) best.correlation = CorrelationAt(reference, decoded, best.lag);
    return best;
}

inline double ZeroCrossingFrequency(const std::vector<float>& pcm, uint32_t rate, size_t begin, size_t end) {
    size_t crossings = 0;
    for (size_t i = begin + 1; i < end; ++i) {
        if ((pcm[i - 1] < 0) != (pcm[i] < 0)) ++crossings;
    }
    return crossings / 2.0 * rate / static_cast<double>(end - begin);
}

// Root mean square of pcm[begin, end).
inline double Rms(const std::vector<float>& pcm, size_t begin, size_t end) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = begin; i < end && i < pcm.size(); ++i, ++n) sum += static_cast<double>(pcm[i]) * pcm[i];
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

// Amplitude of the `frequency` component of pcm[begin, end) (Goertzel), for a tone present
// all through the span.
inline double ToneAmplitude(const std::vector<float>& pcm, uint32_t rate, double frequency, size_t begin, size_t end) {
    const double w = 2 * M_PI * frequency / rate;
    double s1 = 0, s2 = 0;
    size_t n = 0;
    for (size_t i = begin; i < end && i < pcm.size(); ++i, ++n) {
        const double s0 = pcm[i] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return n ? 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n) : 0;
}

}  // namespace vyr

#endif
