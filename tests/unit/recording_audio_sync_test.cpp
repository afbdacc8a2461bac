// A recording whose camera and audio start together plays the audio where it was given: the
// track's edit skips the encoder's priming, so a beep at 1 s is heard at 1 s.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "recording_audio_harness.h"
#include "test_support.h"

namespace vyr {
namespace {

TEST(RecordingAudioSync, BeepPlaysAtItsTimestampNextToACameraStartingWithIt) {
    const std::string fixture = mctest::Fixture("camera_720p.h264");
    ASSERT_FALSE(fixture.empty());
    const std::vector<mctest::AccessUnit> camera = mctest::SplitAccessUnits(mctest::ReadFileBytes(fixture));
    ASSERT_EQ(camera.size(), 60u);  // 2 s at 30 fps
    struct Case {
        bool mp3;
        int32_t rate;  // of the input; AAC resamples 16 kHz to 48 kHz, LAME 96 kHz to 48 kHz
    };
    for (const Case& c :
         {Case{false, 48000}, Case{false, 16000}, Case{true, 48000}, Case{true, 16000}, Case{true, 96000}}) {
        const bool mp3 = c.mp3;
        SCOPED_TRACE(testing::Message() << (mp3 ? "MP3 " : "AAC ") << c.rate << " Hz");
        const Wire wire{c.rate};
        const auto rate = static_cast<size_t>(c.rate);
        // Silence with a 100 ms beep of 1 kHz at half scale, 1000 ms after the first sample.
        std::vector<int16_t> beep(2 * rate, 0);
        for (size_t t = rate; t < rate + rate / 10; ++t)
            beep[t] = static_cast<int16_t>(16384 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(t) / c.rate));

        const ScratchFile file("sync.mp4");
        AudioRecorder recorder;
        recorder.Open(file.path, mp3);
        const VideoSampleInfo info = mctest::VideoInfo(1280, 720, true);
        const uint32_t start = 30000;
        // Both streams from one clock, in the order of their media time.
        size_t picture = 0;
        for (size_t frame = 0; frame < 100; ++frame) {
            const uint32_t at = static_cast<uint32_t>(frame * 20);
            for (; picture < camera.size() && picture * 100 / 3 <= at; ++picture) {
                const mctest::Bytes& bytes = camera[picture].frame;
                EXPECT_EQ(recorder->PutVideoFrame(start + static_cast<uint32_t>(picture * 100 / 3), &info, bytes.data(),
                                                  static_cast<uint32_t>(bytes.size()), STREAM_VIDEO_SEND),
                          RC_OK);
            }
            EXPECT_EQ(recorder.Put(start + at, wire, WireFrame(beep, frame, wire), 0), RC_OK);
        }
        recorder.Close();

        EXPECT_EQ(mctest::ProbeComplaints(file.path), "");
        const double perMs = ReadAudioTrack(file.path).timeScale / 1000.0;
        const DecodedFile decoded = DecodeFile(file.path);
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.errors, "");
        size_t onset = 0;
        while (onset < decoded.pcm.size() && std::fabs(decoded.pcm[onset]) < 0.1f) ++onset;
        EXPECT_NEAR(static_cast<double>(onset) / perMs, 1000.0, 1.0);
        // Nothing of the beep before its time.
        EXPECT_LT(Rms(decoded.pcm, 0, static_cast<size_t>(980 * perMs)), 1e-3);
    }
}

}  // namespace
}  // namespace vyr
