// Raw pictures of every layout: colours survive, sizes fit, short or unknown input is refused.
#include <gtest/gtest.h>

#include <memory>

#include "mediaconverter/sample_records.h"
#include "raw_picture_layout.h"
#include "transcoder_test_support.h"

namespace {

constexpr Rgb kBars[8] = {{255, 0, 0}, {0, 255, 0},   {0, 0, 255},   {255, 255, 255},
                          {0, 0, 0},   {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};

struct ColourCase {
    const char* name;
    int layers;  // 1: encoded inside PushInput; 2: held and rendered
};

class RawPictureColours : public testing::TestWithParam<ColourCase> {};

// Each format gets eight 16-pixel bars of primary colours; the decoded output must show them.
TEST_P(RawPictureColours, EveryFormatKeepsItsColours) {
    constexpr int kWidth = 128, kHeight = 64;
    for (int format = 1; format <= 20; ++format) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        TestTranscoder transcoder;
        RecordingSink sink;
        const TranscoderSettings settings = makeSettings(kWidth, kHeight, GetParam().layers, 18);
        ASSERT_EQ(transcoder->Configure(&settings, &sink), TRANSCODER_OK);
        const auto picture = makeRawPicture(format, kWidth, kHeight, [](int x, int) { return kBars[x / 16]; });
        ASSERT_EQ(pushRaw(transcoder.get(), sink, 0, format, kWidth, kHeight, 40, picture), TRANSCODER_OK);
        if (GetParam().layers == 2) {
            EXPECT_TRUE(sink.nals.empty()) << "a held picture is not encoded before it is rendered";
            const OutputLayout layout{0, kTranscoderNoInput};
            ASSERT_EQ(transcoder->RenderOutput(40, &layout, RENDER_MAIN_ONLY), TRANSCODER_OK);
        }
        const auto pictures = decodeH264(sink.annexB());
        ASSERT_EQ(pictures.size(), 1u);
        const AVFrame& out = *pictures[0];
        ASSERT_EQ(out.width, kWidth);
        ASSERT_EQ(out.height, kHeight);
        for (int bar = 0; bar < 8; ++bar) {
            SCOPED_TRACE(testing::Message() << "bar " << bar);
            Yuv want = yuvFromRgb(kBars[bar]);
            if (format == RAW_FORMAT_GRAY8) want.u = want.v = 128;
            const Yuv got = meanYuv(out, bar * 16 + 4, 16, 8, 32);
            EXPECT_NEAR(got.y, want.y, 5);
            EXPECT_NEAR(got.u, want.u, 5);
            EXPECT_NEAR(got.v, want.v, 5);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RawPictureColours,
                         testing::Values(ColourCase{"EncodedAtOnce", 1}, ColourCase{"Rendered", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Odd sizes stress the rounding of chroma planes and macropixels: the buffer the layout
// descriptions give is exactly what is read, and the picture comes out fitted and coloured.
TEST(RawPicture, OddSizesUseTheirExactBufferAndAreFitted) {
    constexpr int kWidth = 45, kHeight = 33;
    const Rgb colour{255, 255, 0};
    for (int format = 1; format <= 20; ++format) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        const auto picture = makeRawPicture(format, kWidth, kHeight, [&](int, int) { return colour; });
        RawPictureLayout layout;
        ASSERT_TRUE(describeRawPicture(format, kWidth, kHeight, &layout));
        ASSERT_EQ(layout.totalBytes, picture.size());
        // Exactly sized heap copy, so that any read past its end is caught by AddressSanitizer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[picture.size()]);
        std::copy(picture.begin(), picture.end(), exact.get());

        TestTranscoder transcoder;
        RecordingSink sink;
        const TranscoderSettings settings = makeSettings(96, 48, 1, 18);
        ASSERT_EQ(transcoder->Configure(&settings, &sink), TRANSCODER_OK);
        InputFrameDesc desc{format, kWidth, kHeight, 0, 7, 0};
        ASSERT_EQ(
            transcoder->PushInput(0, &desc, exact.get(), static_cast<uint32_t>(picture.size()), INPUT_RAW_PICTURE),
            TRANSCODER_OK);
        const auto pictures = decodeH264(sink.annexB());
        ASSERT_EQ(pictures.size(), 1u);
        // 45x33 fits 96x48 as 66x48 centred: black bars of 14 pixels left and right.
        Yuv want = yuvFromRgb(colour);
        if (format == RAW_FORMAT_GRAY8) want.u = want.v = 128;
        const Yuv centre = meanYuv(*pictures[0], 40, 16, 16, 16);
        EXPECT_NEAR(centre.y, want.y, 5);
        EXPECT_NEAR(centre.u, want.u, 5);
        EXPECT_NEAR(centre.v, want.v, 5);
        for (int x : {0, 86}) {
            const Yuv bar = meanYuv(*pictures[0], x, 8, 10, 32);
            EXPECT_NEAR(bar.y, 16, 3) << "x=" << x;
            EXPECT_NEAR(bar.u, 128, 3) << "x=" << x;
        }
    }
}

struct FitCase {
    int width, height;  // of the picture
    int x, y, w, h;     // where it must land in 640x360
};

TEST(RawPicture, PicturesAreFittedIntoTheOutputKeepingTheirAspect) {
    const FitCase cases[] = {
        {320, 240, 80, 0, 480, 360},   // 4:3: bars left and right
        {640, 360, 0, 0, 640, 360},    // 16:9: fills the frame
        {840, 360, 0, 42, 640, 274},   // 21:9: bars above and below (274 = 360 * 640 / 840, even)
        {1920, 1080, 0, 0, 640, 360},  // larger: scaled down
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        TestTranscoder transcoder;
        RecordingSink sink;
        const TranscoderSettings settings = makeSettings(640, 360, 1, 18);
        ASSERT_EQ(transcoder->Configure(&settings, &sink), TRANSCODER_OK);
        ASSERT_EQ(pushRaw(transcoder.get(), sink, 0, RAW_FORMAT_I420, c.width, c.height, 1,
                          solidI420(c.width, c.height, {255, 255, 255})),
                  TRANSCODER_OK);
        const auto pictures = decodeH264(sink.annexB());
        ASSERT_EQ(pictures.size(), 1u);
        const AVFrame& out = *pictures[0];
        // Scan the middle row and column for the white area's edges.
        auto white = [&](int x, int y) { return out.data[0][y * out.linesize[0] + x] > 128; };
        int left = -1, right = -1, top = -1, bottom = -1;
        for (int x = 0; x < 640; ++x)
            if (white(x, 180)) {
                if (left < 0) left = x;
                right = x + 1;
            }
        for (int y = 0; y < 360; ++y)
            if (white(320, y)) {
                if (top < 0) top = y;
                bottom = y + 1;
            }
        EXPECT_NEAR(left, c.x, 1);
        EXPECT_NEAR(right, c.x + c.w, 1);
        EXPECT_NEAR(top, c.y, 1);
        EXPECT_NEAR(bottom, c.y + c.h, 1);
    }
}

// A buffer one byte short of its format and size is refused without being read past, for every
// format and both paths (the I420 picture of the output size goes to the encoder uncopied).
TEST(RawPicture, ShortBufferIsRefusedWithATrace) {
    for (int layers : {1, 2}) {
        for (int format = 1; format <= 20; ++format) {
            for (auto [w, h] : {std::pair{64, 48}, std::pair{33, 17}}) {
                SCOPED_TRACE(testing::Message()
                             << "format " << format << ", " << w << "x" << h << ", layers " << layers);
                RawPictureLayout layout;
                ASSERT_TRUE(describeRawPicture(format, w, h, &layout));
                const size_t length = layout.totalBytes - 1;
                std::unique_ptr<uint8_t[]> shortBuffer(new uint8_t[length]());
                TestTranscoder transcoder;
                RecordingSink sink;
                const TranscoderSettings settings = makeSettings(64, 48, layers);
                ASSERT_EQ(transcoder->Configure(&settings, &sink), TRANSCODER_OK);
                TraceCapture traces(0);
                InputFrameDesc desc{format, w, h, 0, 5, 0};
                EXPECT_EQ(transcoder->PushInput(0, &desc, shortBuffer.get(), static_cast<uint32_t>(length),
                                                INPUT_RAW_PICTURE),
                          TRANSCODER_ERROR_SHORT_BUFFER);
                EXPECT_TRUE(sink.nals.empty());
                EXPECT_EQ(sink.events, std::vector<uint32_t>{TRANSCODER_EVENT_INPUT_REFUSED});
                ASSERT_EQ(traces.matching("buffer shorter than the picture").size(), 1u);
                EXPECT_EQ(traces.lines[0].level, 0);
                if (layers == 2) {  // nothing was kept: the render shows black
                    const OutputLayout layout2{0, kTranscoderNoInput};
                    ASSERT_EQ(transcoder->RenderOutput(5, &layout2, RENDER_MAIN_ONLY), TRANSCODER_OK);
                    const auto pictures = decodeH264(sink.annexB());
                    ASSERT_EQ(pictures.size(), 1u);
                    EXPECT_NEAR(meanYuv(*pictures[0], 0, 0, 64, 48).y, 16, 2);
                }
            }
        }
    }
}

TEST(RawPicture, UnknownFormatsAndBadSizesAreRefused) {
    struct Case {
        int descFormat, inputFormat, width, height;
        const char* trace;
    };
    const Case cases[] = {
        {0, 0, 64, 48, "unknown format, input=0, format=0"},  // format 0 from both the push and the input
        {21, 0, 64, 48, "unknown format"},
        {25, 1, 64, 48, "unknown format"},
        {1, 0, 0, 48, "bad picture size"},
        {1, 0, 64, -2, "bad picture size"},
        {7, 0, 16385, 2, "bad picture size"},
    };
    const std::vector<uint8_t> data(64 * 48 * 4, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.descFormat << ", " << c.width << "x" << c.height);
        TestTranscoder transcoder;
        RecordingSink sink;
        const TranscoderSettings settings = makeSettings(64, 48, 1);
        ASSERT_EQ(transcoder->Configure(&settings, &sink), TRANSCODER_OK);
        transcoder->SetInputFormat(0, c.inputFormat);
        TraceCapture traces(0);
        InputFrameDesc desc{c.descFormat, c.width, c.height, 0, 5, 0};
        EXPECT_LT(transcoder->PushInput(0, &desc, data.data(), static_cast<uint32_t>(data.size()), INPUT_RAW_PICTURE),
                  0);
        EXPECT_TRUE(sink.nals.empty());
        EXPECT_EQ(traces.matching(c.trace).size(), 1u);
    }
}

// The input's format stands in for a descriptor that names none.
// A raw picture whose layout is unknown is never read as the input's earlier layout: the
// recorder passes unknown codes as 0, and a picture of another layout read as BGRA is garbage.
TEST(RawPicture, RawPictureWithoutAFormatIsRefusedWhateverTheInputFormat) {
    TestTranscoder transcoder;
    RecordingSink sink;
    const TranscoderSettings settings = makeSettings(64, 48, 1);
    ASSERT_EQ(transcoder->Configure(&settings, &sink), TRANSCODER_OK);
    ASSERT_EQ(transcoder->SetInputFormat(0, RAW_FORMAT_BGRA), TRANSCODER_OK);
    EXPECT_EQ(transcoder->GetInputFormat(0), RAW_FORMAT_BGRA);
    const auto picture = makeRawPicture(RAW_FORMAT_BGRA, 64, 48, [](int, int) { return Rgb{0, 0, 255}; });
    EXPECT_EQ(pushRaw(transcoder.get(), sink, 0, 0, 64, 48, 9, picture), TRANSCODER_ERROR_UNSUPPORTED_FORMAT);
    EXPECT_TRUE(sink.annexB().empty());
}

}  // namespace
