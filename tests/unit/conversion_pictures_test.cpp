// Every picture of the shown camera reaches the converted file at its own time, whatever the
// camera's frame rate and however its timestamps jitter: converted with the real transcoder and
// judged by the pictures ffmpeg decodes.
#include <gtest/gtest.h>

#include <random>

#include "conversion_support.h"

namespace convtest {
namespace {

constexpr uint64_t kBase = 1800000000;
constexpr int kLevels = 26;  // grey levels that tell the pictures apart: 16, 24, ... 216

// Pictures whose luma is 16 + 8 × (n mod 26), picture n; libx264 without B-frames.
std::vector<AccessUnit> NumberedH264(int width, int height, int frames) {
    const std::string path = TempPath("numbered_" + std::to_string(width) + "x" + std::to_string(height) + ".h264");
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i color=c=black:s=" + std::to_string(width) +
                                "x" + std::to_string(height) + ":r=30,geq=lum='16+8*mod(N\\," +
                                std::to_string(kLevels) + ")':cb=128:cr=128 -frames:v " + std::to_string(frames) +
                                " -c:v libx264 -preset ultrafast -bf 0 -g 30 -pix_fmt yuv420p "
                                "-x264-params repeat-headers=1 -f h264 '" +
                                path + "'";
    CommandResult made = RunCommand(command);
    EXPECT_EQ(made.status, 0) << command << "\n" << made.output;
    std::vector<AccessUnit> units = SplitAccessUnits(ReadBytes(path));
    std::remove(path.c_str());
    return units;
}

// The picture number (mod 26) a decoded grey level shows.
int PictureOfLevel(int red) {
    const double luma = 16.0 + red * 219.0 / 255.0;
    const int n = int(std::lround((luma - 16.0) / 8.0));
    return std::clamp(n, 0, kLevels - 1);
}

struct Source {
    const char* name;
    std::vector<uint32_t> durations;  // of the shown camera's pictures
    bool companion;                   // a sent camera beside it, on its own jittered clock
};

std::vector<uint32_t> Jittered(int count, uint32_t period, uint32_t jitter, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint32_t> durations;
    for (int i = 0; i < count; ++i) durations.push_back(period - jitter + random() % (2 * jitter + 1));
    return durations;
}

class ConversionPictures : public ::testing::TestWithParam<Source> {};

TEST_P(ConversionPictures, EveryPictureShowsForItsOwnInterval) {
    const Source& source = GetParam();
    const int count = int(source.durations.size());
    const std::vector<AccessUnit> units = NumberedH264(320, 180, count);
    ASSERT_EQ(int(units.size()), count);
    std::vector<VideoTrackSpec> video = {RealTrack("video_recv", kBase, units, 320, 180, source.durations)};
    uint64_t length = 0;
    for (uint32_t d : source.durations) length += d;
    if (source.companion) {
        // Ends before the shown camera, which therefore stays the main input throughout.
        const int pictures = int((length - 200) / 33);
        const std::vector<AccessUnit> green = SolidH264("lime", 320, 180, pictures, 30);
        video.push_back(RealTrack("video_send", kBase, green, 320, 180, Jittered(pictures, 33, 4, 7)));
    }
    const std::string src = TempPath(std::string("pictures_src_") + source.name + ".mp4");
    const std::string dst = TempPath(std::string("pictures_dst_") + source.name + ".mp4");
    WriteRecording(src, video);
    WaitingSink sink;
    Convert(src, dst, sink);
    EXPECT_TRUE(sink.errors.empty());
    EXPECT_EQ(JudgeConvertedErrors(dst), "");

    // Each source picture's interval, from the converted track's start.
    std::vector<uint64_t> starts{0};
    for (uint32_t d : source.durations) starts.push_back(starts.back() + d);
    const std::vector<TimedSample> converted = TrackSamples(dst, MP4_VIDEO_TRACK_TYPE);
    ASSERT_FALSE(converted.empty());
    EXPECT_EQ(converted.back().start + converted.back().duration, starts.back())
        << "the converted video ends with the source";
    if (!source.companion) {
        EXPECT_EQ(converted.size(), size_t(count)) << "one converted picture per source picture";
    }
    // Every source boundary is a converted one: no picture begins or ends early or late.
    size_t k = 0;
    for (uint64_t boundary : starts) {
        while (k < converted.size() && converted[k].start < boundary) ++k;
        const uint64_t at =
            k < converted.size() ? converted[k].start : converted.back().start + converted.back().duration;
        ASSERT_EQ(at, boundary) << "source picture boundary at " << boundary << " ms";
    }

    // The decoded pictures show the source pictures in order, each during its own interval.
    const std::vector<Picture> pictures = DecodePictures(dst, 32, 18);
    ASSERT_EQ(pictures.size(), converted.size());
    size_t shown = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const size_t picture =
            size_t(std::upper_bound(starts.begin(), starts.end(), converted[i].start) - starts.begin()) - 1;
        const int got = PictureOfLevel(pictures[i].At(8, 14)[0]);  // below the companion's corner
        ASSERT_EQ(got, int(picture % kLevels)) << "converted picture " << i << " at " << converted[i].start << " ms";
        if (i == 0 || converted[i].start == starts[picture]) ++shown;
    }
    EXPECT_EQ(shown, size_t(count)) << "source pictures shown";
    if (!std::getenv("MC_KEEP_CONVERSION_SOURCES")) std::remove(src.c_str());
    std::remove(dst.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sources, ConversionPictures,
                         ::testing::Values(Source{"fifty_fps", std::vector<uint32_t>(100, 20), false},
                                           Source{"jittered_thirty_fps", Jittered(100, 33, 5, 20261224), false},
                                           Source{"sixty_fps_with_companion", Jittered(100, 17, 1, 3), true},
                                           Source{"jittered_thirty_fps_with_companion", Jittered(100, 33, 5, 11),
                                                  true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace convtest
