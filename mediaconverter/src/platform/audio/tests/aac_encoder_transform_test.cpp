/*
 * Checks the AAC encoder transform end to end: sines of 16-bit mono PCM go in through SetTypes and
 * Encode, raw AAC frames come out, and Decode turns them back into floats so that length, pitch
 * and peak can be measured. Other tests look at the edges: refused types, input that is not
 * pulled, and reuse after a drain or flush. Encode ends each stream with a drain, so the same
 * encoder can be given another one. The last test switches process-wide platform settings and has
 * to restore them before it ends.
 */
#include "aac_encoder_transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio_platform.h"
#include "audio_platform_test_seam.h"
#include "transform_test_helpers.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

using Frame = Chunk;

CAudioMediaType PcmType(uint32_t rate, uint32_t channels = 1) { return Pcm16MediaType(rate, channels); }

// Sets the input type before asking for output types, because the offered output follows the
// input's rate. Index 1 is the 96000 bit/s entry, which the bitrate window in the sine test relies
// on. A failing ASSERT here only leaves this helper, not the calling test.
void SetTypes(CAacEncoderTransform& encoder, uint32_t rate) {
    ASSERT_EQ(encoder.SetInputType(0, PcmType(rate)), AT_S_OK);
    CAudioMediaType out;
    ASSERT_EQ(encoder.GetOutputAvailableType(0, 1, out), AT_S_OK);
    out.samplesPerSecond = rate;
    ASSERT_EQ(encoder.SetOutputType(0, out), AT_S_OK);
}

std::vector<Frame> Encode(CAacEncoderTransform& encoder, const std::vector<int16_t>& pcm, size_t chunk) {
    return Stream(encoder, pcm, chunk);
}

// Decodes raw AAC frames with libavcodec's decoder, configured from the track's two bytes.
std::vector<float> Decode(const std::vector<Frame>& frames, uint32_t rate, int* errors) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    const auto asc = AacAudioSpecificConfig(rate, 1);
    // The codec context owns extradata and avcodec_free_context frees it, so it has to come from
    // the av_malloc family. The zeroed padding is there because libavcodec's bit readers may read
    // past the last real byte.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, asc.data(), 2);
    ctx->extradata_size = 2;
    std::vector<float> pcm;
    *errors = 0;
    // An error count of -1 means the decoder never opened, as distinct from a positive number of
    // rejected packets.
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        *errors = -1;
        avcodec_free_context(&ctx);
        return pcm;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (const Frame& f : frames) {
        av_new_packet(packet, static_cast<int>(f.size()));
        std::memcpy(packet->data, f.data(), f.size());
        if (avcodec_send_packet(ctx, packet) < 0) ++*errors;
        av_packet_unref(packet);
        // The decoder is never sent an end-of-stream packet, so a frame held back inside it would
        // be missing from the result. The sine test's size check relies on each packet giving its
        // 1024 samples at once.
        while (avcodec_receive_frame(ctx, frame) == 0) {
            EXPECT_EQ(frame->nb_samples, 1024);
            EXPECT_EQ(frame->sample_rate, static_cast<int>(rate));
            EXPECT_EQ(frame->ch_layout.nb_channels, 1);
            // libavcodec's native AAC decoder delivers planar float, so plane 0 is the whole mono
            // signal on a scale of -1 to 1.
            const float* data = reinterpret_cast<const float*>(frame->extended_data[0]);
            pcm.insert(pcm.end(), data, data + frame->nb_samples);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return pcm;
}

TEST(AacAudioSpecificConfig, MatchesTheTrackConfigurationBytes) {
    struct Case {
        uint32_t rate;
        uint8_t b0, b1;
    };
    // The list is wider than what the encoder takes: 32000 Hz is refused as an input type below,
    // yet its configuration bytes must still be right.
    for (const Case& c : {Case{48000, 0x11, 0x88}, Case{44100, 0x12, 0x08}, Case{32000, 0x12, 0x88},
                          Case{16000, 0x14, 0x08}, Case{8000, 0x15, 0x88}, Case{96000, 0x10, 0x08}}) {
        SCOPED_TRACE(c.rate);
        const auto asc = AacAudioSpecificConfig(c.rate, 1);
        EXPECT_EQ(asc[0], c.b0);
        EXPECT_EQ(asc[1], c.b1);
    }
}

TEST(AacEncoderTransform, SineSurvivesEncodingAtBothRates) {
    for (uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        CAacEncoderTransform encoder;
        SetTypes(encoder, rate);
        const size_t chunk = rate / 50;  // 20 ms frames, shorter than one AAC frame
        const size_t total = rate * 2;
        const std::vector<Frame> frames = Encode(encoder, Sine(1000, rate, total), chunk);

        // Every input sample is in some frame, plus the encoder's one frame of priming.
        const size_t expected = (total + 1023) / 1024 + 1;
        // At 48000 Hz, 96000 samples fill 93.75 frames, rounded up to 94, plus priming makes 95.
        // At 44100 Hz, 88200 samples need 87 frames, so 88 come out.
        EXPECT_EQ(frames.size(), expected);
        size_t bytes = 0;
        for (const Frame& f : frames) {
            ASSERT_FALSE(f.empty());
            EXPECT_LE(f.size(), 768u);  // 6144 bits per channel at most
            // Raw data blocks, not ADTS: no 0xFFF sync word in front.
            EXPECT_FALSE(f.size() >= 2 && f[0] == 0xFF && (f[1] & 0xF0) == 0xF0);
            bytes += f.size();
        }
        // Duration is taken from the frames rather than the input, so priming and padding count
        // too: 95 frames at 48000 Hz last about 2.03 s. The limits leave room around the 96 kbit/s
        // asked for.
        const double kbps = bytes * 8.0 / (static_cast<double>(frames.size()) * 1024 / rate) / 1000;
        EXPECT_GT(kbps, 60);
        EXPECT_LT(kbps, 110);

        int errors = 0;
        const std::vector<float> decoded = Decode(frames, rate, &errors);
        EXPECT_EQ(errors, 0);
        ASSERT_EQ(decoded.size(), frames.size() * 1024);
        // Only the middle second of the two is measured, which keeps the priming at the start and
        // the padding at the end out of the result.
        EXPECT_NEAR(ZeroCrossingFrequency(decoded, rate, rate / 2, rate * 3 / 2), 1000.0, 2.0);
        float peak = 0;
        for (size_t i = rate / 2; i < rate * 3 / 2; ++i) peak = std::max(peak, std::fabs(decoded[i]));
        // Sine's default amplitude is 0.5 of full scale, and the decoder's floats use the same
        // scale.
        EXPECT_NEAR(peak, 0.5f, 0.05f);
    }
}

TEST(AacEncoderTransform, CodecConfigurationMatchesDeclaredBytes) {
    for (uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        CAacEncoderTransform encoder;
        SetTypes(encoder, rate);
        const std::vector<int16_t> pcm = Sine(440, rate, 100);
        CAudioSample sample;
        FillSample(sample, pcm.data(), pcm.size());
        ASSERT_EQ(encoder.ProcessInput(0, sample), AT_S_OK);
        const std::vector<uint8_t> extradata = encoder.CodecExtradata();
        // The encoder may append more configuration after the first two bytes, so only those two
        // are compared.
        ASSERT_GE(extradata.size(), 2u);
        const auto asc = AacAudioSpecificConfig(rate, 1);
        EXPECT_EQ(extradata[0], asc[0]);
        EXPECT_EQ(extradata[1], asc[1]);
    }
}

TEST(AacEncoderTransform, NeedsMoreInputUntilAFrameIsCompleteAndRefusesWhenNotPulled) {
    CAacEncoderTransform encoder;
    SetTypes(encoder, 48000);
    std::vector<Frame> frames;
    const std::vector<int16_t> pcm = Sine(1000, 48000, 960);
    CAudioSample sample;
    FillSample(sample, pcm.data(), pcm.size());
    ASSERT_EQ(encoder.ProcessInput(0, sample), AT_S_OK);
    PullAll(encoder, frames);
    EXPECT_TRUE(frames.empty());  // 960 of 1024 samples

    // Input keeps being taken for a while without pulling, then is refused, never lost silently.
    int accepted = 1;
    AudioResult result = AT_S_OK;
    while (accepted < 100 && (result = encoder.ProcessInput(0, sample)) == AT_S_OK) ++accepted;
    EXPECT_EQ(result, AT_E_NOTACCEPTING);
    PullAll(encoder, frames);
    // This input is the extra one in the final count: pulling made room, so it is taken after the
    // refusal.
    EXPECT_EQ(encoder.ProcessInput(0, sample), AT_S_OK);
    // All accepted input comes out: the first frame is priming, the others carry the samples.
    ASSERT_EQ(encoder.Drain(), AT_S_OK);
    EXPECT_EQ(encoder.ProcessInput(0, sample), AT_E_NOTACCEPTING);
    PullAll(encoder, frames);
    // With 10 accepted inputs, for example, 11 * 960 = 10560 samples need 11 frames, and priming
    // makes 12.
    EXPECT_EQ(frames.size(), (static_cast<size_t>(accepted + 1) * 960 + 1023) / 1024 + 1);
}

TEST(AacEncoderTransform, RefusesWhatItCannotEncode) {
    CAacEncoderTransform encoder;
    CAudioSample sample;
    const std::vector<int16_t> pcm(1024);
    FillSample(sample, pcm.data(), pcm.size());
    EXPECT_EQ(encoder.ProcessInput(0, sample), AT_E_TYPE_NOT_SET);

    CAudioMediaType stereo = PcmType(48000, 2);
    CAudioMediaType rate32k = PcmType(32000);
    CAudioMediaType bits8 = PcmType(48000);
    bits8.bitsPerSample = 8;
    CAudioMediaType aacIn = PcmType(48000);
    aacIn.subtype = AudioSubtype::Aac;
    // Each entry differs from an accepted type in one property: channel count, rate, sample width
    // or subtype.
    for (const CAudioMediaType& bad : {stereo, rate32k, bits8, aacIn}) {
        EXPECT_EQ(encoder.SetInputType(0, bad), AT_E_INVALID_TYPE);
    }
    ASSERT_EQ(encoder.SetInputType(0, PcmType(44100)), AT_S_OK);
    CAudioMediaType out;
    ASSERT_EQ(encoder.GetOutputAvailableType(0, 1, out), AT_S_OK);
    EXPECT_EQ(out.avgBytesPerSecond * 8, 96000u);
    EXPECT_EQ(out.samplesPerSecond, 44100u);
    out.samplesPerSecond = 48000;  // must match the input
    EXPECT_EQ(encoder.SetOutputType(0, out), AT_E_INVALID_TYPE);
    EXPECT_EQ(encoder.GetOutputAvailableType(0, 3, out), AT_E_NO_MORE_TYPES);
}

TEST(AacEncoderTransform, StreamAfterDrainOrFlushStartsClean) {
    // Loud and at another pitch than the second stream, so anything left over from it would change
    // the encoded bytes.
    const std::vector<int16_t> first = Sine(300, 48000, 48000, 0.9);
    const std::vector<int16_t> second = Sine(1000, 48000, 10000);
    CAacEncoderTransform fresh;
    SetTypes(fresh, 48000);
    const std::vector<Frame> reference = Encode(fresh, second, 960);

    CAacEncoderTransform reused;
    SetTypes(reused, 48000);
    Encode(reused, first, 960);
    // Compares the encoded bytes exactly. The first Encode ended with a drain, so the second
    // stream must start as if on a new encoder.
    EXPECT_EQ(Encode(reused, second, 960), reference);

    // Flush drops what is held without output.
    CAacEncoderTransform flushed;
    SetTypes(flushed, 48000);
    CAudioSample sample;
    // 5000 samples are four whole frames and 904 samples more, so the flush has both complete and
    // partial input to drop.
    FillSample(sample, first.data(), 5000);
    ASSERT_EQ(flushed.ProcessInput(0, sample), AT_S_OK);
    flushed.Flush();
    EXPECT_EQ(Encode(flushed, second, 960), reference);
}

TEST(AudioPlatform, TestSeamsHideThePlatform) {
    EXPECT_TRUE(AudioPlatformAvailable());
    std::vector<CAacEncoderActivate> found;
    ASSERT_EQ(EnumerateAacEncoders(found), AT_S_OK);
    ASSERT_EQ(found.size(), 1u);
    std::unique_ptr<IAudioTransform> transform;
    EXPECT_EQ(found[0].ActivateObject(transform), AT_S_OK);
    EXPECT_NE(transform, nullptr);

    // These switches outlive the test, so each is set back to false before the next check;
    // otherwise later tests in the same process would find no platform or no encoder.
    SetAudioPlatformUnavailableForTesting(true);
    EXPECT_FALSE(AudioPlatformAvailable());
    SetAudioPlatformUnavailableForTesting(false);
    SetAacEncoderMissingForTesting(true);
    // A missing encoder is a successful enumeration with an empty list, not an error. The vector
    // still held one entry from before, so this also shows that old results are cleared.
    EXPECT_EQ(EnumerateAacEncoders(found), AT_S_OK);
    EXPECT_TRUE(found.empty());
    SetAacEncoderMissingForTesting(false);
    EXPECT_TRUE(AudioPlatformAvailable());
}

}  // namespace
