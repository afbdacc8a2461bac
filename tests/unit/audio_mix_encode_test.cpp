// Speech on three inputs, mixed and encoded as the recorder does it, judged by ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "aac_ffmpeg_judge.h"
#include "audio_mix_queue.h"
#include "audio_test_signals.h"
#include "media_audio_converter.h"

namespace vyr {
namespace {

// Keeps a copy of each encoded frame in order of arrival, so that the whole track can be decoded
// after the converter is closed.
struct CollectingWriter : IAudioFrameWriter {
    void WriteAudioFrame(const uint8_t* data, uint32_t length, uint32_t) override {
        frames.emplace_back(data, data + length);
    }
    std::vector<std::vector<uint8_t>> frames;
};

// Runs the chain in 20 ms steps at three rates: queue, mixer, encoder, then ffmpeg, whose output
// is compared with a sum computed here from the same inputs.
TEST(AudioMixEncode, SpokenInputsComeOutAsTheirMix) {
    for (uint32_t rate : {16000u, 44100u, 48000u}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        // Quiet enough that the peaks add up below the limiter's knee: the mix is then the
        // plain sum of the inputs.
        std::vector<int16_t> inputs[3] = {Speech("Good morning everybody, can you hear me", rate, 0.24),
                                          Speech("Yes, loud and clear from the remote office", rate, 0.24),
                                          Speech("This slide shows the plan for next year", rate, 0.24)};
        const uint32_t frameSamples = rate / 50;
        size_t frames = 0;
        // The extra frame covers a partial last one; an input of exactly 1920 samples at 48000 Hz
        // gets 3 frames, the last all silence. Equal lengths let every input deliver in every
        // round.
        for (const auto& input : inputs) frames = std::max(frames, input.size() / frameSamples + 1);
        for (auto& input : inputs) input.resize(frames * frameSamples, 0);

        int owner = 0;
        CAudioMixQueue queue(&owner);
        CollectingWriter writer;
        CMediaAudioConverterWin converter(&writer);
        ASSERT_TRUE(converter.Init());
        AudioSampleFormat format{};
        format.channels = 1;
        format.sampleRate = static_cast<int32_t>(rate);
        format.bitsPerSample = 16;
        uint32_t last = 0;
        size_t mixed = 0;
        for (size_t f = 0; f < frames; ++f) {
            const uint32_t timestamp = 1000 + static_cast<uint32_t>(f) * 20;
            for (int index = 0; index < 3; ++index) {
                const auto* bytes = reinterpret_cast<const uint8_t*>(inputs[index].data() + f * frameSamples);
                // From the sixth round on, input 0 brings its sixth frame while the others still
                // hold five. That call mixes the oldest frame of each, and the other two inputs
                // then refill to five, so a round gives one mix and not three.
                if (queue.audioMixProcess(timestamp, last, bytes, frameSamples * 2, index, format)) {
                    last = timestamp;
                    ++mixed;
                    converter.EncodeFrame(format, queue.MixOut(), queue.Samples());
                }
            }
        }
        converter.Close();
        EXPECT_EQ(mixed, frames - 5);  // five frames per input stay queued

        const uint32_t track = CMediaAudioConverterWin::TrackSampleRate(static_cast<int32_t>(rate));
        const Decoded decoded = DecodeWithFfmpeg(writer.frames, track, "speech", rate);
        EXPECT_EQ(decoded.exitCode, 0);
        EXPECT_EQ(decoded.errors, "");
        const size_t fed = mixed * frameSamples;
        // All that was mixed, plus at most one padded frame and the encoder's delay.
        EXPECT_GE(decoded.pcm.size() + rate / 1000, fed);
        // The 2 * 1024 samples count at the track's rate and are scaled to the input rate; where
        // both are 48000 Hz the margin is 2048 samples plus 48 for rounding.
        EXPECT_LE(decoded.pcm.size(), fed + 2 * 1024 * rate / track + rate / 1000);

        std::vector<float> reference(fed);
        for (size_t i = 0; i < fed; ++i) {
            // The int16 values are added as int, so the sum cannot overflow. No limiter is
            // modelled, which holds only while the inputs stay this quiet.
            reference[i] = static_cast<float>((inputs[0][i] + inputs[1][i] + inputs[2][i]) / 32768.0);
        }
        // AAC is lossy and adds delay, so the signals are compared by correlation at the best lag
        // instead of sample by sample.
        const Match match = BestMatch(reference, decoded.pcm, rate / 10);
        testing::Test::RecordProperty("correlation_" + std::to_string(rate), std::to_string(match.correlation));
        testing::Test::RecordProperty("lag_samples_" + std::to_string(rate), std::to_string(match.lag));
        EXPECT_GE(match.correlation, 0.9);
        // The lag must stay under 50 ms, 2400 samples at 48000 Hz.
        EXPECT_LT(match.lag, static_cast<long>(rate / 20));
    }
}

}  // namespace
}  // namespace vyr
