/*
 * Feeds float audio to CMediaAudioConverterWin and judges the AAC frames handed to a collecting
 * writer. EncodeFrame passes frames on as they fill up and Close drains the rest, so full frame
 * totals are checked after Close. Where the sound matters, the frames are decoded with FFmpeg and
 * the result is measured for length and pitch, and in one test for peak. The last two tests switch
 * off the encoder or the platform through global hooks and must switch them on again.
 */
#include "media_audio_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "aac_ffmpeg_judge.h"
#include "audio_platform_test_seam.h"
#include "trace_capture.h"

namespace vyr {
namespace {

using Frame = std::vector<uint8_t>;

// Copies the bytes of every frame, so tests can count, compare and decode them after the converter
// is gone. The 1024 samples are the length of one AAC frame.
struct CollectingWriter : IAudioFrameWriter {
    void WriteAudioFrame(const uint8_t* data, uint32_t length, uint32_t samples) override {
        frames.emplace_back(data, data + length);
        EXPECT_EQ(samples, 1024u);
    }
    std::vector<Frame> frames;
};

AudioSampleFormat Format(int32_t rate, int32_t channels = 1) {
    AudioSampleFormat format{};
    format.channels = channels;
    format.sampleRate = rate;
    format.bitsPerSample = 16;
    return format;
}

// start sets the phase: passing the position of each frame makes the pieces join into one unbroken
// sine, without jumps that would disturb the pitch measurement.
std::vector<float> Sine(double frequency, uint32_t rate, size_t count, size_t start = 0, double amplitude = 0.5) {
    std::vector<float> x(count);
    for (size_t i = 0; i < count; ++i) {
        x[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(start + i) / rate));
    }
    return x;
}

// Feeds `seconds` of a sine as mixed frames of `frameSamples`.
void EncodeSine(CMediaAudioConverterWin& converter, const AudioSampleFormat& format, uint32_t frameSamples,
                double seconds, double frequency = 1000) {
    const auto rate = static_cast<uint32_t>(format.sampleRate);
    // Counts one value per sample time whatever the channel count, as the frames are already
    // mixed: 2 s at 44100 Hz is 88200 values for two channels as well.
    const auto total = static_cast<size_t>(seconds * rate);
    for (size_t at = 0; at + frameSamples <= total; at += frameSamples) {
        const std::vector<float> frame = Sine(frequency, rate, frameSamples, at);
        converter.EncodeFrame(format, frame.data(), frameSamples);
    }
}

double ZeroCrossingFrequency(const std::vector<float>& pcm, uint32_t rate, size_t begin, size_t end) {
    size_t crossings = 0;
    for (size_t i = begin + 1; i < end; ++i) {
        if ((pcm[i - 1] < 0) != (pcm[i] < 0)) ++crossings;
    }
    // A sine changes sign twice per cycle: 2000 changes over 48000 samples at 48000 Hz give 1000
    // Hz. end must be above begin.
    return crossings / 2.0 * rate / static_cast<double>(end - begin);
}

TEST(MediaAudioConverter, ConvertsToPcm16WithTruncationAndSaturation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> in = {1.0f, -1.0f, 2.0f, -3.0f, 0.5f, -0.5f, 0.99999f, -0.00002f, nan, 0.0f};
    // The scale is 32768 and the fraction is cut: 0.99999 gives 32767.67 and so 32767, -0.00002
    // gives -0.66 and so 0. 1.0 would be 32768 and is held at 32767, and NaN becomes silence.
    const std::vector<int16_t> expected = {32767, -32768, 32767, -32768, 16384, -16384, 32767, 0, 0, 0};
    std::vector<int16_t> out;
    ASSERT_TRUE(CMediaAudioConverterWin::ConvertToPcm16(in.data(), static_cast<uint32_t>(in.size()), 1, out));
    EXPECT_EQ(out, expected);
    // Every channels-th value; the buffer follows the frame length.
    ASSERT_TRUE(CMediaAudioConverterWin::ConvertToPcm16(in.data(), 5, 2, out));
    // Length 5 over 2 channels leaves 2 values, from positions 0 and 2 (1.0 and 2.0).
    EXPECT_EQ(out, (std::vector<int16_t>{32767, 32767}));
    ASSERT_TRUE(CMediaAudioConverterWin::ConvertToPcm16(in.data(), 3, 0, out));
    // Zero channels counts as one, so all three values are kept.
    EXPECT_EQ(out.size(), 3u);
}

TEST(MediaAudioConverter, TrackConfigurationFollowsTheInputRate) {
    struct Case {
        int32_t rate;
        uint32_t track;
        uint8_t b0, b1;
    };
    for (const Case& c : {Case{48000, 48000, 0x11, 0x88}, Case{44100, 44100, 0x12, 0x08},
                          Case{16000, 48000, 0x11, 0x88}, Case{96000, 48000, 0x11, 0x88}, Case{0, 48000, 0x11, 0x88}}) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(CMediaAudioConverterWin::TrackSampleRate(c.rate), c.track);
        // The configuration follows the track rate, so 16000, 96000 and 0 share the bytes of
        // 48000.
        const auto asc = CMediaAudioConverterWin::TrackAudioSpecificConfig(c.track);
        EXPECT_EQ(asc[0], c.b0);
        EXPECT_EQ(asc[1], c.b1);
    }
}

TEST(MediaAudioConverter, FramesOf48kMonoBecomeDecodableAacFramesAsTheyComplete) {
    TraceCapture trace(2);
    CollectingWriter writer;
    CMediaAudioConverterWin converter(&writer);
    EXPECT_TRUE(converter.Init());
    const AudioSampleFormat format = Format(48000);
    const uint32_t total = 48000 * 2;
    size_t previous = 0;
    for (uint32_t at = 0; at < total; at += 960) {
        const std::vector<float> frame = Sine(1000, 48000, 960, at);
        converter.EncodeFrame(format, frame.data(), 960);
        EXPECT_LE(writer.frames.size() - previous, 1u);  // 960 samples never complete two frames
        previous = writer.frames.size();
    }
    EXPECT_FALSE(converter.HasResampler());
    EXPECT_EQ(converter.EncoderFormat().sampleRate, 48000);
    EXPECT_EQ(converter.EncoderFormat().channels, 1);
    // Held back until the drain: the last partial frame and the encoder's delay.
    EXPECT_LT(writer.frames.size(), total / 1024 + 1);
    converter.Close();
    // 96000 samples fill 93.75 frames, rounded up to 94, and the encoder's delay adds one more:
    // 95.
    EXPECT_EQ(writer.frames.size(), (total + 1023) / 1024 + 1);
    EXPECT_EQ(trace.Count("CMediaAudioConverterWin AAC MFT encoder successfully initialized. this="), 1u);
    EXPECT_EQ(
        trace.Count("CMediaAudioConverterWin SetInputMediaType sample rate = 48000, channel = 1, bits = 16 this="), 1u);

    const Decoded decoded = DecodeWithFfmpeg(writer.frames, 48000, "mono48k");
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.errors, "");
    ASSERT_GE(decoded.pcm.size(), total);
    // Measures the middle second, away from the delay at the start and the padding at the end.
    EXPECT_NEAR(ZeroCrossingFrequency(decoded.pcm, 48000, 24000, 72000), 1000.0, 2.0);
}

TEST(MediaAudioConverter, OtherRatesKeepTimeAndPitch) {
    struct Case {
        int32_t rate;
        int32_t channels;
        uint32_t frameSamples;
    };
    for (const Case& c : {Case{16000, 1, 320}, Case{44100, 1, 441}, Case{44100, 2, 882}, Case{8000, 1, 160},
                          Case{22050, 1, 441}, Case{32000, 2, 640}, Case{96000, 1, 1920}, Case{48000, 1, 4800}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels << ", frames of " << c.frameSamples);
        CollectingWriter writer;
        CMediaAudioConverterWin converter(&writer);
        const AudioSampleFormat format = Format(c.rate, c.channels);
        const double seconds = 2.0;
        EncodeSine(converter, format, c.frameSamples, seconds, 700);
        converter.Close();
        const uint32_t track = CMediaAudioConverterWin::TrackSampleRate(c.rate);
        // Counted at the track rate: 2 s at 16000 Hz is 32000 values in but 96000 in the track.
        const auto fed = static_cast<size_t>(seconds * track);
        // Everything fed is in the track, plus at most one padded frame and the encoder's delay.
        EXPECT_GE(writer.frames.size() * 1024, fed + 1024);
        // For 96000 the limits are 97024 and 98048; 95 frames hold 97280.
        EXPECT_LE(writer.frames.size() * 1024, fed + 2 * 1024);
        const Decoded decoded = DecodeWithFfmpeg(writer.frames, track, "rates");
        EXPECT_EQ(decoded.exitCode, 0);
        EXPECT_EQ(decoded.errors, "");
        ASSERT_GE(decoded.pcm.size(), fed);
        EXPECT_NEAR(ZeroCrossingFrequency(decoded.pcm, track, track / 4, fed - track / 4), 700.0, 2.0);
        float peak = 0;
        for (size_t i = track / 4; i < fed - track / 4; ++i) peak = std::max(peak, std::fabs(decoded.pcm[i]));
        EXPECT_NEAR(peak, 0.5f, 0.05f);
    }
}

TEST(MediaAudioConverter, ResamplerIsMadeOnceAndItsWarningThinned) {
    TraceCapture trace(1);
    CollectingWriter writer;
    CMediaAudioConverterWin converter(&writer);
    const AudioSampleFormat format = Format(16000);
    // 16 samples are 1 ms, so 6000 calls make 6 s of audio yet only one warning.
    const std::vector<float> frame = Sine(500, 16000, 16);
    for (int i = 0; i < 6000; ++i) converter.EncodeFrame(format, frame.data(), 16);
    EXPECT_TRUE(converter.HasResampler());
    EXPECT_EQ(converter.EncoderFormat().sampleRate, 48000);
    EXPECT_EQ(trace.Count("CMediaAudioConverterWin audio sampleRate:16000 ,need upSample, because MFT AAC Encoder "
                          "only support 48K and 44.1K, this="),
              1u);
    EXPECT_EQ(trace.Lines().size(), 1u);
    converter.Close();
    // Each input sample becomes 3 at 48000 Hz: 288000 samples, 282 frames rounded up, plus one.
    EXPECT_EQ(writer.frames.size(), (6000u * 16 * 3 + 1023) / 1024 + 1);
}

TEST(MediaAudioConverter, NothingOfOneRecordingLeaksIntoTheNext) {
    // The reference: the same half second at 44100 Hz from a converter that has recorded nothing
    // before. The second recording below must match it byte for byte, so leftover samples or
    // encoder state from the first would show.
    CollectingWriter fresh;
    {
        CMediaAudioConverterWin converter(&fresh);
        EncodeSine(converter, Format(44100), 441, 0.5, 300);
        converter.Close();
    }
    CollectingWriter writer;
    CMediaAudioConverterWin converter(&writer);
    EncodeSine(converter, Format(16000), 320, 1.0, 1000);
    converter.Close();
    const size_t first = writer.frames.size();
    EXPECT_EQ(first, (48000u + 1023) / 1024 + 1);
    // Another rate: the encoder is set up again for it, and starts from silence.
    EncodeSine(converter, Format(44100), 441, 0.5, 300);
    EXPECT_FALSE(converter.HasResampler());
    converter.Close();
    const std::vector<Frame> second(writer.frames.begin() + static_cast<std::ptrdiff_t>(first), writer.frames.end());
    EXPECT_EQ(second, fresh.frames);
    // Reset drops what is held without writing it.
    EncodeSine(converter, Format(48000), 960, 0.5);
    // Taken after feeding, since complete frames are already written. After Reset, Close finds
    // nothing held and adds not even the delay frame.
    const size_t beforeReset = writer.frames.size();
    converter.Reset();
    converter.Close();
    EXPECT_EQ(writer.frames.size(), beforeReset);
}

TEST(MediaAudioConverter, MissingEncoderLosesFramesAndIsRetried) {
    TraceCapture trace(0);
    CollectingWriter writer;
    CMediaAudioConverterWin converter(&writer);
    SetAacEncoderMissingForTesting(true);
    const std::vector<float> frame = Sine(1000, 48000, 960);
    // Each call tries to set up the encoder again and fails, so three frames give three of each
    // trace line, and their audio is lost.
    for (int i = 0; i < 3; ++i) converter.EncodeFrame(Format(48000), frame.data(), 960);
    SetAacEncoderMissingForTesting(false);
    EXPECT_EQ(trace.Count("CMediaAudioConverterWin Fail at getting the AAC encoder. AAC transform encoder could not "
                          "be initialized this="),
              3u);
    EXPECT_EQ(trace.Count("CMediaAudioConverterWin InitializeMFTEncoder ,hr="), 3u);
    EXPECT_FALSE(converter.HasEncoder());
    EncodeSine(converter, Format(48000), 960, 1.0);
    converter.Close();
    EXPECT_TRUE(converter.HasEncoder());
    // Exactly 48 frames for the 1 s sent after the encoder came back; the three lost frames add
    // nothing.
    EXPECT_EQ(writer.frames.size(), (48000u + 1023) / 1024 + 1);
}

TEST(MediaAudioConverter, InitFailsWhenThePlatformIsMissing) {
    TraceCapture trace(0);
    // A null writer will do because no audio is encoded.
    CMediaAudioConverterWin converter(nullptr);
    EXPECT_TRUE(converter.Init());
    SetAudioPlatformUnavailableForTesting(true);
    // Init checks the platform again although it succeeded before, and a failure does not last:
    // the last call succeeds.
    EXPECT_FALSE(converter.Init());
    SetAudioPlatformUnavailableForTesting(false);
    EXPECT_EQ(trace.Count("Load library Mfplat.dll failed! this="), 1u);
    EXPECT_TRUE(converter.Init());
}

}  // namespace
}  // namespace vyr
