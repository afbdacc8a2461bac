// A pause in the audio timestamps: held as silence of the track's own codec, with the
// audio after it in place; after ResetAudioStream, not held at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mp3_silence.h"
#include "recording_audio_harness.h"
#include "trace_capture.h"

namespace vyr {
namespace {

TEST(RecordingAudioGap, ThreeSecondsMissingAreSilenceUnlessTheStreamWasReset) {
    struct Case {
        bool mp3;
        int32_t rate;
        bool reset;
        uint32_t countSilent;  // frames of the track's rate in the 3120 ms between the two mixes
        double delayMs;        // of the codec, at the start of the decoded stream
    };
    // AAC counts frames of 1024 at the track's rate (48000 for a 16 kHz input); MP3 counts
    // mixed frames of 20 ms, which the encoder turns into silence.
    for (const Case& c : {Case{false, 48000, false, 146, 1024 / 48.0}, Case{false, 16000, false, 146, 1024 / 48.0},
                          Case{true, 48000, false, 156, 1105 / 48.0}, Case{true, 16000, false, 156, 1105 / 16.0},
                          Case{false, 48000, true, 0, 1024 / 48.0}, Case{true, 48000, true, 0, 1105 / 48.0}}) {
        SCOPED_TRACE(testing::Message() << (c.mp3 ? "MP3 " : "AAC ") << c.rate << " Hz" << (c.reset ? ", reset" : ""));
        TraceCapture trace(2);
        const Wire wire{c.rate};
        const auto rate = static_cast<uint32_t>(c.rate);
        // One second of 440 Hz before the pause, one of 880 Hz after; inputs 1 and 2 silent.
        const std::vector<int16_t> before = FfmpegSignal("sine=frequency=440:duration=1", rate);
        const std::vector<int16_t> after = FfmpegSignal("sine=frequency=880:duration=1", rate);
        const size_t frames = 50;
        const std::vector<std::vector<int16_t>> first = {before, {}, {}}, second = {after, {}, {}};

        const ScratchFile file("gap.mp4");
        const std::string& path = file.path;
        AudioRecorder recorder;
        recorder.Open(path, c.mp3);
        const uint32_t start = 20000;
        const uint32_t resume = recorder.PutFrames(first, wire, start, 0, frames) + 3000;
        if (c.reset) {
            EXPECT_EQ(recorder->ResetAudioStream(true), RC_OK);
        }
        recorder.PutFrames(second, wire, resume, 0, frames);
        recorder.Close();

        const std::string line = "CMediaConverter::checkAudioDuration() -- audio sample gap is more than 1s, "
                                 "m_lastAudioTimeStamp=" + std::to_string(start + 20 * (frames - 1)) +
                                 ", uTimestamp=" + std::to_string(resume + 5 * 20) +
                                 ", countSilent=" + std::to_string(c.countSilent) + " this=";
        EXPECT_EQ(trace.Count(line), c.reset ? 0u : 1u);
        EXPECT_EQ(trace.Count("audio sample gap is more than 1s"), c.reset ? 0u : 2u);  // the discard's and this

        const AudioTrack track = ReadAudioTrack(path);
        ASSERT_NE(track.id, 0u);
        if (c.mp3) {
            // Silence too is whole MP3 frames of the same stream.
            for (const auto& sample : track.samples) ASSERT_EQ(Mp3FrameLength(sample.data(), sample.size()), sample.size());
        }
        const DecodedFile decoded = DecodeFile(path);
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.errors, "");
        auto at = [&](double ms) { return static_cast<size_t>(ms * track.timeScale / 1000); };
        // Where the 880 Hz tone belongs: after the second of 440 Hz and, without a reset, the
        // three seconds; the frames queued when the pause was seen were stale and are gone.
        const double resumeMs = c.reset ? 1000 : 4000;
        const double expected = resumeMs + c.delayMs;
        ASSERT_GE(decoded.pcm.size(), at(expected + 1000));
        EXPECT_NEAR(ZeroCrossingFrequency(decoded.pcm, track.timeScale, at(expected + 50), at(expected + 900)), 880, 3);
        EXPECT_NEAR(ZeroCrossingFrequency(decoded.pcm, track.timeScale, at(c.delayMs + 100), at(c.delayMs + 850)), 440, 3);
        if (c.reset) {
            EXPECT_NEAR(ZeroCrossingFrequency(decoded.pcm, track.timeScale, at(expected - 400), at(expected - 50)), 440, 3);
        } else {
            // The first sound after the silence is the new tone: nothing held back of the old.
            size_t onset = at(c.delayMs + 950);
            while (onset < decoded.pcm.size() && std::fabs(decoded.pcm[onset]) < 0.02f) ++onset;
            EXPECT_NEAR(static_cast<double>(onset) * 1000 / track.timeScale, expected, 50);
            EXPECT_LT(Rms(decoded.pcm, at(c.delayMs + 950), onset - at(5)), 1e-3);
            EXPECT_NEAR(ZeroCrossingFrequency(decoded.pcm, track.timeScale, onset + at(2), onset + at(42)), 880, 30);
        }
        // Nothing more than the audio and the silence.
        EXPECT_LT(track.duration, at(expected + 1000 + 50));
    }
}

}  // namespace
}  // namespace vyr
