// H.264 inputs decoded and composed: the main picture fitted on black, the companion as a picture
// in picture at the top right, decode-only pictures kept out of sight, corrupt input survived.
#include <gtest/gtest.h>

#include <random>

#include "mediaconverter/sample_records.h"
#include "transcoder_test_support.h"

namespace {

using AccessUnit = std::vector<std::vector<uint8_t>>;  // NAL units, from the header byte

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// Encodes one solid picture per colour with the engine itself; one access unit each.
std::vector<AccessUnit> encodeStream(int width, int height, const std::vector<Rgb>& colours) {
    TestTranscoder encoder;
    RecordingSink sink;
    const TranscoderSettings settings = makeSettings(width, height, 1, 18);
    EXPECT_EQ(encoder->Configure(&settings, &sink), TRANSCODER_OK);
    std::vector<AccessUnit> units;
    for (size_t i = 0; i < colours.size(); ++i) {
        sink.clear();
        pushRaw(encoder.get(), sink, 0, RAW_FORMAT_I420, width, height, static_cast<uint32_t>(i),
                solidI420(width, height, colours[i]));
        AccessUnit unit;
        for (const OutputNal& nal : sink.nals) unit.push_back(nal.bytes);
        units.push_back(unit);
    }
    return units;
}

// An access unit as one buffer of NAL units each behind its 4-byte length, as MP4 samples hold them.
std::vector<uint8_t> lengthPrefixed(const AccessUnit& unit) {
    std::vector<uint8_t> bytes;
    for (const auto& nal : unit) {
        const uint32_t n = static_cast<uint32_t>(nal.size());
        bytes.insert(bytes.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        bytes.insert(bytes.end(), nal.begin(), nal.end());
    }
    return bytes;
}

// Pushes an access unit as conversion does: NAL unit by NAL unit, the sample end on the last.
void pushUnit(IZelTranscoder* transcoder, int input, const AccessUnit& unit, bool decodeOnly = false) {
    InputFrameDesc desc{FORMAT_H264, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < unit.size(); ++i) {
        uint32_t flags = 0;
        if (i + 1 == unit.size()) flags = INPUT_END_OF_SAMPLE | (decodeOnly ? INPUT_DECODE_ONLY : 0);
        transcoder->PushInput(input, &desc, unit[i].data(), static_cast<uint32_t>(unit[i].size()), flags);
    }
}

class Composition : public testing::Test {
protected:
    void SetUp() override {
        settings_ = makeSettings(1280, 720, 2, 18);  // companion height 144
        ASSERT_EQ(transcoder_->Configure(&settings_, &sink_), TRANSCODER_OK);
        ASSERT_EQ(transcoder_->SetInputFormat(0, FORMAT_H264), TRANSCODER_OK);
        ASSERT_EQ(transcoder_->SetInputFormat(4, FORMAT_H264), TRANSCODER_OK);
    }

    // Renders and returns the decoded output picture.
    AvFramePtr render(uint32_t timestamp, int main, int companion, int mode) {
        sink_.clear();
        const OutputLayout layout{main, companion};
        ++sink_.call;
        EXPECT_EQ(transcoder_->RenderOutput(timestamp, &layout, mode), TRANSCODER_OK);
        ++sink_.call;
        for (const OutputNal& nal : sink_.nals) {
            EXPECT_EQ(nal.timestamp, timestamp);
            EXPECT_EQ(nal.call, sink_.call - 1);
        }
        stream_.insert(stream_.end(), sink_.nals.begin(), sink_.nals.end());
        // Decode everything rendered so far: each render is a P-frame of the same stream.
        RecordingSink all;
        all.nals = stream_;
        auto pictures = decodeH264(all.annexB());
        EXPECT_EQ(pictures.size(), renders_ + 1);
        ++renders_;
        if (pictures.empty()) return nullptr;
        return std::move(pictures.back());
    }

    static void expectColour(const AVFrame& frame, int x, int y, const Rgb& rgb, const char* where) {
        const Yuv want = yuvFromRgb(rgb);
        const Yuv got = meanYuv(frame, x, y, 8, 8);
        EXPECT_NEAR(got.y, want.y, 6) << where;
        EXPECT_NEAR(got.u, want.u, 6) << where;
        EXPECT_NEAR(got.v, want.v, 6) << where;
    }
    static void expectBlack(const AVFrame& frame, int x, int y, const char* where) {
        expectColour(frame, x, y, {0, 0, 0}, where);
    }

    TestTranscoder transcoder_;
    RecordingSink sink_;
    TranscoderSettings settings_{};
    std::vector<OutputNal> stream_;
    size_t renders_ = 0;
};

TEST_F(Composition, RenderBeforeAnyPictureIsBlack) {
    for (int mode : {RENDER_MAIN_ONLY, RENDER_WITH_COMPANION}) {
        auto out = render(100 + mode, 0, 4, mode);
        ASSERT_TRUE(out);
        EXPECT_NEAR(meanYuv(*out, 0, 0, 1280, 720).y, 16, 1);
        EXPECT_NEAR(meanYuv(*out, 0, 0, 1280, 720).u, 128, 1);
    }
    // A main input out of range is black too, not a failure.
    EXPECT_TRUE(render(200, 9, kTranscoderNoInput, RENDER_MAIN_ONLY));
}

TEST_F(Composition, MainFittedOnBlackWithCompanionTopRight) {
    pushUnit(transcoder_.get(), 0, encodeStream(640, 480, {kRed})[0]);   // 4:3 main: 960x720 at x 160
    pushUnit(transcoder_.get(), 4, encodeStream(320, 240, {kBlue})[0]);  // companion: 192x144
    // Margin 18: the companion covers x 1070..1262, y 18..162.
    auto out = render(1000, 0, 4, RENDER_WITH_COMPANION);
    ASSERT_TRUE(out);
    expectBlack(*out, 40, 360, "left bar");
    expectColour(*out, 600, 400, kRed, "main");
    expectColour(*out, 1080, 30, kBlue, "companion, top left corner");
    expectColour(*out, 1246, 146, kBlue, "companion, bottom right corner");
    expectColour(*out, 1056, 80, kRed, "main, left of the companion");
    expectColour(*out, 1100, 172, kRed, "main, below the companion");
    expectColour(*out, 1100, 2, kRed, "main, above the companion");
    expectBlack(*out, 1266, 80, "right bar, right of the companion");
    expectBlack(*out, 1150, 300, "right bar");

    // Main only: the companion's area shows the main picture and the bar again.
    out = render(1033, 0, 4, RENDER_MAIN_ONLY);
    ASSERT_TRUE(out);
    expectColour(*out, 1080, 30, kRed, "main where the companion was");
    expectBlack(*out, 1150, 80, "right bar where the companion was");

    // The companion is the main input's own picture: drawn once, as main.
    out = render(1066, 0, 0, RENDER_WITH_COMPANION);
    ASSERT_TRUE(out);
    expectColour(*out, 1080, 30, kRed, "no companion of the main input itself");
}

TEST_F(Composition, ASmallerMainPictureLeavesNoStalePixels) {
    pushUnit(transcoder_.get(), 0, encodeStream(1280, 720, {kWhite})[0]);
    auto out = render(10, 0, kTranscoderNoInput, RENDER_MAIN_ONLY);
    ASSERT_TRUE(out);
    expectColour(*out, 40, 360, kWhite, "16:9 fills the frame");
    // The same input now sends 4:3 pictures (a new stream with its own parameter sets).
    pushUnit(transcoder_.get(), 0, encodeStream(640, 480, {kGreen})[0]);
    int32_t width = 0, height = 0;
    ASSERT_EQ(transcoder_->GetInputPictureSize(0, &width, &height), TRANSCODER_OK);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    out = render(20, 0, kTranscoderNoInput, RENDER_MAIN_ONLY);
    ASSERT_TRUE(out);
    expectBlack(*out, 40, 360, "left bar");
    expectColour(*out, 640, 360, kGreen, "main");
}

TEST_F(Composition, DecodeOnlyPicturesAreNotShown) {
    const auto units = encodeStream(640, 360, {kRed, kGreen, kBlue});
    pushUnit(transcoder_.get(), 0, units[0]);
    pushUnit(transcoder_.get(), 0, units[1], /*decodeOnly=*/true);
    auto out = render(40, 0, kTranscoderNoInput, RENDER_MAIN_ONLY);
    ASSERT_TRUE(out);
    expectColour(*out, 640, 360, kRed, "still the picture shown last");
    pushUnit(transcoder_.get(), 0, units[2]);  // predicted from the decode-only picture
    out = render(80, 0, kTranscoderNoInput, RENDER_MAIN_ONLY);
    ASSERT_TRUE(out);
    expectColour(*out, 640, 360, kBlue, "the next shown picture");
    TranscoderStatistics stats{};
    ASSERT_EQ(transcoder_->GetStatistics(&stats), TRANSCODER_OK);
    EXPECT_EQ(stats.picturesDecoded, 3u);
    EXPECT_EQ(stats.picturesLost, 0u);
}

// A unit decoded ahead shows only once it is pushed; another unit pushed instead drops it, and
// before any picture was waited for, another handed over before it is pushed is refused.
TEST_F(Composition, DecodedAheadIsShownOnlyWhenPushed) {
    const auto units = encodeStream(640, 360, {kRed, kGreen, kBlue});
    const auto white = encodeStream(640, 360, {kWhite});
    const InputFrameDesc desc{FORMAT_H264, 0, 0, 0, 0, 0};
    auto ahead = [&](const AccessUnit& unit) {
        const std::vector<uint8_t> bytes = lengthPrefixed(unit);
        return transcoder_->PushInput(0, &desc, bytes.data(), static_cast<uint32_t>(bytes.size()), INPUT_DECODE_AHEAD);
    };
    pushUnit(transcoder_.get(), 0, units[0]);
    ASSERT_EQ(ahead(units[1]), TRANSCODER_OK);
    EXPECT_EQ(ahead(units[2]), TRANSCODER_ERROR_INVALID_ARGUMENT) << "one at a time";
    auto out = render(40, 0, kTranscoderNoInput, RENDER_MAIN_ONLY);
    ASSERT_TRUE(out);
    expectColour(*out, 640, 360, kRed, "the picture decoded ahead is not shown yet");
    pushUnit(transcoder_.get(), 0, units[1]);
    out = render(80, 0, kTranscoderNoInput, RENDER_MAIN_ONLY);
    ASSERT_TRUE(out);
    expectColour(*out, 640, 360, kGreen, "shown once pushed");
    TranscoderStatistics stats{};
    ASSERT_EQ(transcoder_->GetStatistics(&stats), TRANSCODER_OK);
    EXPECT_EQ(stats.picturesDecoded, 2u) << "a unit decoded ahead and then pushed is decoded once";

    ASSERT_EQ(ahead(units[2]), TRANSCODER_OK);
    pushUnit(transcoder_.get(), 0, white[0]);  // the caller went elsewhere: an IDR picture
    out = render(120, 0, kTranscoderNoInput, RENDER_MAIN_ONLY);
    ASSERT_TRUE(out);
    expectColour(*out, 640, 360, kWhite, "the unit pushed instead");
    ASSERT_EQ(ahead(units[1]), TRANSCODER_OK);
    pushUnit(transcoder_.get(), 0, units[1], /*decodeOnly=*/true);
    out = render(160, 0, kTranscoderNoInput, RENDER_MAIN_ONLY);
    ASSERT_TRUE(out);
    expectColour(*out, 640, 360, kWhite, "decoded ahead, then pushed to decode only: not shown");
    EXPECT_EQ(ahead(AccessUnit{}), TRANSCODER_ERROR_INVALID_ARGUMENT);
}

// Once a render has shown an input's picture fitting the canvas, two units may wait decoded
// ahead, shown in the order pushed; pictures larger than the canvas keep to one.
TEST_F(Composition, TwoUnitsDecodeAheadOfPicturesThatFitTheCanvas) {
    const InputFrameDesc desc{FORMAT_H264, 0, 0, 0, 0, 0};
    struct Case {
        int width, height;
        bool twoAhead;
    };
    uint32_t time = 0;
    for (const Case& c : {Case{1280, 720, true}, Case{1920, 1080, false}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        ASSERT_EQ(transcoder_->ResetInput(0), TRANSCODER_OK);
        const auto units = encodeStream(c.width, c.height, {kRed, kGreen, kBlue, kWhite});
        auto ahead = [&](const AccessUnit& unit) {
            const std::vector<uint8_t> bytes = lengthPrefixed(unit);
            return transcoder_->PushInput(0, &desc, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                          INPUT_DECODE_AHEAD);
        };
        TranscoderStatistics stats{};
        ASSERT_EQ(transcoder_->GetStatistics(&stats), TRANSCODER_OK);
        const uint32_t decodedBefore = stats.picturesDecoded;
        pushUnit(transcoder_.get(), 0, units[0]);
        auto out = render(time += 40, 0, kTranscoderNoInput, RENDER_MAIN_ONLY);
        ASSERT_TRUE(out);
        expectColour(*out, 640, 360, kRed, "the first picture");
        ASSERT_EQ(ahead(units[1]), TRANSCODER_OK);
        EXPECT_EQ(ahead(units[2]), c.twoAhead ? TRANSCODER_OK : TRANSCODER_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(ahead(units[3]), TRANSCODER_ERROR_INVALID_ARGUMENT) << "never more than two";
        for (size_t i = 1; i < 4; ++i) {
            pushUnit(transcoder_.get(), 0, units[i]);
            out = render(time += 40, 0, kTranscoderNoInput, RENDER_MAIN_ONLY);
            ASSERT_TRUE(out);
            expectColour(*out, 640, 360, std::vector<Rgb>{kRed, kGreen, kBlue, kWhite}[i], "each as pushed");
        }
        ASSERT_EQ(transcoder_->GetStatistics(&stats), TRANSCODER_OK);
        EXPECT_EQ(stats.picturesDecoded - decodedBefore, 4u) << "each unit decoded once";
    }
}

// Inputs' pictures are scaled to their places on their own threads once a render has shown
// where they go: whatever the order of pushes, roles and raw pictures, each render shows the
// pictures current at it, in their places.
TEST_F(Composition, PicturesScaledAheadShowTheCurrentPictureInItsPlace) {
    const std::vector<Rgb> first = {kRed, kGreen, kBlue, kWhite, kRed, kGreen};
    const std::vector<Rgb> second = {kBlue, kRed, kGreen, kRed, kWhite, kBlue};
    const auto a = encodeStream(640, 360, first), b = encodeStream(320, 180, second);
    const InputFrameDesc desc{FORMAT_H264, 0, 0, 0, 0, 0};
    auto ahead = [&](int input, const AccessUnit& unit) {
        const std::vector<uint8_t> bytes = lengthPrefixed(unit);
        transcoder_->PushInput(input, &desc, bytes.data(), static_cast<uint32_t>(bytes.size()), INPUT_DECODE_AHEAD);
    };
    for (size_t i = 0; i < first.size(); ++i) {
        // Inputs 0 and 4 trade places halfway.
        const bool swapped = i >= 3;
        pushUnit(transcoder_.get(), 0, a[i]);
        pushUnit(transcoder_.get(), 4, b[i]);
        if (i + 1 < first.size()) {
            ahead(0, a[i + 1]);
            ahead(4, b[i + 1]);
        }
        auto out = render(40 * uint32_t(i + 1), swapped ? 4 : 0, swapped ? 0 : 4, RENDER_WITH_COMPANION);
        ASSERT_TRUE(out);
        const std::string at = " at render " + std::to_string(i);
        expectColour(*out, 400, 400, swapped ? second[i] : first[i], ("main" + at).c_str());
        expectColour(*out, 1150, 80, swapped ? first[i] : second[i], ("companion" + at).c_str());
    }
    // A raw picture replaces the input's decoded one, whatever its thread scaled before.
    const std::vector<uint8_t> raw = solidI420(640, 360, kBlue);
    const InputFrameDesc rawDesc{RAW_FORMAT_I420, 640, 360, 0, 0, 0};
    ASSERT_EQ(transcoder_->PushInput(0, &rawDesc, raw.data(), static_cast<uint32_t>(raw.size()), INPUT_RAW_PICTURE),
              TRANSCODER_OK);
    auto out = render(400, 4, 0, RENDER_WITH_COMPANION);
    ASSERT_TRUE(out);
    expectColour(*out, 1150, 80, kBlue, "the raw picture as companion");
    expectColour(*out, 400, 400, second.back(), "main after the raw picture");
}

TEST_F(Composition, ResetsDropPicturesAndRestartWithAnIdr) {
    pushUnit(transcoder_.get(), 0, encodeStream(640, 360, {kRed})[0]);
    pushUnit(transcoder_.get(), 4, encodeStream(320, 240, {kBlue})[0]);
    ASSERT_EQ(transcoder_->ResetInput(4), TRANSCODER_OK);
    auto out = render(10, 0, 4, RENDER_WITH_COMPANION);
    ASSERT_TRUE(out);
    expectColour(*out, 1150, 80, kRed, "no companion after its input was reset");
    EXPECT_EQ(transcoder_->ResetInput(kTranscoderNoInput), TRANSCODER_ERROR_INVALID_ARGUMENT);

    ASSERT_EQ(transcoder_->Reset(), TRANSCODER_OK);
    out = render(20, 0, 4, RENDER_WITH_COMPANION);
    ASSERT_TRUE(out);
    EXPECT_NEAR(meanYuv(*out, 0, 0, 1280, 720).y, 16, 1);
    bool idr = false;
    for (const OutputNal& nal : sink_.nals) idr = idr || nal.type() == 5;
    EXPECT_TRUE(idr) << "the output after a reset starts with an IDR picture";
    // The decoder forgot its parameter sets too: a P-frame alone shows nothing new.
    const auto units = encodeStream(640, 360, {kRed, kGreen});
    int32_t width = 0, height = 0;
    pushUnit(transcoder_.get(), 0, units[1]);
    EXPECT_EQ(transcoder_->GetInputPictureSize(0, &width, &height), TRANSCODER_ERROR_INVALID_ARGUMENT);
    pushUnit(transcoder_.get(), 0, units[0]);
    EXPECT_EQ(transcoder_->GetInputPictureSize(0, &width, &height), TRANSCODER_OK);
    EXPECT_EQ(width, 640);
}

// Conversion's black start: a zeroed 4-byte-per-pixel picture, then the video proper.
TEST_F(Composition, BlackFramePictureThenVideo) {
    const std::vector<uint8_t> black(1280 * 720 * 4, 0);
    ASSERT_EQ(pushRaw(transcoder_.get(), sink_, 0, FORMAT_BLACK_FRAME, 1280, 720, 500, black), TRANSCODER_OK);
    EXPECT_TRUE(sink_.nals.empty()) << "held until rendered";
    pushUnit(transcoder_.get(), 4, encodeStream(320, 240, {kBlue})[0]);
    auto out = render(2300, 0, 4, RENDER_MAIN_ONLY);
    ASSERT_TRUE(out);
    EXPECT_NEAR(meanYuv(*out, 0, 0, 1280, 720).y, 16, 1);
    pushUnit(transcoder_.get(), 0, encodeStream(1280, 720, {kGreen})[0]);
    out = render(2333, 0, 4, RENDER_MAIN_ONLY);
    ASSERT_TRUE(out);
    expectColour(*out, 640, 360, kGreen, "video after the black start");
}

// The same access unit as conversion pushes it (unit by unit), as one Annex-B buffer and as one
// buffer of 4-byte length-prefixed units.
TEST_F(Composition, EveryInputFormOfAnAccessUnitIsDecoded) {
    const auto units = encodeStream(640, 360, {kRed, kGreen, kBlue});
    std::vector<uint8_t> annexB;
    for (const auto& nal : units[1]) {
        annexB.insert(annexB.end(), {0, 0, 1});
        annexB.insert(annexB.end(), nal.begin(), nal.end());
    }
    const std::vector<uint8_t> prefixed = lengthPrefixed(units[2]);
    const InputFrameDesc desc{FORMAT_H264, 0, 0, 0, 0, 0};
    pushUnit(transcoder_.get(), 0, units[0]);
    auto out = render(1, 0, kTranscoderNoInput, RENDER_MAIN_ONLY);
    ASSERT_TRUE(out);
    expectColour(*out, 640, 360, kRed, "unit by unit");
    transcoder_->PushInput(0, &desc, annexB.data(), static_cast<uint32_t>(annexB.size()), INPUT_END_OF_SAMPLE);
    out = render(2, 0, kTranscoderNoInput, RENDER_MAIN_ONLY);
    ASSERT_TRUE(out);
    expectColour(*out, 640, 360, kGreen, "Annex-B");
    transcoder_->PushInput(0, &desc, prefixed.data(), static_cast<uint32_t>(prefixed.size()), INPUT_END_OF_SAMPLE);
    out = render(3, 0, kTranscoderNoInput, RENDER_MAIN_ONLY);
    ASSERT_TRUE(out);
    expectColour(*out, 640, 360, kBlue, "length-prefixed");
}

// Garbage, truncated units and bit flips: pictures may be lost, the transcoder goes on, its
// output stays a clean stream, and a good IDR picture afterwards is shown.
TEST_F(Composition, CorruptInputCostsPicturesNeverTheTranscoder) {
    const auto good = encodeStream(320, 240, {kRed, kGreen, kBlue, kWhite});
    std::mt19937 random(1234);
    const InputFrameDesc desc{FORMAT_H264, 0, 0, 0, 0, 0};
    for (int round = 0; round < 120; ++round) {
        AccessUnit unit = good[round % good.size()];
        switch (round % 4) {
            case 0:  // random bytes behind a plausible header
                for (auto& nal : unit) {
                    for (auto& byte : nal) byte = static_cast<uint8_t>(random());
                    nal[0] = static_cast<uint8_t>(nal[0] & 0x7f);
                }
                break;
            case 1:  // truncated
                for (auto& nal : unit) nal.resize(1 + random() % nal.size());
                break;
            case 2:  // bit flips
                for (auto& nal : unit)
                    for (int k = 0; k < 8; ++k)
                        nal[random() % nal.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 3:  // lengths that do not tile and start codes in odd places
                for (auto& nal : unit) nal.insert(nal.begin(), {0, 0, 0, static_cast<uint8_t>(random() % 255 + 2)});
                break;
        }
        for (size_t i = 0; i < unit.size(); ++i)
            transcoder_->PushInput(round % 2 ? 4 : 0, &desc, unit[i].data(), static_cast<uint32_t>(unit[i].size()),
                                   i + 1 == unit.size() ? INPUT_END_OF_SAMPLE : 0);
        if (round % 10 == 9) {
            ASSERT_TRUE(render(round, 0, 4, RENDER_WITH_COMPANION)) << "round " << round;
        }
    }
    TranscoderStatistics stats{};
    ASSERT_EQ(transcoder_->GetStatistics(&stats), TRANSCODER_OK);
    EXPECT_GT(stats.picturesLost, 0u);
    transcoder_->PushInput(0, &desc, nullptr, 0, INPUT_END_OF_SAMPLE);  // an empty sample end
    pushUnit(transcoder_.get(), 0, encodeStream(640, 360, {kGreen})[0]);
    auto out = render(1000, 0, kTranscoderNoInput, RENDER_MAIN_ONLY);
    ASSERT_TRUE(out);
    expectColour(*out, 640, 360, kGreen, "a good picture after the corrupt ones");

    const std::string dir = makeTempDir();
    ASSERT_TRUE(writeFile(dir + "/out.h264", [&] {
        RecordingSink all;
        all.nals = stream_;
        return all.annexB();
    }()));
    const CommandResult judged = runCommand("ffmpeg -nostdin -v error -i " + dir + "/out.h264 -f null -");
    EXPECT_EQ(judged.status, 0);
    EXPECT_EQ(judged.output, "");
    runCommand("rm -rf " + dir);
}

}  // namespace
