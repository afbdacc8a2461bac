/*
 * Checks the float mixer by itself first, then the queue that feeds it. The mixer tests hand in up
 * to three float buffers and compare the output with the limiter applied to the weighted sum,
 * using the levels and weights the mixer reports. The queue tests push PCM bytes through a
 * fixture: frames collect until an input's sixth arrives, that call mixes the oldest ones, and the
 * result is read back. Both classes keep state between calls, so the order of calls within a test
 * matters. Captured trace lines show which drops, gaps and lags were reported.
 */
#include "audio_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "audio_mix_queue.h"
#include "trace_capture.h"

namespace vyr {
namespace {

std::vector<float> Constant(uint32_t n, float value) { return std::vector<float>(n, value); }

// The start offset lets consecutive frames continue one wave: passing frame * n keeps the phase
// unbroken across frame borders.
std::vector<float> SineFloat(uint32_t n, double frequency, uint32_t rate, double amplitude, size_t start = 0) {
    std::vector<float> x(n);
    for (uint32_t t = 0; t < n; ++t) {
        x[t] = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(start + t) / rate));
    }
    return x;
}

// Interleaved 16-bit PCM bytes of one frame.
std::vector<uint8_t> Pcm16Frame(const std::vector<float>& mono, uint32_t channels = 1, float otherChannels = 0) {
    std::vector<uint8_t> bytes(mono.size() * channels * 2);
    for (size_t t = 0; t < mono.size(); ++t) {
        for (uint32_t c = 0; c < channels; ++c) {
            const float v = c == 0 ? mono[t] : otherChannels;
            // Full scale is clamped to 32767 / 32768 because 1.0 would become 32768, which int16_t
            // cannot hold. Rounding matters to the expected values below: 0.1 becomes 3277, not
            // 3276.
            const auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 32767 / 32768.0f) * 32768));
            // The offset counts values first, then bytes: in stereo, t = 1 and c = 1 land at byte
            // 6.
            std::memcpy(&bytes[(t * channels + c) * 2], &s, 2);
        }
    }
    return bytes;
}

// Value-initialised, so that any field not set here is zero.
AudioSampleFormat Format(int32_t rate, int32_t channels = 1, int32_t bits = 16) {
    AudioSampleFormat format{};
    format.channels = channels;
    format.sampleRate = rate;
    format.bitsPerSample = bits;
    return format;
}

// Up to 0.75 the limiter changes nothing. Above it, with d the excess, the result is 0.75 + d / (4
// * d * d + 1): an input of 1.0 has d = 0.25 and gives 0.75 + 0.25 / 1.25 = 0.95. The curve
// reaches 1.0 with zero slope at 1.25 and stays there.
TEST(AudioMixerLimit, FollowsTheSoftKnee) {
    struct Case {
        float in, out;
    };
    for (const Case& c : {Case{0.0f, 0.0f}, Case{0.5f, 0.5f}, Case{0.75f, 0.75f}, Case{1.0f, 0.95f},
                          Case{-1.0f, -0.95f}, Case{1.25f, 1.0f}, Case{2.0f, 1.0f}, Case{-7.0f, -1.0f},
                          Case{0.9f, 0.75f + 0.15f / (4 * 0.15f * 0.15f + 1)}}) {
        SCOPED_TRACE(c.in);
        EXPECT_FLOAT_EQ(CAudioMixer::Limit(c.in), c.out);
    }
    // Needs the sign bit, since -0.0 compares equal to 0.0 and a value check would not notice a
    // lost sign.
    EXPECT_TRUE(std::signbit(CAudioMixer::Limit(-0.0f)));
    // Continuous, odd, monotonic and bounded over the whole knee and beyond.
    float previous = 0;
    for (int i = 0; i <= 3000; ++i) {
        const float s = static_cast<float>(i) / 1000;
        const float y = CAudioMixer::Limit(s);
        EXPECT_GE(y, previous - 1e-7f) << s;
        // The input moves by 0.001 and the curve's slope is at most 1, so a larger step means a
        // jump, for example where the knee begins or ends.
        EXPECT_LE(y - previous, 0.0011f) << s;
        EXPECT_LE(y, 1.0f);
        EXPECT_EQ(CAudioMixer::Limit(-s), -y);
        previous = y;
    }
}

// A single input bypasses weights and limiter, so even 1.7 and -2.0 come out as they went in.
TEST(AudioMixer, OneInputPassesThroughUnchanged) {
    CAudioMixer mixer(4);
    const std::vector<float> loud = {1.7f, -2.0f, 0.3f, 0.0f};
    // Filled with 9 so that a buffer the mixer left untouched cannot pass for a result.
    std::vector<float> out(4, 9.0f);
    const float* inputs[3] = {loud.data(), nullptr, nullptr};
    EXPECT_EQ(mixer.Mix(inputs, 1, out.data()), 0);
    EXPECT_EQ(out, loud);
    // With no input frame the call reports -1 yet still writes silence, so the buffer holds no
    // samples of the previous mix.
    inputs[0] = nullptr;
    EXPECT_EQ(mixer.Mix(inputs, 1, out.data()), -1);
    EXPECT_EQ(out, Constant(4, 0.0f));
    EXPECT_EQ(mixer.Mix(inputs, 1, nullptr), -1);
    // The input array has three entries; a count of 4 is refused with a code of its own.
    EXPECT_EQ(mixer.Mix(inputs, 4, out.data()), -2);
}

// While the levels sum to at most 1, each weight is 1. Beyond that, a weight is the input's level
// divided by the sum: 0.9 and 0.3 sum to 1.2 and give 0.75 and 0.25. Two silent inputs keep weight
// 1, so there is no division by zero.
TEST(AudioMixer, WeightsFollowTheShareOfTheSummedLevels) {
    struct Case {
        float peak0, peak1;
        float weight0, weight1;
    };
    for (const Case& c : {Case{0.6f, 0.6f, 0.5f, 0.5f}, Case{0.4f, 0.5f, 1.0f, 1.0f}, Case{0.9f, 0.3f, 0.75f, 0.25f},
                          Case{0.0f, 0.0f, 1.0f, 1.0f}}) {
        SCOPED_TRACE(testing::Message() << c.peak0 << " + " << c.peak1);
        CAudioMixer mixer(480);
        const std::vector<float> a = SineFloat(480, 1000, 48000, c.peak0);
        const std::vector<float> b = SineFloat(480, 700, 48000, c.peak1);
        // Peaks land on even samples so the level measure sees them.
        std::vector<float> x0 = Constant(480, 0), x1 = Constant(480, 0);
        for (uint32_t t = 0; t < 480; ++t) {
            // The rest of the wave is halved so that the planted sample is the frame's peak.
            x0[t] = t == 10 ? c.peak0 : a[t] * 0.5f;
            x1[t] = t == 20 ? c.peak1 : b[t] * 0.5f;
        }
        std::vector<float> out(480);
        const float* inputs[3] = {x0.data(), x1.data(), nullptr};
        // The same peaks return in each frame, so levels and weights must settle and not drift
        // with repetition.
        for (int frame = 0; frame < 3; ++frame) ASSERT_EQ(mixer.Mix(inputs, 2, out.data()), 0);
        EXPECT_FLOAT_EQ(mixer.Level(0), c.peak0);
        EXPECT_FLOAT_EQ(mixer.Level(1), c.peak1);
        EXPECT_FLOAT_EQ(mixer.Weight(0), c.weight0);
        EXPECT_FLOAT_EQ(mixer.Weight(1), c.weight1);
        for (uint32_t t = 0; t < 480; ++t) {
            // An exact comparison over the whole frame: one weight applies from its first sample
            // to its last.
            EXPECT_EQ(out[t], CAudioMixer::Limit(x0[t] * mixer.Weight(0) + x1[t] * mixer.Weight(1))) << t;
        }
    }
}

// A level is the larger of the frame's peak magnitude, taken on even samples, and three quarters
// of the previous level. Hence -0.8 counts as 0.8, and one silent frame later the level is 0.6.
TEST(AudioMixer, LevelRisesAtOnceAndFallsSlowlyOnEverySecondSample) {
    CAudioMixer mixer(8);
    std::vector<float> x0 = Constant(8, 0), silent = Constant(8, 0), out(8);
    x0[2] = -0.8f;
    x0[3] = 0.99f;  // odd sample: not measured
    const float* inputs[3] = {x0.data(), silent.data(), nullptr};
    mixer.Mix(inputs, 2, out.data());
    EXPECT_FLOAT_EQ(mixer.Level(0), 0.8f);
    inputs[0] = silent.data();
    mixer.Mix(inputs, 2, out.data());
    EXPECT_FLOAT_EQ(mixer.Level(0), 0.6f);
    // A null input differs from a silent one: the level drops straight to 0 where silence would
    // have left 0.45.
    inputs[0] = nullptr;  // a missing frame has no level at all
    mixer.Mix(inputs, 2, out.data());
    EXPECT_EQ(mixer.Level(0), 0.0f);

    // A new mixer follows two silent frames in a row: 0.8, then 0.6, then 0.45.
    CAudioMixer decaying(8);
    const float* again[3] = {x0.data(), silent.data(), nullptr};
    decaying.Mix(again, 2, out.data());
    again[0] = silent.data();
    decaying.Mix(again, 2, out.data());
    decaying.Mix(again, 2, out.data());
    EXPECT_FLOAT_EQ(decaying.Level(0), 0.45f);
}

TEST(AudioMixer, SinesOverRatesStayBoundedAndSumWhenQuiet) {
    for (uint32_t rate : {8000u, 16000u, 32000u, 44100u, 48000u}) {
        for (uint32_t count : {2u, 3u}) {
            for (double amplitude : {0.2, 0.9}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, " << count << " inputs, amplitude " << amplitude);
                // 20 ms of samples, from 160 at 8000 Hz to 960 at 48000 Hz.
                const uint32_t n = rate / 50;
                CAudioMixer mixer(n);
                std::vector<float> out(n);
                for (size_t frame = 0; frame < 25; ++frame) {
                    std::vector<float> x[3] = {SineFloat(n, 440, rate, amplitude, frame * n),
                                               SineFloat(n, 660, rate, amplitude, frame * n),
                                               SineFloat(n, 1250, rate, amplitude, frame * n)};
                    const float* inputs[3] = {x[0].data(), x[1].data(), x[2].data()};
                    ASSERT_EQ(mixer.Mix(inputs, count, out.data()), 0);
                    for (uint32_t t = 0; t < n; ++t) {
                        ASSERT_LE(std::fabs(out[t]), 1.0f);
                        float sum = 0;
                        for (uint32_t j = 0; j < count; ++j) sum += x[j][t] * mixer.Weight(j);
                        // Recomputes the sum in input order from the weights reported after the
                        // call, and the match must be exact.
                        ASSERT_EQ(out[t], CAudioMixer::Limit(sum));
                    }
                    if (amplitude * count <= 1.0) {
                        for (uint32_t j = 0; j < count; ++j) ASSERT_EQ(mixer.Weight(j), 1.0f);
                    } else if (frame > 0) {
                        // Equal levels share full scale equally.
                        for (uint32_t j = 0; j < count; ++j) ASSERT_NEAR(mixer.Weight(j), 1.0f / count, 0.02f);
                    }
                }
            }
        }
    }
}

// Three levels of 0.6 sum to 1.8, so each weight falls from 1/2 to 1/3 and the output stays at
// 0.6. With the old weights the sum would be 0.9 and already in the limiter's knee.
TEST(AudioMixer, GainMovesToTheNewShareWhenAnInputJoins) {
    const uint32_t n = 960;
    CAudioMixer mixer(n);
    std::vector<float> out(n);
    std::vector<float> a = Constant(n, 0.6f), b = Constant(n, 0.6f);
    const float* two[3] = {a.data(), b.data(), nullptr};
    mixer.Mix(two, 2, out.data());
    EXPECT_FLOAT_EQ(out[n - 1], 0.6f);  // 0.5 * 0.6 + 0.5 * 0.6
    std::vector<float> c = Constant(n, 0.6f);
    const float* three[3] = {a.data(), b.data(), c.data()};
    mixer.Mix(three, 3, out.data());
    for (uint32_t j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(mixer.Weight(j), 1.0f / 3);
    // The first sample is checked as well as the last, so the new weights must hold from the start
    // of the frame in which the input joins.
    EXPECT_NEAR(out[0], 0.6f, 1e-6f);
    EXPECT_NEAR(out[n - 1], 0.6f, 1e-6f);
}

class AudioMixQueueTest : public testing::Test {
protected:
    // Returns true when this call completed a mix, which MixOut() then copies. Put assigns nothing
    // to last; a test of time gaps has to move it as the recorder would.
    bool Put(int index, const std::vector<uint8_t>& bytes, const AudioSampleFormat& format, uint32_t timestamp = 0) {
        return queue.audioMixProcess(timestamp, last, bytes.data(), static_cast<uint32_t>(bytes.size()), index, format);
    }
    std::vector<float> MixOut() const { return {queue.MixOut(), queue.MixOut() + queue.Samples()}; }

    int owner = 0;
    CAudioMixQueue queue{&owner};
    uint32_t last = 0;
};

// Five frames stay queued per input as a reserve, and each later arrival of the fastest input
// releases one mix.
TEST_F(AudioMixQueueTest, SixthFrameOfTheFastestInputMixesTheOldest) {
    queue.SetMixCount(1);
    const AudioSampleFormat format = Format(48000);
    std::vector<std::vector<uint8_t>> frames;
    // Each frame has its own level, so the output value tells which frame was mixed.
    for (int i = 0; i < 8; ++i) frames.push_back(Pcm16Frame(Constant(960, 0.1f * static_cast<float>(i + 1))));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(Put(0, frames[i], format));
    ASSERT_TRUE(Put(0, frames[5], format));
    EXPECT_EQ(queue.Samples(), 960u);
    // The expected value went through 16 bits: 0.1 * 32768 rounds to 3277, and 3277 / 32768 comes
    // back.
    EXPECT_EQ(MixOut(), Constant(960, std::round(0.1f * 32768) / 32768));
    ASSERT_TRUE(Put(0, frames[6], format));
    EXPECT_EQ(MixOut(), Constant(960, std::round(0.2f * 32768) / 32768));
    EXPECT_EQ(queue.Queued(0), 5u);

    // Input 1 lags and is mixed as silence once it has nothing queued.
    queue.SetMixCount(2);
    EXPECT_EQ(queue.Queued(1), 0u);
    ASSERT_TRUE(Put(0, frames[7], format));
    EXPECT_EQ(MixOut(), Constant(960, std::round(0.3f * 32768) / 32768));
}

TEST_F(AudioMixQueueTest, StoresTheFirstChannelAndFloatFramesAsTheyAre) {
    queue.SetMixCount(1);
    // Stereo 16-bit: 960 values of the left channel.
    const std::vector<uint8_t> stereo = Pcm16Frame(Constant(960, 0.25f), 2, -0.9f);
    // Only the sixth call mixes. The right channel's -0.9 would show in the result if channels
    // were averaged or read in sequence.
    for (int i = 0; i < 6; ++i) Put(0, stereo, Format(48000, 2));
    EXPECT_EQ(MixOut(), Constant(960, 0.25f));
    // The queue fixes its frame length with the first frame it accepts, so the 441-sample frames
    // below would be dropped without this release.
    queue.Release();

    // Mono float, with a non-finite value that must not reach the mix.
    std::vector<float> values = SineFloat(441, 1000, 44100, 0.7);
    values[5] = std::numeric_limits<float>::infinity();
    values[6] = std::numeric_limits<float>::quiet_NaN();
    // 441 * 4 + 3 = 1767 bytes, which still hold 441 whole floats.
    std::vector<uint8_t> bytes(values.size() * 4 + 3);  // a ragged tail is ignored
    std::memcpy(bytes.data(), values.data(), values.size() * 4);
    for (int i = 0; i < 6; ++i) Put(0, bytes, Format(44100, 1, 32));
    ASSERT_EQ(queue.Samples(), 441u);
    std::vector<float> expected = values;
    // Infinity and NaN are both replaced by silence; their neighbours keep their exact values.
    expected[5] = expected[6] = 0.0f;
    EXPECT_EQ(MixOut(), expected);
}

TEST_F(AudioMixQueueTest, DropsFramesItCannotMixWithoutQueuingThem) {
    TraceCapture trace;
    queue.SetMixCount(2);
    const std::vector<uint8_t> frame = Pcm16Frame(Constant(160, 0.5f));
    struct Case {
        int index;
        AudioSampleFormat format;
    };
    // The first three cases fail on the index: 2 is outside the current mix count, 3 and -1
    // outside the inputs altogether. The other three fail on the format: 8 bits, stereo float and
    // 24 bits.
    for (const Case& c : {Case{2, Format(16000)}, Case{3, Format(16000)}, Case{-1, Format(16000)},
                          Case{0, Format(16000, 1, 8)}, Case{0, Format(16000, 2, 32)}, Case{1, Format(16000, 1, 24)}}) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << ", bits " << c.format.bitsPerSample);
        for (int i = 0; i < 1000; ++i) EXPECT_FALSE(Put(c.index, frame, c.format));
        for (uint32_t input = 0; input < 3; ++input) EXPECT_EQ(queue.Queued(input), 0u);
    }
    // Each kind of drop is reported, thinned to one line per thousand.
    EXPECT_EQ(trace.Count("input not mixed, frame dropped"), 3u);
    EXPECT_EQ(trace.Count("unsupported audio format, frame dropped"), 3u);
    // A refused frame must not fix the frame length either, or the first valid frame could be
    // turned away.
    EXPECT_EQ(queue.Samples(), 0u);

    // Once the length is fixed, another length is not queued either.
    EXPECT_FALSE(Put(0, frame, Format(16000)));
    EXPECT_FALSE(Put(0, Pcm16Frame(Constant(320, 0.5f)), Format(16000)));
    EXPECT_EQ(queue.Queued(0), 1u);
    queue.Release();
    // The same 320-sample frame refused above is accepted now, since the release also forgot the
    // length of 160.
    EXPECT_FALSE(Put(0, Pcm16Frame(Constant(320, 0.5f)), Format(16000)));
    EXPECT_EQ(queue.Samples(), 320u);
}

// A full input 1 is reported when input 0 has fewer than two frames queued at that moment. Each
// case runs into the condition a thousand times, which the thinning turns into one line.
TEST_F(AudioMixQueueTest, RemoteFullWhileLocalLagsIsReported) {
    // Input 0 holds the given count when input 1's sixth frame arrives, a thousand times over.
    struct Case {
        uint32_t localQueued;
        size_t lines;
    };
    const std::vector<uint8_t> frame = Pcm16Frame(Constant(320, 0.1f));
    const AudioSampleFormat format = Format(16000);
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 0}}) {
        SCOPED_TRACE(c.localQueued);
        TraceCapture trace;
        queue.Release();
        queue.SetMixCount(2);
        // Queues one frame less than the case names, as the loop below adds the last one. Written
        // as i + 1 so that a count of 0 does not wrap around.
        for (uint32_t i = 0; i + 1 < c.localQueued; ++i) Put(0, frame, format);
        for (int i = 0; i < 5; ++i) Put(1, frame, format);
        for (int i = 0; i < 1000; ++i) {
            if (c.localQueued > 0) {
                ASSERT_FALSE(Put(0, frame, format));
            }
            // The mix takes one frame from each input that has one, which brings both queues back
            // to where this round began.
            ASSERT_TRUE(Put(1, frame, format));
        }
        EXPECT_EQ(
            trace.Count("CMediaConverter::audioMixProcess(), remote audio data buffer full, local not enough data, "
                        "m_mix_in_ready[0] = " +
                        std::to_string(c.localQueued) + " this="),
            c.lines);
    }
    // The slide input filling never says so.
    TraceCapture trace;
    queue.Release();
    queue.SetMixCount(3);
    // The first five only fill the queue, so this makes 1000 mixes with inputs 0 and 1 empty, as
    // many as would have produced a line above.
    for (int i = 0; i < 1005; ++i) Put(2, frame, format);
    EXPECT_EQ(trace.Count("remote audio data buffer full"), 0u);
}

// Lowering the count to 2 overwrites the slide input's queued audio with silence but keeps its
// length. Raising it again brings that input level with input 1, so old slide sound cannot return
// late.
TEST_F(AudioMixQueueTest, MixCountChangesAlignAndSilenceTheSlideInput) {
    TraceCapture trace;
    const AudioSampleFormat format = Format(16000);
    const std::vector<uint8_t> quiet = Pcm16Frame(Constant(320, 0.0f));
    const std::vector<uint8_t> loud = Pcm16Frame(Constant(320, 0.5f));
    queue.SetMixCount(3);
    for (int i = 0; i < 3; ++i) Put(2, loud, format);
    queue.SetMixCount(2);
    EXPECT_EQ(queue.Queued(2), 3u);  // kept, but its buffers are silence now
    for (int i = 0; i < 3; ++i) Put(0, quiet, format);
    for (int i = 0; i < 5; ++i) Put(1, quiet, format);
    EXPECT_EQ(trace.Count("slide audio started"), 0u);
    queue.SetMixCount(3);
    EXPECT_EQ(trace.Count("CMediaConverter::SetAudioMixCount, slide audio started this="), 1u);
    // Grew from 3 to 5 to match input 1; without this the slide input would run two frames behind.
    EXPECT_EQ(queue.Queued(2), 5u);
    ASSERT_TRUE(Put(1, quiet, format));
    // Any trace of the 0.5 frames queued at the start would make this differ from silence.
    EXPECT_EQ(MixOut(), Constant(320, 0.0f));
    EXPECT_EQ(queue.MaxMixCount(), 3u);
    // 0 and 4 lie outside the range of 1 to 3 inputs and leave the maximum as it was; so does the
    // release below.
    queue.SetMixCount(0);
    queue.SetMixCount(4);
    EXPECT_EQ(queue.MaxMixCount(), 3u);
    queue.Release();
    EXPECT_EQ(queue.MaxMixCount(), 3u);
}

TEST_F(AudioMixQueueTest, LongGapDiscardsTheQueuesOnceAndMixingResumes) {
    TraceCapture trace;
    queue.SetMixCount(1);
    const AudioSampleFormat format = Format(48000);
    const std::vector<uint8_t> frame = Pcm16Frame(Constant(960, 0.2f));
    uint32_t t = 10000;
    int mixed = 0;
    // The recorder moves `last` to the arrival time of each frame that completed a mix.
    auto feed = [&](uint32_t timestamp) {
        if (Put(0, frame, format, timestamp)) {
            last = timestamp;
            ++mixed;
        }
    };
    // Arrivals run from 10000 to 10180; the sixth to tenth each mix, which leaves last at 10180.
    // While last is still 0 the distance to 10000 does not count as a gap.
    for (int i = 0; i < 10; ++i, t += 20) feed(t);
    EXPECT_EQ(mixed, 5);
    EXPECT_EQ(queue.Queued(0), 5u);
    // The loop left t at 10200, so the next frame arrives at 13200, 3020 ms after last.
    t += 3000;
    feed(t);
    EXPECT_EQ(queue.Queued(0), 1u);  // the stale frames went, the new one is queued
    // last is still 10180 here, so these frames are also more than a second away from it. They
    // must not trigger another discard, or the queue could not fill up to its sixth frame.
    for (int i = 0; i < 4; ++i) feed(t += 20);
    EXPECT_EQ(mixed, 5);
    feed(t += 20);  // the sixth frame after the gap mixes again
    EXPECT_EQ(mixed, 6);
    EXPECT_EQ(last, t);
    for (int i = 0; i < 5; ++i) feed(t += 20);
    EXPECT_EQ(mixed, 11);
    EXPECT_EQ(
        trace.Count("CMediaConverter::audioMixProcess() -- audio sample gap is more than 1s, m_lastAudioTimeStamp="
                    "10180, uTimestamp=13200 this="),
        1u);

    // A gap of exactly 1000 ms, or time going backwards, discards nothing.
    feed(last + 1000);
    EXPECT_EQ(queue.Queued(0), 5u);
    // 5000 ms backwards would look like a huge gap if the difference were taken as a plain
    // unsigned number.
    feed(last - 5000);
    EXPECT_EQ(queue.Queued(0), 5u);
    EXPECT_EQ(trace.Count("audio sample gap is more than 1s"), 1u);
}

}  // namespace
}  // namespace vyr
