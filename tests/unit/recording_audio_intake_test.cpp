// What the recorder takes in: frames it cannot mix change nothing of the recording, and a
// recording on an object that recorded before is the one a fresh object makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_audio_harness.h"
#include "trace_capture.h"

namespace vyr {
namespace {

std::vector<uint8_t> Bytes(size_t count, uint8_t value = 0x40) { return std::vector<uint8_t>(count, value); }

TEST(RecordingAudioIntake, FramesThatCannotBeMixedChangeNothing) {
    const Wire wire{48000};
    const std::vector<std::vector<int16_t>> inputs = {FfmpegSignal("sine=frequency=500:duration=2", 48000),
                                                      FfmpegSignal("sine=frequency=700:duration=2", 48000)};
    const size_t frames = 60;
    struct Bad {
        Wire wire;
        std::vector<uint8_t> bytes;
        int index;
    };
    // Far in the future, so that a frame wrongly taken would also set off the gap rule.
    const uint32_t lateTimestamp = 500000;
    const std::vector<Bad> bad = {
        {wire, Bytes(1920), 2},            // at the mix count of 2
        {wire, Bytes(1920), 3},            // beyond the three inputs
        {wire, Bytes(1920), -1},           //
        {{48000, 1, 8}, Bytes(1920), 0},   // neither 16-bit PCM
        {{48000, 1, 24}, Bytes(1920), 1},  // nor mono
        {{48000, 2, 32}, Bytes(3840), 0},  // 32-bit float
        {wire, Bytes(960), 0},             // another frame length
        {wire, Bytes(2000), 1},            //
        {wire, Bytes(1), 0},               // not even one sample
    };

    std::vector<std::vector<uint8_t>> clean;
    for (bool dirty : {false, true}) {
        SCOPED_TRACE(dirty ? "with frames to drop" : "clean");
        TraceCapture trace(2);
        const ScratchFile file("intake.mp4");
        const std::string& path = file.path;
        AudioRecorder recorder;
        recorder.Open(path);
        EXPECT_EQ(recorder->SetAudioMixCount(2), RC_OK);
        uint32_t timestamp = 40000;
        for (size_t f = 0; f < frames; ++f) {
            timestamp = recorder.PutFrames(inputs, wire, timestamp, f, 1);
            // After the first frame has fixed the length; a thousand of each kind in all.
            for (size_t k = 0; dirty && f > 0 && k < bad.size(); ++k) {
                for (size_t i = (f - 1) * 1000 / (frames - 1); i < f * 1000 / (frames - 1); ++i) {
                    EXPECT_EQ(recorder.Put(lateTimestamp, bad[k].wire, bad[k].bytes, bad[k].index), RC_OK);
                }
            }
        }
        recorder.Close();
        // Said again by an idle Close, now that the worker has finished: the counts of local
        // samples handed in and of samples mixed out, which Close's own mixing adds to.
        recorder.Close();
        const std::string counts = std::to_string(frames * 960);
        EXPECT_EQ(trace.Count("CMediaConverter::Close, Audio MixInSampleNum = " + counts +
                              ", MixOutSampleNum = " + counts + ", VideoAllTickCount = 0 this="),
                  1u);

        const AudioTrack track = ReadAudioTrack(path);
        ASSERT_FALSE(track.samples.empty());
        if (!dirty) {
            clean = track.samples;
        } else {
            EXPECT_TRUE(track.samples == clean) << track.samples.size() << " samples, clean " << clean.size();
        }
        EXPECT_EQ(trace.Count("audio sample gap is more than 1s"), 0u);
        // Each kind of drop is said, once per thousand.
        EXPECT_EQ(trace.Count("CMediaConverter::audioMixProcess(), input not mixed, frame dropped, index="),
                  dirty ? 3u : 0u);
        EXPECT_EQ(
            trace.Count("CMediaConverter::audioMixProcess(), unsupported audio format, frame dropped, bitsPerSample="),
            dirty ? 3u : 0u);
        size_t needResample = 0;
        for (const char* n : {"480", "1000", "0"}) {
            needResample += trace.Count(std::string("CMediaConverter::_putAudioSample(), need resample, nsamples=") +
                                        n + ", m_nSamples=960, this=");
        }
        EXPECT_EQ(needResample, dirty ? 3u : 0u);
        EXPECT_EQ(trace.Count("need resample"), needResample);
    }
}

TEST(RecordingAudioIntake, SlideAudioJoinsAndLeavesWithTheMixCount) {
    TraceCapture trace(2);
    const Wire wire{48000};
    const std::vector<int16_t> local = FfmpegSignal("sine=frequency=440:duration=3", 48000);
    const std::vector<int16_t> slide = FfmpegSignal("sine=frequency=1000:duration=3", 48000);
    const std::vector<int16_t> remote;
    const ScratchFile file("slide.mp4");
    const std::string& path = file.path;
    AudioRecorder recorder;
    recorder.Open(path);
    // The changes reach the worker between the frames they were made between.
    for (size_t f = 0; f < 150; ++f) {
        if (f == 0 || f == 100 || f == 50) {
            EXPECT_EQ(recorder->SetAudioMixCount(f == 50 ? 3 : 2), RC_OK);
        }
        const auto timestamp = static_cast<uint32_t>(60000 + 20 * f);
        recorder.Put(timestamp, wire, WireFrame(local, f, wire), 0);
        recorder.Put(timestamp, wire, WireFrame(remote, f, wire), 1);
        if (f >= 50 && f < 100) recorder.Put(timestamp, wire, WireFrame(slide, f, wire), 2);
    }
    recorder.Close();
    EXPECT_EQ(trace.Count("CMediaConverter::SetAudioMixCount, slide audio started this="), 1u);

    const DecodedFile decoded = DecodeFile(path);
    EXPECT_EQ(decoded.errors, "");
    auto at = [](double seconds) { return static_cast<size_t>(seconds * 48000); };
    // The slide input starts in step with the local one; when it leaves, what it still had
    // queued goes silent with it.
    struct Window {
        double from, to, slide;
    };
    for (const Window& w : {Window{0.5, 0.98, 0}, Window{1.02, 1.88, 0.125}, Window{1.92, 2.5, 0}}) {
        SCOPED_TRACE(testing::Message() << w.from << " s to " << w.to << " s");
        EXPECT_NEAR(ToneAmplitude(decoded.pcm, 48000, 1000, at(w.from), at(w.to)), w.slide, 0.01);
        EXPECT_NEAR(ToneAmplitude(decoded.pcm, 48000, 440, at(w.from), at(w.to)), 0.125, 0.01);
    }
}

TEST(RecordingAudioIntake, NoTrackUntilAFrameIsMixed) {
    const Wire wire{48000};
    const std::vector<std::vector<int16_t>> inputs = {FfmpegSignal("sine=frequency=440:duration=1", 48000)};
    struct Case {
        size_t frames;
        uint32_t tracks;
    };
    // The sixth frame of an input makes the first mix; Close then mixes the other five.
    for (const Case& c : {Case{5, 0}, Case{6, 1}}) {
        SCOPED_TRACE(c.frames);
        const ScratchFile file("short.mp4");
        const std::string& path = file.path;
        AudioRecorder recorder;
        recorder.Open(path);
        recorder.PutFrames(inputs, wire, 1000, 0, c.frames);
        recorder.Close();
        const AudioTrack track = ReadAudioTrack(path);
        EXPECT_EQ(track.tracks, c.tracks);
        if (c.tracks) {
            EXPECT_GE(track.duration, 6 * 960 + 1024u);
        }
    }
}

TEST(RecordingAudioIntake, ALaterRecordingIsTheOneAFreshObjectMakes) {
    struct Step {
        Wire wire;
        bool mp3;
        uint32_t timeScale;
    };
    const std::vector<Step> steps = {{{48000, 1, 16}, false, 48000}, {{16000, 2, 16}, false, 48000},
                                     {{44100, 1, 16}, false, 44100}, {{48000, 1, 16}, true, 48000},
                                     {{96000, 1, 16}, false, 48000}, {{16000, 1, 16}, true, 16000},
                                     {{44100, 2, 16}, false, 44100}};
    AudioRecorder shared;
    for (size_t s = 0; s < steps.size(); ++s) {
        const Step& step = steps[s];
        SCOPED_TRACE(testing::Message() << "recording " << s + 1 << ": " << step.wire.rate << " Hz x"
                                        << step.wire.channels << (step.mp3 ? " MP3" : " AAC"));
        const double frequency = 300 + 100 * static_cast<double>(s);
        const std::vector<std::vector<int16_t>> inputs = {
            FfmpegSignal("sine=frequency=" + std::to_string(frequency) + ":duration=1",
                         static_cast<uint32_t>(step.wire.rate)),
            {},
            {}};
        const ScratchFile file("again.mp4"), freshFile("fresh.mp4");
        const std::string &path = file.path, &freshPath = freshFile.path;
        shared.Open(path, step.mp3);
        shared.PutFrames(inputs, step.wire, 10000 + 3000 * static_cast<uint32_t>(s), 0, 50);
        shared.Close();
        {
            AudioRecorder fresh;
            fresh.Open(freshPath, step.mp3);
            fresh.PutFrames(inputs, step.wire, 10000, 0, 50);
            fresh.Close();
        }
        const AudioTrack track = ReadAudioTrack(path);
        EXPECT_EQ(track.timeScale, step.timeScale);
        EXPECT_EQ(track.objectType, step.mp3 ? 0x69 : 0x40);
        EXPECT_EQ(track.samples, ReadAudioTrack(freshPath).samples);
        const DecodedFile decoded = DecodeFile(path);
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.errors, "");
        ASSERT_GE(decoded.pcm.size(), step.timeScale);
        EXPECT_NEAR(ZeroCrossingFrequency(decoded.pcm, step.timeScale, step.timeScale / 5, step.timeScale * 4 / 5),
                    frequency, 3);
    }
}

}  // namespace
}  // namespace vyr
