// Audio recorded as AAC through the whole recorder: three inputs in 20 ms frames, mixed,
// encoded, written, and judged by ffprobe, ffmpeg and our own reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_audio_harness.h"

namespace vyr {
namespace {

constexpr uint32_t kAacFrame = 1024;

std::string Field(const std::string& probe, const std::string& key) {
    const size_t at = probe.find(key + "=");
    if (at == std::string::npos) return "";
    const size_t start = at + key.size() + 1;
    return probe.substr(start, probe.find('\n', start) - start);
}

// Our reader and ffprobe agree on a mono AAC LC track of `timeScale` with these two
// configuration bytes, every sample one frame of 1024.
void ExpectAacTrack(const std::string& path, const AudioTrack& track, uint32_t timeScale, uint8_t b0, uint8_t b1) {
    EXPECT_EQ(track.tracks, 1u);
    EXPECT_EQ(track.timeScale, timeScale);
    EXPECT_EQ(track.objectType, 0x40);
    EXPECT_EQ(track.config, (std::vector<uint8_t>{b0, b1}));
    for (uint64_t d : track.durations) ASSERT_EQ(d, kAacFrame);
    const CommandResult probe = Probe(path);
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.err, "");
    EXPECT_EQ(Field(probe.out, "codec_name"), "aac");
    EXPECT_EQ(Field(probe.out, "profile"), "LC");
    EXPECT_EQ(Field(probe.out, "sample_rate"), std::to_string(timeScale));
    EXPECT_EQ(Field(probe.out, "channels"), "1");
}

TEST(RecordingAudioAac, SpeechOnThreeInputsIsRecordedAsTheirMix) {
    struct Case {
        uint32_t rate;
        uint8_t b0, b1;
    };
    for (const Case& c : {Case{48000, 0x11, 0x88}, Case{44100, 0x12, 0x08}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz");
        // Loud enough that the summed peaks pass full scale: the mix weighs and limits.
        std::vector<std::vector<int16_t>> inputs = {
            Speech("Good morning everybody, thank you for joining the weekly meeting", c.rate, 0.8),
            Speech("Hello from the remote office, we can hear you very well", c.rate, 0.8),
            Speech("This slide shows the plan for the next year, with milestones", c.rate, 0.8)};
        const Wire wire{static_cast<int32_t>(c.rate)};
        const uint32_t n = wire.FrameSamples();
        // Cut while all three still speak, so the last frames carry sound.
        const size_t frames = 2500 / 20;
        for (const auto& input : inputs) ASSERT_GT(input.size(), frames * n);

        const ScratchFile file("speech.mp4");
        const std::string& path = file.path;
        AudioRecorder recorder;
        recorder.Open(path);
        recorder.PutFrames(inputs, wire, 50000, 0, frames);
        recorder.Close();

        const AudioTrack track = ReadAudioTrack(path);
        ExpectAacTrack(path, track, c.rate, c.b0, c.b1);
        // Every frame handed in, one AAC frame of encoder delay, the last frame padded.
        const uint64_t fed = frames * n;
        EXPECT_GE(track.duration, fed + kAacFrame);
        EXPECT_LT(track.duration, fed + 2 * kAacFrame);

        const DecodedFile decoded = DecodeFile(path);
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.errors, "");
        // The track's edit skips the encoder's priming: a player gives the mix from its first sample.
        EXPECT_EQ(track.edits, 1u);
        EXPECT_EQ(track.mediaStart, kAacFrame);
        EXPECT_EQ(decoded.pcm.size(), track.duration - kAacFrame);
        const std::vector<float> reference = ReferenceMix(inputs, n, frames);
        const Match match = BestMatch(reference, decoded.pcm, c.rate / 10, c.rate);
        testing::Test::RecordProperty("correlation_" + std::to_string(c.rate), std::to_string(match.correlation));
        EXPECT_GE(match.correlation, 0.9);
        EXPECT_LE(std::abs(match.lag), 2);
        // The last 100 ms, which waited in the queues and the encoder when Close came.
        const std::vector<float> tail(reference.end() - 5 * n, reference.end());
        const std::vector<float> decodedTail(decoded.pcm.begin() + static_cast<long>(fed - 5 * n + match.lag),
                                             decoded.pcm.end());
        EXPECT_GE(CorrelationAt(tail, decodedTail, 0), 0.9);
        EXPECT_GT(Rms(decodedTail, 0, tail.size()), 0.5 * Rms(tail, 0, tail.size()));
    }
}

TEST(RecordingAudioAac, RatesAndLayoutsKeepTimeAndPitch) {
    struct Case {
        Wire wire;
        uint32_t timeScale;
        uint8_t b0, b1;
    };
    for (const Case& c : {Case{{16000, 1, 16}, 48000, 0x11, 0x88}, Case{{44100, 2, 16}, 44100, 0x12, 0x08},
                          Case{{96000, 1, 16}, 48000, 0x11, 0x88}, Case{{48000, 1, 32}, 48000, 0x11, 0x88},
                          Case{{32000, 2, 16}, 48000, 0x11, 0x88}}) {
        SCOPED_TRACE(testing::Message() << c.wire.rate << " Hz x" << c.wire.channels << ", " << c.wire.bits << " bits");
        const auto rate = static_cast<uint32_t>(c.wire.rate);
        // A 440 Hz tone of amplitude 1/8 on the local input; the others are silent.
        const std::vector<std::vector<int16_t>> inputs = {FfmpegSignal("sine=frequency=440:duration=2", rate),
                                                          std::vector<int16_t>(), std::vector<int16_t>()};
        const size_t frames = 2000 / 20;

        const ScratchFile file("rates.mp4");
        const std::string& path = file.path;
        AudioRecorder recorder;
        recorder.Open(path);
        recorder.PutFrames(inputs, c.wire, 7000, 0, frames);
        recorder.Close();

        const AudioTrack track = ReadAudioTrack(path);
        ExpectAacTrack(path, track, c.timeScale, c.b0, c.b1);
        const uint64_t fed = 2 * c.timeScale;
        EXPECT_GE(track.duration, fed);
        EXPECT_LT(track.duration, fed + 3 * kAacFrame);
        ExpectToneDecoded(path, c.timeScale, fed);
    }
}

}  // namespace
}  // namespace vyr
