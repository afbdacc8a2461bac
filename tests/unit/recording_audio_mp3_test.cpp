// Audio recorded as MP3 (no AAC encoder on the system) through the whole recorder: whole
// MP3 frames, one per sample, judged by ffprobe, ffmpeg and our own reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mp3_silence.h"
#include "recording_audio_harness.h"
#include "trace_capture.h"

namespace vyr {
namespace {

// LAME's delay at the start of the stream: the encoder's 576 samples and the decoder's 529.
constexpr uint32_t kMp3Delay = 576 + 529;

// An MP3 track of `timeScale` whose every sample is one whole frame of `frameSamples`.
void ExpectMp3Track(const std::string& path, const AudioTrack& track, uint32_t timeScale, uint32_t frameSamples) {
    EXPECT_EQ(track.tracks, 1u);
    EXPECT_EQ(track.timeScale, timeScale);
    EXPECT_EQ(track.objectType, 0x69);
    EXPECT_TRUE(track.config.empty());
    ASSERT_FALSE(track.samples.empty());
    for (size_t s = 0; s < track.samples.size(); ++s) {
        ASSERT_EQ(Mp3FrameLength(track.samples[s].data(), track.samples[s].size()), track.samples[s].size()) << s;
        ASSERT_EQ(track.durations[s], frameSamples) << s;
    }
    const CommandResult probe = Probe(path);
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.err, "");
    EXPECT_NE(probe.out.find("codec_name=mp3\n"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("sample_rate=" + std::to_string(timeScale) + "\n"), std::string::npos) << probe.out;
}

TEST(RecordingAudioMp3, SpeechOnThreeInputsIsRecordedAsTheirMixAndFlushedAtClose) {
    TraceCapture trace(1);
    const uint32_t rate = 48000;
    std::vector<std::vector<int16_t>> inputs = {
        Speech("Good morning everybody, thank you for joining the weekly meeting", rate, 0.8),
        Speech("Hello from the remote office, we can hear you very well", rate, 0.8),
        Speech("This slide shows the plan for the next year, with milestones", rate, 0.8)};
    const Wire wire{static_cast<int32_t>(rate)};
    const uint32_t n = wire.FrameSamples();
    const size_t frames = 2500 / 20;

    const ScratchFile file("speech_mp3.mp4");
    const std::string& path = file.path;
    AudioRecorder recorder;
    recorder.Open(path, true);
    EXPECT_EQ(trace.Count("CMediaConverter::Open, m_converter.Init() failed this="), 1u);
    recorder.PutFrames(inputs, wire, 90000, 0, frames);
    recorder.Close();

    const AudioTrack track = ReadAudioTrack(path);
    ExpectMp3Track(path, track, rate, 1152);
    // Everything handed in, behind the encoder's delay, up to the last whole frame.
    const uint64_t fed = frames * n;
    EXPECT_GE(track.duration, fed + kMp3Delay);
    EXPECT_LT(track.duration, fed + kMp3Delay + 2 * 1152);
    const DecodedFile decoded = DecodeFile(path);
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.errors, "");
    // The track's edit skips the encoder's delay: a player gives the mix from its first sample.
    EXPECT_EQ(track.edits, 1u);
    EXPECT_EQ(track.mediaStart, kMp3Delay);
    EXPECT_EQ(decoded.pcm.size(), track.duration - kMp3Delay);
    const std::vector<float> reference = ReferenceMix(inputs, n, frames);
    const Match match = BestMatch(reference, decoded.pcm, rate / 10, rate);
    testing::Test::RecordProperty("correlation", std::to_string(match.correlation));
    EXPECT_GE(match.correlation, 0.9);
    EXPECT_LE(std::abs(match.lag), 2);
    // The last 100 ms come out of the queues and the encoder's flush at Close.
    const std::vector<float> tail(reference.end() - 5 * n, reference.end());
    const std::vector<float> decodedTail(decoded.pcm.begin() + static_cast<long>(fed - 5 * n + match.lag),
                                         decoded.pcm.end());
    EXPECT_GE(CorrelationAt(tail, decodedTail, 0), 0.9);
}

TEST(RecordingAudioMp3, RatesAndLayoutsKeepTimeAndPitch) {
    struct Case {
        Wire wire;
        uint32_t timeScale;  // the rate of the MP3 frames, which the encoder picks
        uint32_t frameSamples;
    };
    for (const Case& c :
         {Case{{16000, 1, 16}, 16000, 576}, Case{{44100, 2, 16}, 44100, 1152}, Case{{22050, 1, 32}, 22050, 576},
          Case{{32000, 2, 16}, 32000, 1152}, Case{{11025, 1, 16}, 11025, 576}, Case{{96000, 1, 16}, 48000, 1152}}) {
        SCOPED_TRACE(testing::Message() << c.wire.rate << " Hz x" << c.wire.channels << ", " << c.wire.bits << " bits");
        const auto rate = static_cast<uint32_t>(c.wire.rate);
        const std::vector<std::vector<int16_t>> inputs = {FfmpegSignal("sine=frequency=440:duration=2", rate),
                                                          std::vector<int16_t>(), std::vector<int16_t>()};
        const ScratchFile file("rates_mp3.mp4");
        const std::string& path = file.path;
        AudioRecorder recorder;
        recorder.Open(path, true);
        recorder.PutFrames(inputs, c.wire, 3000, 0, 2000 / 20);
        recorder.Close();

        const AudioTrack track = ReadAudioTrack(path);
        ExpectMp3Track(path, track, c.timeScale, c.frameSamples);
        const uint64_t fed = 2 * c.timeScale;
        EXPECT_GE(track.duration, fed + kMp3Delay);
        EXPECT_LT(track.duration, fed + kMp3Delay + 2 * c.frameSamples);
        ExpectToneDecoded(path, c.timeScale, fed);
    }
}

}  // namespace
}  // namespace vyr
