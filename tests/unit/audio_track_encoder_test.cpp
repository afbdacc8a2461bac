// The AAC track encoder places the audio after each gap on the track's sample clock: within
// half a frame of where the gap's length puts it, however many gaps came before.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "aac_track_encoder.h"
#include "audio_test_signals.h"

namespace vyr {
namespace {

TEST(AacTrackEncoder, AHundredGapsKeepTheClockWithinHalfAFrame) {
    for (const int32_t rate : {48000, 16000}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        const ScratchFile file("aac_track_encoder.mp4");
        MP4FileHandle handle = MP4Create(file.path.c_str(), 0);
        ASSERT_NE(handle, nullptr);
        MP4SetTimeScale(handle, 1000);
        AudioSampleFormat format{};
        format.channels = 1;
        format.sampleRate = rate;
        format.bitsPerSample = 16;
        const uint32_t frameSamples = static_cast<uint32_t>(rate / 50);
        const double trackRate = 48000;

        CAacTrackEncoder encoder;
        ASSERT_TRUE(encoder.Init());
        AudioTrackOutput track;
        track.file = handle;
        encoder.CreateTrack(track, format, frameSamples);
        ASSERT_NE(track.id, 0u);
        std::vector<float> frame(frameSamples);
        for (uint32_t t = 0; t < frameSamples; ++t) frame[t] = 0.25f * std::sin(0.05f * static_cast<float>(t));

        // Where the next sample handed in belongs in the track's media, behind the first priming.
        double ideal = encoder.PrimingSamples();
        double worst = 0;
        for (int gap = 0; gap < 100; ++gap) {
            const int frames = 3 + gap % 7;
            for (int f = 0; f < frames; ++f) encoder.Encode(format, frame.data(), frameSamples);
            ideal += frames * (trackRate / 50);
            // Gaps of 1 to 3 s that are no whole number of AAC frames.
            const double seconds = 1.0 + (gap * 0.0137) + (gap % 5) * 0.3;
            encoder.FillGap(seconds);
            ideal += seconds * trackRate;
            // The restarted encoder gives its priming before the next sample.
            const double placed = static_cast<double>(track.samplesWritten + encoder.PrimingSamples());
            worst = std::max(worst, std::fabs(placed - ideal));
            ASSERT_LE(std::fabs(placed - ideal), 512.0) << "gap " << gap;
        }
        encoder.Finish();
        MP4Close(handle, 0);
        testing::Test::RecordProperty("worst_samples_" + std::to_string(rate), std::to_string(worst));
    }
}

}  // namespace
}  // namespace vyr
