// Every picture of the shown camera reaches the converted file at its own time, whatever the
// camera's frame rate and however its timestamps jitter, and so does every picture around a
// switch between inputs: converted with the real transcoder and judged by the pictures ffmpeg
// decodes.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "conversion_support.h"
#include "player_judges.h"

namespace convtest {
namespace {

constexpr uint64_t kBase = 1800000000;
constexpr int kLevels = 26;  // grey levels that tell the pictures apart: 16, 24, ... 216

// Pictures whose luma is 16 + 8 × (n mod 26), picture n; libx264 without B-frames. With a
// track level, only the left half is numbered and the right half has that luma, which tells
// the tracks apart.
std::vector<AccessUnit> NumberedH264(int width, int height, int frames, int trackLevel = -1) {
    const std::string path = TempPath("numbered_" + std::to_string(width) + "x" + std::to_string(height) + "_" +
                                      std::to_string(trackLevel) + ".h264");
    const std::string number = "16+8*mod(N\\," + std::to_string(kLevels) + ")";
    const std::string luma =
        trackLevel < 0 ? number : "if(lt(X\\,W/2)\\," + number + "\\," + std::to_string(trackLevel) + ")";
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i color=c=black:s=" + std::to_string(width) +
                                "x" + std::to_string(height) + ":r=30,geq=lum='" + luma + "':cb=128:cr=128 -frames:v " +
                                std::to_string(frames) +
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
    // GStreamer and Chromium show as many pictures as ffmpeg, from the same instant.
    EXPECT_EQ(mctest::PlayerComplaints(dst), "");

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

// ---------------------------------------------------------------- switches between inputs

// Luma of the right half of each input's pictures.
int TrackLevel(int type) { return type == 0 ? 56 : type == 4 ? 136 : 216; }

int TypeOfLevel(int red) {
    const int luma = int(std::lround(16.0 + red * 219.0 / 255.0));
    int best = 0;
    for (int type : {0, 4, 5})
        if (std::abs(luma - TrackLevel(type)) < std::abs(luma - TrackLevel(best))) best = type;
    return best;
}

struct SwitchTrack {
    int type;
    uint32_t startMs;  // from the earliest track, by an edit
    std::vector<uint32_t> durations;
};

struct SwitchSource {
    const char* name;
    std::vector<SwitchTrack> tracks;
    // Which input the meeting should show from when (ms): each shows its latest picture, and
    // an input that has ended keeps showing its last one.
    std::vector<std::pair<uint32_t, int>> shown;
};

std::vector<uint32_t> Even(int count, uint32_t duration) { return std::vector<uint32_t>(size_t(count), duration); }

std::vector<uint32_t> Repeat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void PrintTo(const SwitchSource& source, std::ostream* out) { *out << source.name; }

// Numbered pictures of each track converted with the real transcoder, and what ffmpeg
// decodes of the converted track.
struct ConvertedNumbers {
    std::map<int, std::vector<uint64_t>> starts;  // each input's picture starts, then its end
    std::vector<TimedSample> converted;
    std::vector<std::pair<int, int>> decoded;  // input and picture number (mod 26) of each
};

void ConvertNumbered(const std::string& name, const std::vector<SwitchTrack>& tracks, ConvertedNumbers& out) {
    std::vector<VideoTrackSpec> video;
    for (const SwitchTrack& track : tracks) {
        const int count = int(track.durations.size());
        const std::vector<AccessUnit> units = NumberedH264(320, 180, count, TrackLevel(track.type));
        ASSERT_EQ(int(units.size()), count);
        video.push_back(RealTrack(kTypeNames[track.type], kBase, units, 320, 180, track.durations));
        video.back().editDelay = track.startMs;
        std::vector<uint64_t>& s = out.starts[track.type];
        s.push_back(track.startMs);
        for (uint32_t d : track.durations) s.push_back(s.back() + d);
    }
    const std::string src = TempPath("switch_src_" + name + ".mp4");
    const std::string dst = TempPath("switch_dst_" + name + ".mp4");
    WriteRecording(src, video);
    WaitingSink sink;
    Convert(src, dst, sink);
    EXPECT_TRUE(sink.errors.empty());
    EXPECT_EQ(JudgeConvertedErrors(dst), "");
    out.converted = TrackSamples(dst, MP4_VIDEO_TRACK_TYPE);
    const std::vector<Picture> pictures = DecodePictures(dst, 32, 18);
    ASSERT_FALSE(out.converted.empty());
    ASSERT_EQ(pictures.size(), out.converted.size());
    for (const Picture& picture : pictures)
        out.decoded.push_back({TypeOfLevel(picture.At(24, 14)[0]), PictureOfLevel(picture.At(8, 14)[0])});
    std::remove(src.c_str());
    std::remove(dst.c_str());
}

// How far the converted pictures show outside their source pictures' intervals: before the
// source picture starts, or after it ends (allowed only to an input's last picture, which
// holds). The source picture of a decoded number is the one of that number nearest in time.
struct Outside {
    uint64_t early = 0, late = 0;
    std::string first;  // the first picture outside its interval
};

Outside MeasureOutside(const ConvertedNumbers& numbers) {
    Outside worst;
    for (size_t i = 0; i < numbers.converted.size(); ++i) {
        const uint64_t a = numbers.converted[i].start, b = a + numbers.converted[i].duration;
        const auto [type, number] = numbers.decoded[i];
        const auto found = numbers.starts.find(type);
        if (found == numbers.starts.end()) {
            ADD_FAILURE() << "converted picture " << i << " at " << a << " ms shows no input";
            continue;
        }
        const std::vector<uint64_t>& s = found->second;
        size_t shown = size_t(number);
        uint64_t distance = ~uint64_t{0};
        for (size_t n = size_t(number); n + 1 < s.size(); n += kLevels) {
            const uint64_t d = s[n] > a ? s[n] - a : a - s[n];
            if (d < distance) distance = d, shown = n;
        }
        if (shown + 1 >= s.size()) continue;
        const bool outside = s[shown] > a || (shown + 2 < s.size() && b > s[shown + 1]);
        if (outside && worst.first.empty())
            worst.first = "converted picture " + std::to_string(i) + " [" + std::to_string(a) + ", " +
                          std::to_string(b) + ") shows " + kTypeNames[type] + " picture " + std::to_string(shown) +
                          " [" + std::to_string(s[shown]) + ", " + std::to_string(s[shown + 1]) + ")";
        if (s[shown] > a) worst.early = std::max(worst.early, s[shown] - a);
        if (shown + 2 < s.size() && b > s[shown + 1]) worst.late = std::max(worst.late, b - s[shown + 1]);
    }
    return worst;
}

class ConversionSwitches : public ::testing::TestWithParam<SwitchSource> {};

// Around every switch the converted pictures are the sources' pictures of their instants: the
// picture after a switch is the new input's current one from the switch on, never its next one
// early, and the old input's picture shows until the switch.
TEST_P(ConversionSwitches, EachPictureShowsInItsOwnInterval) {
    const SwitchSource& source = GetParam();
    ConvertedNumbers numbers;
    ConvertNumbered(source.name, source.tracks, numbers);
    if (HasFatalFailure()) return;
    const std::vector<TimedSample>& converted = numbers.converted;

    // What should show at x: the input shown then, and its latest picture (0-based).
    auto expected = [&](uint64_t x) {
        int type = source.shown.front().second;
        for (const auto& [from, t] : source.shown)
            if (from <= x) type = t;
        const std::vector<uint64_t>& s = numbers.starts[type];
        const size_t after = size_t(std::upper_bound(s.begin(), s.end() - 1, x) - s.begin());
        return std::pair<int, int>{type, int((after > 0 ? after - 1 : 0) % kLevels)};
    };
    size_t wrong = 0;
    for (size_t i = 0; i < converted.size(); ++i) {
        const std::pair<int, int> want = expected(converted[i].start);
        if (numbers.decoded[i] != want) ++wrong;
        EXPECT_EQ(numbers.decoded[i], want)
            << "input and picture number of converted picture " << i << " at " << converted[i].start << " ms";
    }
    const Outside outside = MeasureOutside(numbers);
    std::printf(
        "switches %s: worst early %llu ms, worst late %llu ms, %zu of %zu pictures not the source's of "
        "their instant\n",
        source.name, static_cast<unsigned long long>(outside.early), static_cast<unsigned long long>(outside.late),
        wrong, converted.size());
    EXPECT_EQ(outside.early, 0u) << outside.first;
    EXPECT_EQ(outside.late, 0u) << outside.first;

    // Every change of content, each switch and each picture start of the input shown, is a
    // converted picture boundary.
    std::vector<uint64_t> changes;
    for (size_t k = 0; k < source.shown.size(); ++k) {
        const uint64_t from = source.shown[k].first;
        const uint64_t to = k + 1 < source.shown.size() ? source.shown[k + 1].first : ~uint64_t{0};
        changes.push_back(from);
        for (uint64_t s : numbers.starts[source.shown[k].second])
            if (s > from && s < to) changes.push_back(s);
    }
    size_t k = 0;
    for (uint64_t change : changes) {
        while (k < converted.size() && converted[k].start < change) ++k;
        if (k == converted.size()) break;
        EXPECT_EQ(converted[k].start, change) << "the content changes at " << change << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ConversionSwitches,
    ::testing::Values(
        // The share starts 11 ms into a camera picture and ends 21 ms into another; the camera
        // runs on.
        SwitchSource{"share_starts_and_stops",
                     {{4, 0, Even(120, 33)}, {0, 1001, Even(10, 100)}},
                     {{0, 4}, {1001, 0}, {2001, 4}}},
        // The received camera pauses from 990 to 10000 while the sent one runs (9 ms into a
        // picture at 990), takes over again when it resumes, and gives way when it ends.
        SwitchSource{"pause_beside_a_running_camera",
                     {{4, 0, Repeat(Repeat(Even(30, 33), {9010}), Even(30, 33))}, {5, 0, Repeat({21}, Even(350, 40))}},
                     {{0, 4}, {990, 5}, {10000, 4}, {10990, 5}}},
        // The sent camera starts 2 s into the received one's pause: the paused picture stays
        // until it does.
        SwitchSource{"camera_starts_inside_a_pause",
                     {{4, 0, Repeat(Repeat(Even(30, 33), {10000}), Even(30, 33))}, {5, 3000, Even(250, 40)}},
                     {{0, 4}, {3000, 5}, {10990, 4}}},
        // The share ends 50 ms before the camera starts: its last picture stays until then.
        SwitchSource{"camera_starts_after_the_share_ends",
                     {{0, 0, Even(20, 100)}, {4, 2050, Even(60, 33)}},
                     {{0, 0}, {2050, 4}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Recordings of a share and two cameras at random starts, frame rates, jitter and pauses: whatever
// the selection shows, no converted picture shows before its source picture begins or after it
// ends (but an input's last picture, which holds).
TEST(ConversionSwitches, NoPictureShowsOutsideItsSourceInterval) {
    std::mt19937 random(20261225);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::vector<SwitchTrack> tracks;
        for (int type : {0, 4, 5}) {
            if (random() % 4 == 0 && !(type == 5 && tracks.empty())) continue;
            // The first present input starts the recording and, the highest priority, the video.
            SwitchTrack track{type, tracks.empty() ? 0 : uint32_t(random() % 3000), {}};
            const uint32_t period = 20 + random() % 80;
            uint32_t length = 0;
            while (length < 4000 + random() % 3000) {
                const uint32_t kind = random() % 100;
                const uint32_t d = kind < 3   ? 8000 + random() % 2000       // a pause the others show through
                                   : kind < 8 ? 200 + random() % 1200        // a short stall
                                              : period - 5 + random() % 11;  // jittered pictures
                track.durations.push_back(d);
                length += d;
            }
            tracks.push_back(track);
        }
        ConvertedNumbers numbers;
        ConvertNumbered("random" + std::to_string(round), tracks, numbers);
        if (HasFatalFailure()) return;
        const Outside outside = MeasureOutside(numbers);
        EXPECT_EQ(outside.early, 0u) << outside.first;
        EXPECT_EQ(outside.late, 0u) << outside.first;
    }
}

}  // namespace
}  // namespace convtest
