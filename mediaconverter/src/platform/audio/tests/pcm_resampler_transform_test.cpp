/*
 * Checks the libsoxr resampler by what comes out of it: length, pitch per channel and peak after
 * conversion to 48000 Hz. Resample feeds a whole signal in pieces, pulls after each one and drains
 * at the end, so a resampler can be reused for a further stream. Other tests cover refused types,
 * input that has not been pulled yet, and clean starts after a drain or flush.
 */
#include "pcm_resampler_transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "transform_test_helpers.h"

namespace {

CAudioMediaType Pcm16(uint32_t rate, uint32_t channels) { return Pcm16MediaType(rate, channels, true); }

std::vector<int16_t> Resample(CPcmResamplerTransform& resampler, const std::vector<int16_t>& in, size_t chunkValues) {
    return Concatenate16(Stream(resampler, in, chunkValues));
}

TEST(PcmResamplerTransform, KeepsPitchLengthAndChannelsAcrossRates) {
    struct Case {
        uint32_t rate;
        uint32_t channels;
    };
    for (const Case& c :
         {Case{16000, 1}, Case{8000, 1}, Case{22050, 2}, Case{32000, 1}, Case{96000, 1}, Case{44100, 2}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels);
        CPcmResamplerTransform resampler;
        ASSERT_EQ(resampler.SetHalfFilterLength(60), AT_S_OK);
        ASSERT_EQ(resampler.SetInputType(0, Pcm16(c.rate, c.channels)), AT_S_OK);
        ASSERT_EQ(resampler.SetOutputType(0, Pcm16(48000, c.channels)), AT_S_OK);
        const size_t frames = c.rate;  // one second, fed in 20 ms pieces
        const std::vector<int16_t> out =
            Resample(resampler, Sine(700, c.rate, frames, 0.5, c.channels), c.rate / 50 * c.channels);
        ASSERT_EQ(out.size() % c.channels, 0u);
        const size_t outFrames = out.size() / c.channels;
        EXPECT_LE(std::labs(static_cast<long>(outFrames) - 48000), 2);
        for (uint32_t ch = 0; ch < c.channels; ++ch) {
            // Skips the first and last 0.1 s, where the filter meets the signal's edges. Channel 1
            // carries twice the base frequency, 1400 Hz, so swapped or mixed channels would fail.
            EXPECT_NEAR(ZeroCrossingFrequency(out, 48000, 4800, 43200, c.channels, ch), 700.0 * (ch + 1), 2.0);
        }
        int16_t peak = 0;
        // Reads channel 0 only; half of full scale, 0.5 * 32767, is about 16384.
        for (size_t i = 4800; i < 43200; ++i)
            peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(out[i * c.channels])));
        EXPECT_NEAR(peak, 16384, 300);
    }
}

TEST(PcmResamplerTransform, RefusesBadTypesAndUnpulledInput) {
    CPcmResamplerTransform resampler;
    CAudioMediaType odd = Pcm16(16000, 2);
    odd.blockAlignment = 3;
    // In turn: a rate of zero, a rate above 384000 Hz, more than 8 channels, and a block alignment
    // of 3 where 16-bit stereo needs 4.
    for (const CAudioMediaType& bad : {Pcm16(0, 1), Pcm16(500000, 1), Pcm16(16000, 9), odd}) {
        EXPECT_EQ(resampler.SetInputType(0, bad), AT_E_INVALID_TYPE);
    }
    ASSERT_EQ(resampler.SetInputType(0, Pcm16(16000, 1)), AT_S_OK);
    EXPECT_EQ(resampler.SetOutputType(0, Pcm16(48000, 2)), AT_E_INVALID_TYPE);
    ASSERT_EQ(resampler.SetOutputType(0, Pcm16(48000, 1)), AT_S_OK);

    const std::vector<int16_t> pcm = Sine(500, 16000, 320);
    CAudioSample sample;
    FillSample(sample, pcm.data(), pcm.size());
    ASSERT_EQ(resampler.ProcessInput(0, sample), AT_S_OK);
    // The first input is still pending, so both another input and a drain are refused until the
    // output has been pulled.
    EXPECT_EQ(resampler.ProcessInput(0, sample), AT_E_NOTACCEPTING);
    EXPECT_EQ(resampler.Drain(), AT_E_NOTACCEPTING);
    std::vector<Chunk> out;
    PullAll(resampler, out);
    EXPECT_EQ(resampler.ProcessInput(0, sample), AT_S_OK);
}

TEST(PcmResamplerTransform, StreamAfterDrainOrFlushStartsClean) {
    CPcmResamplerTransform fresh;
    ASSERT_EQ(fresh.SetInputType(0, Pcm16(16000, 1)), AT_S_OK);
    ASSERT_EQ(fresh.SetOutputType(0, Pcm16(48000, 1)), AT_S_OK);
    const std::vector<int16_t> second = Sine(1000, 16000, 3200);
    const std::vector<int16_t> reference = Resample(fresh, second, 320);

    CPcmResamplerTransform reused;
    ASSERT_EQ(reused.SetInputType(0, Pcm16(16000, 1)), AT_S_OK);
    ASSERT_EQ(reused.SetOutputType(0, Pcm16(48000, 1)), AT_S_OK);
    Resample(reused, Sine(300, 16000, 8000, 0.9), 320);
    EXPECT_EQ(Resample(reused, second, 320), reference);

    CAudioSample sample;
    const std::vector<int16_t> loud = Sine(300, 16000, 320, 0.9);
    FillSample(sample, loud.data(), loud.size());
    // This input is left unpulled, so the flush has pending samples to discard; any that survived
    // would make the next stream differ from the reference.
    ASSERT_EQ(reused.ProcessInput(0, sample), AT_S_OK);
    reused.Flush();
    EXPECT_EQ(Resample(reused, second, 320), reference);
}

}  // namespace
