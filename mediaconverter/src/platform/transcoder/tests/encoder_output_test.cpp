// What callers rely on from the encoder: output inside the call, access-unit flags, parameter
// sets with every IDR, the call's timestamp, the settings honoured, and a stream FFmpeg accepts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>

#include "mediaconverter/sample_records.h"
#include "transcoder_test_support.h"

namespace {

// A picture that changes from one call to the next, so that P-frames carry something.
std::vector<uint8_t> movingPicture(int width, int height, int frame) {
    // The red channel is a checkerboard of 8-pixel cells that slides left 3 pixels per call: at x
    // = 0, y = 0, frame 0 gives 0 and so 40, while frame 3 gives 9 / 8 = 1 and so 200. Green and
    // blue are fixed ramps across and down.
    return makeRawPicture(RAW_FORMAT_I420, width, height, [&](int x, int y) {
        const int v = ((x + 3 * frame) / 8 + y / 8) % 2 ? 200 : 40;
        return Rgb{v, (x * 255) / width, (y * 255) / height};
    });
}

// The H.264 NAL types asked for in these tests are 5 (a slice of an IDR picture), 7 (SPS) and 8
// (PPS).
bool contains(const std::vector<OutputNal>& unit, int type) {
    for (const OutputNal& nal : unit)
        if (nal.type() == type) return true;
    return false;
}

TEST(EncoderOutput, EachPushDeliversOneAccessUnitInsideTheCall) {
    constexpr int kPictures = 23;
    TestTranscoder transcoder;
    RecordingSink sink;
    TranscoderSettings settings = makeSettings(160, 96, 1);
    settings.keyFrameInterval = 5;
    ASSERT_EQ(transcoder->Configure(&settings, &sink), TRANSCODER_OK);
    std::vector<uint32_t> timestamps;
    for (int i = 0; i < kPictures; ++i) {
        // The steps are uneven: 90000, 90034, 90068, 90099. A timestamp worked out from a constant
        // frame rate would therefore not match the one passed in.
        timestamps.push_back(90000 + 33u * i + (i % 3));
        const size_t before = sink.nals.size();
        ASSERT_EQ(
            pushRaw(transcoder.get(), sink, 0, RAW_FORMAT_I420, 160, 96, timestamps.back(), movingPicture(160, 96, i)),
            TRANSCODER_OK);
        ASSERT_GT(sink.nals.size(), before) << "picture " << i << " gave nothing inside its call";
    }
    EXPECT_EQ(sink.badArguments, 0);
    const auto units = sink.accessUnits();
    ASSERT_EQ(units.size(), size_t{kPictures});
    int lastIdr = 0;
    for (int i = 0; i < kPictures; ++i) {
        SCOPED_TRACE(testing::Message() << "picture " << i);
        const auto& unit = units[i];
        const bool idr = contains(unit, 5);
        for (size_t k = 0; k < unit.size(); ++k) {
            // The expected numbers are 1, 3, 5 and so on, one odd number per push, which leaves
            // the even ones for output arriving between pushes.
            EXPECT_EQ(unit[k].call, 2 * i + 1) << "delivered outside the push";
            EXPECT_EQ(unit[k].timestamp, timestamps[i]);
            EXPECT_EQ(unit[k].width, 160u);
            EXPECT_EQ(unit[k].height, 96u);
            EXPECT_EQ(unit[k].nalIndex, k);
            // The key-frame mark belongs to the whole access unit, so the SPS and PPS ahead of an
            // IDR slice must carry it too.
            EXPECT_EQ(unit[k].keyFrame, idr ? 1u : 0u);
            // Compared for equality, so the last NAL has the end flag and no other, and the NALs
            // before it have no flags at all.
            EXPECT_EQ(unit[k].flags, k + 1 == unit.size() ? uint32_t{OUTPUT_END_OF_ACCESS_UNIT} : 0u);
            EXPECT_EQ(unit[k].bytes[0] & 0x80, 0) << "forbidden bit: not a NAL header";
        }
        if (i == 0) {
            EXPECT_TRUE(idr) << "the stream starts with an IDR picture";
        }
        if (!idr) continue;
        // SPS and PPS come with every IDR picture, ahead of its slices.
        size_t sps = unit.size(), pps = unit.size(), slice = unit.size();
        // Walking backwards leaves the first index of each type. A type that is absent keeps
        // unit.size(), which is never less than another index, so a missing SPS, PPS or slice
        // fails one of the two order checks below.
        for (size_t k = unit.size(); k-- > 0;) {
            if (unit[k].type() == 7) sps = k;
            if (unit[k].type() == 8) pps = k;
            if (unit[k].type() == 5) slice = k;
        }
        EXPECT_LT(sps, pps);
        EXPECT_LT(pps, slice);
        EXPECT_LE(i - lastIdr, 5) << "keyframe interval of 5 pictures exceeded";
        lastIdr = i;
    }
    // The interval check in the loop runs only when an IDR picture turns up, so it would miss a
    // stream whose IDR pictures simply stop. With 23 pictures and an interval of 5, the last one
    // due is picture 20.
    EXPECT_GE(lastIdr, 20);
    EXPECT_EQ(decodeH264(sink.annexB()).size(), size_t{kPictures});
}

TEST(EncoderOutput, RequestedKeyFrameComesWithParameterSets) {
    TestTranscoder transcoder;
    RecordingSink sink;
    const TranscoderSettings settings = makeSettings(160, 96, 1);
    ASSERT_EQ(transcoder->Configure(&settings, &sink), TRANSCODER_OK);
    for (int i = 0; i < 4; ++i)
        pushRaw(transcoder.get(), sink, 0, RAW_FORMAT_I420, 160, 96, 10 + i, movingPicture(160, 96, i));
    ASSERT_EQ(transcoder->RequestKeyFrame(), TRANSCODER_OK);
    pushRaw(transcoder.get(), sink, 0, RAW_FORMAT_I420, 160, 96, 20, movingPicture(160, 96, 4));
    const auto units = sink.accessUnits();
    // Guards the indexing below, and also catches a push that gave no access unit, since the
    // pushes above don't check their result.
    ASSERT_EQ(units.size(), 5u);
    // The picture just before the request must not be an IDR picture; otherwise the one in
    // units[4] would prove nothing about RequestKeyFrame.
    EXPECT_FALSE(contains(units[3], 5));
    EXPECT_TRUE(contains(units[4], 7) && contains(units[4], 8) && contains(units[4], 5));
}

// Bytes 1 and 3 of an SPS are profile_idc and level_idc.
TEST(EncoderOutput, ProfileLevelQualityAndQuantiserComeFromTheSettings) {
    struct Case {
        int profile, level, quality, maxQuantizer;
        int wantProfile, wantLevel;
        int width = 320, height = 192;
    };
    // The raised levels follow from macroblocks per second at 30 pictures. 1280x720 is 80 x 45 =
    // 3600 macroblocks, or 108000 a second, exactly what 3.1 allows. 1820x1024 rounds up to 114 x
    // 64 = 7296, or 218880 a second, which needs 4.0. 320x192 is 20 x 12 = 240, or 7200 a second,
    // which needs 1.3.
    const Case cases[] = {
        {66, 31, 28, 51, 66, 31},
        {77, 40, 28, 51, 77, 40},
        {100, 50, 28, 51, 100, 50},
        {0, 31, 28, 51, 66, 31},  // unknown profile: Baseline
        {66, 31, 51, 51, 66, 31},
        {66, 31, 51, 20, 66, 31},  // a low largest quantiser forces more bits
        {66, 31, 10, 51, 66, 31},
        {66, 31, 28, 51, 66, 31, 1280, 720},   // 3.1 holds 720p at 30 pictures per second
        {66, 31, 28, 51, 66, 40, 1920, 1080},  // but not 1080p: the level is raised, never claimed too low
        {66, 30, 28, 51, 66, 40, 1820, 1024},
        {66, 11, 28, 51, 66, 13, 320, 192},  // 1.1 and 1.2 are too slow for 30 pictures per second
    };
    // Keyed by quality and largest quantiser. Rows with the same pair overwrite each other, so the
    // size kept for {28, 51} is that of the last row, the one asking for level 11.
    std::map<std::pair<int, int>, size_t> bytesByQuality;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "profile " << c.profile << ", level " << c.level << ", quality " << c.quality
                                        << ", qpmax " << c.maxQuantizer);
        TestTranscoder transcoder;
        RecordingSink sink;
        TranscoderSettings settings = makeSettings(c.width, c.height, 1);
        settings.profileIdc = c.profile;
        settings.levelIdc = c.level;
        settings.quality = c.quality;
        settings.maxQuantizer = c.maxQuantizer;
        ASSERT_EQ(transcoder->Configure(&settings, &sink), TRANSCODER_OK);
        for (int i = 0; i < 5; ++i)
            pushRaw(transcoder.get(), sink, 0, RAW_FORMAT_I420, c.width, c.height, 100 + i,
                    movingPicture(c.width, c.height, i));
        ASSERT_FALSE(sink.nals.empty());
        // Output must open with the SPS, because the profile and level are read from its bytes
        // below; the size check after it keeps bytes[3] in range.
        ASSERT_EQ(sink.nals[0].type(), 7);
        ASSERT_GE(sink.nals[0].bytes.size(), 4u);
        EXPECT_EQ(sink.nals[0].bytes[1], c.wantProfile);
        EXPECT_EQ(sink.nals[0].bytes[3], c.wantLevel);
        size_t bytes = 0;
        for (const OutputNal& nal : sink.nals) bytes += nal.bytes.size();
        // The larger pictures share the key {28, 51} but spend their bytes on far more pixels, so
        // their sizes are not comparable and stay out of the map.
        if (c.width == 320) bytesByQuality[{c.quality, c.maxQuantizer}] = bytes;
    }
    // A lower quality number means finer quantising and more bytes. The extra parentheses stop the
    // preprocessor from splitting the macro's arguments at the commas inside the braces.
    EXPECT_GT((bytesByQuality[{10, 51}]), (bytesByQuality[{28, 51}]));
    EXPECT_GT((bytesByQuality[{28, 51}]), (bytesByQuality[{51, 51}]));
    EXPECT_GT((bytesByQuality[{51, 20}]), (bytesByQuality[{51, 51}]));
}

// 1280x720 I420 pictures made by FFmpeg, encoded as a camera recording is, judged by FFmpeg.
TEST(EncoderOutput, FfmpegPicturesComeBackCleanAndClose) {
    constexpr int kWidth = 1280, kHeight = 720, kFrames = 45;
    const std::string dir = makeTempDir();
    const std::string source = dir + "/source.yuv", encoded = dir + "/encoded.h264";
    const CommandResult made =
        runCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v " +
                   std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo -y " + source);
    ASSERT_EQ(made.status, 0) << made.output;
    const std::vector<uint8_t> pictures = readFile(source);
    // I420 holds a full-size luma plane and two quarter-size chroma planes: 1280 x 720 x 3 / 2 =
    // 1382400 bytes. The size check that follows keeps the offset frameBytes * i inside the buffer
    // for all 45 pictures.
    const size_t frameBytes = kWidth * kHeight * 3 / 2;
    ASSERT_EQ(pictures.size(), frameBytes * kFrames);

    TestTranscoder transcoder;
    RecordingSink sink;
    const TranscoderSettings settings = makeSettings(kWidth, kHeight, 1, 28);
    ASSERT_EQ(transcoder->Configure(&settings, &sink), TRANSCODER_OK);
    for (int i = 0; i < kFrames; ++i) {
        InputFrameDesc desc{RAW_FORMAT_I420, kWidth, kHeight, 0, 1000u + 33u * i, 0};
        ASSERT_EQ(transcoder->PushInput(0, &desc, pictures.data() + frameBytes * i, frameBytes, INPUT_RAW_PICTURE),
                  TRANSCODER_OK);
    }
    ASSERT_TRUE(writeFile(encoded, sink.annexB()));

    // Decoded to a file of its own, so that both sides are raw pictures matched one to one.
    const std::string decodedFile = dir + "/decoded.yuv";
    const CommandResult decoded =
        runCommand("ffmpeg -nostdin -v error -i " + encoded + " -f rawvideo -pix_fmt yuv420p -y " + decodedFile);
    EXPECT_EQ(decoded.status, 0);
    // The exit status alone is not enough, as FFmpeg can conceal damaged pictures and still exit
    // with 0. At -v error a clean decode prints nothing.
    EXPECT_EQ(decoded.output, "") << "FFmpeg reported errors decoding the stream";
    // PSNR below pairs pictures by position, so a dropped or repeated picture has to show up here
    // as a different size.
    EXPECT_EQ(readFile(decodedFile).size(), pictures.size());
    const CommandResult probed = runCommand(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width,height,profile "
        "-of default=nw=1 " +
        encoded);
    EXPECT_EQ(probed.status, 0);
    // An exact match, order included: ffprobe prints the fields in its own order, not in the order
    // they were requested.
    EXPECT_EQ(probed.output,
              "profile=Constrained Baseline\nwidth=1280\nheight=720\nnb_read_frames=" + std::to_string(kFrames) + "\n");
    // Raw video has no header, so the pixel format and size must be stated again before each of
    // the two inputs.
    const std::string raw = " -f rawvideo -pix_fmt yuv420p -s 1280x720 -i ";
    // The psnr filter reports its summary at info level; at -v error there would be no average to
    // find.
    const CommandResult psnr =
        runCommand("ffmpeg -nostdin -v info" + raw + decodedFile + raw + source + " -lavfi psnr -f null -");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(psnr.output, match, std::regex("average:([0-9.]+)"))) << psnr.output;
    const double average = std::stod(match[1]);
    EXPECT_GE(average, 35.0);
    RecordProperty("psnr_db", std::to_string(average));
    // After a failure the directory stays, with the source, encoded and decoded files at hand for
    // a closer look. A failed ASSERT returns before this line and leaves it as well.
    if (!HasFailure()) runCommand("rm -rf " + dir);
}

TEST(EncoderOutput, HardwareAccelerationIsAcceptedAndServedBySoftware) {
    TestTranscoder transcoder;
    RecordingSink sink;
    const TranscoderSettings settings = makeSettings(160, 96, 2);
    ASSERT_EQ(transcoder->Configure(&settings, &sink), TRANSCODER_OK);
    {
        // The inner scope ends this capture before the quieter one starts, so the two don't
        // overlap.
        TraceCapture traces(2);
        const uint8_t on = 1;
        EXPECT_EQ(transcoder->SetOption(OPTION_HW_ACCELERATION, &on), TRANSCODER_OK);
        const auto lines = traces.matching("software encoder used");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 2);
    }
    {
        TraceCapture quiet(1);  // not built below its level
        const uint8_t on = 1;
        transcoder->SetOption(OPTION_HW_ACCELERATION, &on);
        EXPECT_TRUE(quiet.lines.empty());
    }
    uint8_t hw = 0;
    EXPECT_EQ(transcoder->GetOption(OPTION_HW_ACCELERATION, &hw), TRANSCODER_OK);
    // GetOption reports the value that was set, not what is in use: it reads 1 although the
    // software encoder does the work.
    EXPECT_EQ(hw, 1);
    const int32_t zero = 0;
    EXPECT_EQ(transcoder->SetOption(OPTION_3, &zero), TRANSCODER_OK);
    EXPECT_EQ(transcoder->SetOption(2, &zero), TRANSCODER_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(transcoder->SetOption(OPTION_3, nullptr), TRANSCODER_ERROR_INVALID_ARGUMENT);
    // The option changes nothing about the output.
    const OutputLayout layout{0, kTranscoderNoInput};
    // No input has been pushed, yet the render must still produce one picture that decodes.
    EXPECT_EQ(transcoder->RenderOutput(5, &layout, RENDER_MAIN_ONLY), TRANSCODER_OK);
    EXPECT_EQ(decodeH264(sink.annexB()).size(), 1u);
}

TEST(EncoderOutput, BadConfigurationsAreRefused) {
    RecordingSink sink;
    struct Case {
        const char* name;
        int format, width, height;
        bool withSink;
        int want;
    };
    const Case cases[] = {
        {"no sink", FORMAT_H264, 160, 96, false, TRANSCODER_ERROR_INVALID_ARGUMENT},
        {"output not H.264", 1, 160, 96, true, TRANSCODER_ERROR_UNSUPPORTED_FORMAT},
        {"no width", FORMAT_H264, 0, 96, true, TRANSCODER_ERROR_INVALID_ARGUMENT},
        {"one pixel high", FORMAT_H264, 160, 1, true, TRANSCODER_ERROR_INVALID_ARGUMENT},
        {"too wide", FORMAT_H264, 20000, 96, true, TRANSCODER_ERROR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestTranscoder transcoder;
        TranscoderSettings settings = makeSettings(c.width, c.height, 1);
        settings.outputFormat = c.format;
        EXPECT_EQ(transcoder->Configure(&settings, c.withSink ? &sink : nullptr), c.want);
        // A refused Configure must leave the transcoder unconfigured, so a render after it fails
        // as if Configure had never been called.
        const OutputLayout layout{0, kTranscoderNoInput};
        EXPECT_EQ(transcoder->RenderOutput(1, &layout, RENDER_MAIN_ONLY), TRANSCODER_ERROR_NOT_CONFIGURED);
    }
    TestTranscoder transcoder;
    const TranscoderSettings settings = makeSettings(161, 97, 1);  // odd sides are rounded down
    ASSERT_EQ(transcoder->Configure(&settings, &sink), TRANSCODER_OK);
    // Configure succeeds once per transcoder; repeating it is refused even with identical
    // settings, which is why the loop above makes a new transcoder for each case.
    EXPECT_EQ(transcoder->Configure(&settings, &sink), TRANSCODER_ERROR_INVALID_ARGUMENT);
    int32_t width = 0, height = 0;
    ASSERT_EQ(transcoder->GetOutputSize(&width, &height), TRANSCODER_OK);
    EXPECT_EQ(width, 160);
    EXPECT_EQ(height, 96);
    // The sink is shared with the refused cases, so this also shows that none of them, nor the
    // successful Configure, delivered any output.
    EXPECT_TRUE(sink.nals.empty());
}

}  // namespace
