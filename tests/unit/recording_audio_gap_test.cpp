// A pause in the audio timestamps: held as silence of the track's own codec, with the
// audio after it in place; after ResetAudioStream, not held at all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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
    };
    // AAC counts frames of 1024 at the track's rate (48000 for a 16 kHz input); MP3 counts
    // mixed frames of 20 ms, which the encoder turns into silence.
    for (const Case& c : {Case{false, 48000, false, 146}, Case{false, 16000, false, 146}, Case{true, 48000, false, 156},
                          Case{true, 16000, false, 156}, Case{false, 48000, true, 0}, Case{true, 48000, true, 0}}) {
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

        const std::string line =
            "CMediaConverter::checkAudioDuration() -- audio sample gap is more than 1s, "
            "m_lastAudioTimeStamp=" +
            std::to_string(start + 20 * (frames - 1)) + ", uTimestamp=" + std::to_string(resume + 5 * 20) +
            ", countSilent=" + std::to_string(c.countSilent) + " this=";
        EXPECT_EQ(trace.Count(line), c.reset ? 0u : 1u);
        EXPECT_EQ(trace.Count("audio sample gap is more than 1s"), c.reset ? 0u : 2u);  // the discard's and this

        const AudioTrack track = ReadAudioTrack(path);
        ASSERT_NE(track.id, 0u);
        if (c.mp3) {
            // Silence too is whole MP3 frames of the same stream.
            for (const auto& sample : track.samples)
                ASSERT_EQ(Mp3FrameLength(sample.data(), sample.size()), sample.size());
        }
        const DecodedFile decoded = DecodeFile(path);
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.errors, "");
        auto at = [&](double ms) { return static_cast<size_t>(ms * track.timeScale / 1000); };
        // The track's edit skips the codec's delay, so the decoded audio starts with the first
        // sample handed in.
        const double delayMs = 0;
        // Where the 880 Hz tone belongs: after the second of 440 Hz and, without a reset, the
        // three seconds; the frames queued when the pause was seen were stale and are gone.
        const double resumeMs = c.reset ? 1000 : 4000;
        const double expected = resumeMs + delayMs;
        ASSERT_GE(decoded.pcm.size(), at(expected + 1000));
        EXPECT_NEAR(ZeroCrossingFrequency(decoded.pcm, track.timeScale, at(expected + 50), at(expected + 900)), 880, 3);
        EXPECT_NEAR(ZeroCrossingFrequency(decoded.pcm, track.timeScale, at(delayMs + 100), at(delayMs + 850)), 440, 3);
        if (c.reset) {
            EXPECT_NEAR(ZeroCrossingFrequency(decoded.pcm, track.timeScale, at(expected - 400), at(expected - 50)), 440,
                        3);
        } else {
            // The first sound after the silence is the new tone: nothing held back of the old.
            size_t onset = at(delayMs + 950);
            while (onset < decoded.pcm.size() && std::fabs(decoded.pcm[onset]) < 0.02f) ++onset;
            EXPECT_NEAR(static_cast<double>(onset) * 1000 / track.timeScale, expected, 50);
            EXPECT_LT(Rms(decoded.pcm, at(delayMs + 950), onset - at(5)), 1e-3);
            EXPECT_NEAR(ZeroCrossingFrequency(decoded.pcm, track.timeScale, onset + at(2), onset + at(42)), 880, 30);
        }
        // Nothing more than the audio and the silence, as played.
        EXPECT_LT(track.duration - track.mediaStart, at(expected + 1000 + 50));
    }
}

// Ten pauses of uneven lengths in a row: each burst of tone, the first one included, plays
// where its timestamps put it, within one AAC frame, and the error does not add up from
// pause to pause.
TEST(RecordingAudioGap, TenPausesInARowKeepEveryBurstOnItsTimestamp) {
    struct Case {
        bool mp3;
        int32_t rate;
        double toleranceMs;
    };
    // An AAC track can place audio after a pause only in whole frames of 1024 samples (21.3 ms
    // at 48 kHz); MP3 silence goes through the running encoder sample by sample.
    for (const Case& c : {Case{false, 48000, 1024 / 48.0}, Case{false, 16000, 1024 / 48.0}, Case{true, 48000, 2},
                          Case{true, 16000, 2}}) {
        SCOPED_TRACE(testing::Message() << (c.mp3 ? "MP3 " : "AAC ") << c.rate << " Hz");
        const Wire wire{c.rate};
        const auto rate = static_cast<uint32_t>(c.rate);
        const uint32_t n = wire.FrameSamples();
        // Bursts of 30 frames of a 1 kHz tone at half scale; the pauses are not whole frames
        // of either codec, so any rounding that is not carried shows as drift.
        const size_t burstFrames = 30;
        std::vector<int16_t> tone(burstFrames * n);
        for (size_t t = 0; t < tone.size(); ++t)
            tone[t] = static_cast<int16_t>(16384 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(t) / rate));
        const std::vector<std::vector<int16_t>> inputs = {tone, {}, {}};
        const uint32_t pausesMs[] = {1137, 1451, 2013, 1777, 3203, 1333, 1555, 2999, 1111, 1457};

        const ScratchFile file("ten_gaps.mp4");
        AudioRecorder recorder;
        recorder.Open(file.path, c.mp3);
        std::vector<uint32_t> starts;
        uint32_t timestamp = 50000;
        for (size_t burst = 0; burst <= std::size(pausesMs); ++burst) {
            starts.push_back(timestamp);
            timestamp = recorder.PutFrames(inputs, wire, timestamp, 0, burstFrames);
            if (burst < std::size(pausesMs)) timestamp += pausesMs[burst];
        }
        recorder.Close();

        const AudioTrack track = ReadAudioTrack(file.path);
        ASSERT_NE(track.id, 0u);
        const DecodedFile decoded = DecodeFile(file.path);
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.errors, "");
        const double perMs = track.timeScale / 1000.0;
        // Onset of each burst: the first loud sample after the silence before it.
        auto onsetMs = [&](double fromMs) {
            auto at = static_cast<size_t>(std::max(0.0, fromMs) * perMs);
            while (at < decoded.pcm.size() && std::fabs(decoded.pcm[at]) < 0.1f) ++at;
            return static_cast<double>(at) / perMs;
        };
        // A player presents the track from its first sample handed in (the edit skips the codec's
        // delay), so every burst belongs at its timestamp's distance from the first.
        std::string errors;
        for (size_t burst = 0; burst < starts.size(); ++burst) {
            const double expected = starts[burst] - starts[0];
            // The silence of a pause ends at least 300 ms before the burst is due.
            const double error = onsetMs(expected - 300) - expected;
            char text[32];
            std::snprintf(text, sizeof text, " %+.1f", error);
            errors += text;
            EXPECT_LE(std::fabs(error), c.toleranceMs) << "burst " << burst;
        }
        std::printf("%s %d Hz: onset error per burst (the first, then after each pause), ms:%s\n",
                    c.mp3 ? "MP3" : "AAC", c.rate, errors.c_str());
    }
}

// A clock that jumps by hours puts at most ten minutes of silence into the track, and says
// so; one that runs backwards puts none.
TEST(RecordingAudioGap, ClockJumpsFillAtMostTenMinutes) {
    struct Case {
        bool mp3;
        int64_t jumpMs;  // between the two halves
        double silenceMs;
    };
    for (const Case& c : {Case{false, 3 * 3600 * 1000, 600000}, Case{true, 3 * 3600 * 1000, 600000},
                          Case{false, -30000, 0}, Case{true, -30000, 0}}) {
        SCOPED_TRACE(testing::Message() << (c.mp3 ? "MP3 " : "AAC ") << c.jumpMs << " ms");
        TraceCapture trace(1);
        const Wire wire{48000};
        const std::vector<std::vector<int16_t>> inputs = {FfmpegSignal("sine=frequency=440:duration=1", 48000), {}, {}};
        const ScratchFile file("clock_jump.mp4");
        AudioRecorder recorder;
        recorder.Open(file.path, c.mp3);
        const uint32_t end = recorder.PutFrames(inputs, wire, 100000, 0, 50);
        recorder.PutFrames(inputs, wire, static_cast<uint32_t>(end + c.jumpMs), 0, 50);
        recorder.Close();
        EXPECT_EQ(trace.Count("capped to 600000 ms of silence"), c.silenceMs > 0 ? 1u : 0u);

        const AudioTrack track = ReadAudioTrack(file.path);
        ASSERT_NE(track.id, 0u);
        // Two seconds of tone less what the pause discarded from the queues, and the silence.
        const double playedMs = (track.duration - track.mediaStart) * 1000.0 / track.timeScale;
        EXPECT_GT(playedMs, c.silenceMs + 1800);
        EXPECT_LT(playedMs, c.silenceMs + 2100);
    }
}

}  // namespace
}  // namespace vyr
