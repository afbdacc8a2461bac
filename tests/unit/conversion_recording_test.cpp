// A meeting recorded by the library from H.264 made by libx264 and from spoken-like tones,
// converted with the real transcoder, and judged by ffprobe, ffmpeg and the pictures.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "cm_clock.h"
#include "conversion_support.h"

namespace convtest {
namespace {

using Clock = std::chrono::system_clock;

constexpr int kMeetingMs = 45000, kShareStartMs = 10000, kShareEndMs = 40000;
constexpr std::array<int, 3> kRecvColour = {255, 0, 0}, kSendColour = {0, 255, 0}, kShareColour = {0, 0, 255};

struct StreamPlan {
    int stream;
    const char* colour;
    int width, height, fps, fromMs, toMs;
};

// The frames of one stream with their timestamps (ms from the meeting's start).
struct PlannedFrame {
    int ms;
    int stream;
    std::vector<uint8_t> annexB;
    int width, height;
};

std::vector<uint8_t> AnnexB(const AccessUnit& unit) {
    std::vector<uint8_t> bytes;
    for (const auto& nal : unit.nals) {
        bytes.insert(bytes.end(), {0, 0, 0, 1});
        bytes.insert(bytes.end(), nal.begin(), nal.end());
    }
    return bytes;
}

class RecordedMeeting : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        recording_ = TempPath("meeting.mp4");
        converted_ = TempPath("meeting_converted.mp4");
        Record();
        timeline_ = ReadTimeline(recording_);
        expected_ = Expect(timeline_);
        Convert(recording_, converted_, sink_);
    }
    static void TearDownTestSuite() {
        std::remove(recording_.c_str());
        std::remove(converted_.c_str());
    }

    // Cameras all along (received at 15 fps, sent at 10), the share from 10 s to 40 s at 5 fps,
    // three audio inputs. Pushed as fast as the library takes them, except that the share's
    // first picture waits for the wall clock: a track's place in the recording is the second
    // its first picture arrives.
    static void Record() {
        const StreamPlan plans[] = {{STREAM_VIDEO_RECV, "red", 1280, 720, 15, 0, kMeetingMs},
                                    {STREAM_VIDEO_SEND, "lime", 1280, 720, 10, 0, kMeetingMs},
                                    {STREAM_SHARE_SEND, "blue", 1920, 1080, 5, kShareStartMs, kShareEndMs}};
        std::vector<PlannedFrame> frames;
        for (const StreamPlan& plan : plans) {
            const int count = (plan.toMs - plan.fromMs) * plan.fps / 1000 + 1;
            std::vector<AccessUnit> units = SolidH264(plan.colour, plan.width, plan.height, count, 2 * plan.fps);
            ASSERT_EQ(int(units.size()), count);
            for (int i = 0; i < count; ++i)
                frames.push_back({plan.fromMs + int(std::lround(i * 1000.0 / plan.fps)), plan.stream,
                                  AnnexB(units[size_t(i)]), plan.width, plan.height});
        }
        std::stable_sort(frames.begin(), frames.end(),
                         [](const PlannedFrame& a, const PlannedFrame& b) { return a.ms < b.ms; });

        // Far from the clock, so the samples still open at Close get no duration from it.
        const uint32_t now = cm_now_ms<tick_policy>();
        const uint32_t base = now < 0x80000000u ? now + 1000000000u : now - 1000000000u;

        vyr::CMediaConverter* record = new vyr::CMediaConverter(nullptr);
        record->AddReference();
        ASSERT_EQ(record->Open(recording_.c_str(), 0), RC_OK);
        // Start just after a second begins, so every track lands in the second it starts in.
        const std::time_t first = std::time(nullptr);
        while (std::time(nullptr) == first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto start = Clock::now();
        const AudioSampleFormat format{0, 1, 48000, 16, 0};
        std::vector<int16_t> pcm(960);
        size_t next = 0;
        for (int ms = 0; ms < kMeetingMs; ms += 20) {
            // Pictures before the sound of the same 20 ms: the first camera picture then reaches the
            // library no later than the first sound, however the thread is preempted between them,
            // so the recording has no black start.
            for (; next < frames.size() && frames[next].ms < ms + 20; ++next) {
                const PlannedFrame& f = frames[next];
                if (f.stream == STREAM_SHARE_SEND && f.ms == kShareStartMs)
                    std::this_thread::sleep_until(start + std::chrono::milliseconds(kShareStartMs));
                VideoSampleInfo info{};
                info.width = uint32_t(f.width);
                info.height = uint32_t(f.height);
                record->PutVideoFrame(base + uint32_t(f.ms), &info, f.annexB.data(), uint32_t(f.annexB.size()),
                                      f.stream);
            }
            for (int input = 0; input < 3; ++input) {
                const bool sharing = ms >= kShareStartMs && ms < kShareEndMs;
                for (size_t i = 0; i < pcm.size(); ++i) {
                    const double t = (ms * 48.0 + double(i)) / 48000.0;
                    pcm[i] =
                        input == 2 && !sharing ? 0 : int16_t(3000 * std::sin(2 * M_PI * (220.0 + 110 * input) * t));
                }
                record->PutAudioSample(base + uint32_t(ms), &format, reinterpret_cast<const uint8_t*>(pcm.data()),
                                       uint32_t(pcm.size() * 2), input);
            }
        }
        record->Close();
        record->ReleaseReference();
    }

    // The checks of the one conversion; ctest runs each test in a process of its own, so one
    // test holds them all and the meeting is recorded and converted once.
    void ChecksOneVideoTrackOfTheReferenceSizeAndTheAudio();
    void ChecksSampleTimesAreTheRenderTimesOfTheRecording();
    void ChecksPicturesShowTheShareWithTheReceivedCameraThenTheCameras();

    static std::string recording_, converted_;
    static Timeline timeline_;
    static ExpectedRun expected_;
    static WaitingSink sink_;
};

std::string RecordedMeeting::recording_, RecordedMeeting::converted_;
Timeline RecordedMeeting::timeline_;
ExpectedRun RecordedMeeting::expected_;
WaitingSink RecordedMeeting::sink_;

void RecordedMeeting::ChecksOneVideoTrackOfTheReferenceSizeAndTheAudio() {
    ASSERT_TRUE(timeline_.present[0] && timeline_.present[4] && timeline_.present[5]);
    ASSERT_NE(timeline_.audioStart, kNone);
    // The share waited for the clock, so it starts at least 9 s after the cameras.
    EXPECT_GE(timeline_.tracks[0].front().start, timeline_.tracks[4].front().start + 9000);

    CommandResult probe = RunCommand(
        "ffprobe -v error -show_entries stream=codec_type,codec_name,width,height -of csv=p=0 '" + converted_ + "'");
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.output, "h264,video,1280,720\naac,audio\n");
    EXPECT_EQ(JudgeConvertedErrors(converted_), "");
    EXPECT_TRUE(sink_.errors.empty());
    ASSERT_FALSE(sink_.progress.empty());
    EXPECT_EQ(sink_.progress.back(), 100.0f);
    for (size_t i = 1; i + 1 < sink_.progress.size(); ++i) EXPECT_GE(sink_.progress[i] - sink_.progress[i - 1], 5.0f);
}

void RecordedMeeting::ChecksSampleTimesAreTheRenderTimesOfTheRecording() {
    const std::vector<TimedSample> expected = ExpectedConvertedSamples(expected_);
    const std::vector<TimedSample> converted = TrackSamples(converted_, MP4_VIDEO_TRACK_TYPE);
    ASSERT_EQ(converted.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(converted[i].start, expected[i].start) << "sample " << i + 1;
        ASSERT_EQ(converted[i].duration, expected[i].duration) << "sample " << i + 1;
        ASSERT_GE(converted[i].duration, 1u) << "sample " << i + 1;
    }
    EXPECT_TRUE(converted.front().sync);
    // No black start: the cameras and the audio began together.
    EXPECT_FALSE(expected_.black);
}

void RecordedMeeting::ChecksPicturesShowTheShareWithTheReceivedCameraThenTheCameras() {
    const std::vector<Picture> pictures = DecodePictures(converted_, 320, 180);
    ASSERT_EQ(pictures.size(), expected_.renders.size());
    const std::array<int, 3> colours[6] = {kShareColour, {}, {}, {}, kRecvColour, kSendColour};
    // Centre of the picture in picture: 1280x720 scaled into a 144-line box in the top-right
    // corner, 18 pixels from the edges; in a 320x180 picture.
    const int pipX = (1280 - 18 - 128) / 4, pipY = (18 + 72) / 4;
    const uint64_t shareStart = timeline_.tracks[0].front().start, videoStart = expected_.videoStart;
    const uint64_t shareEnd = timeline_.tracks[0].back().start + timeline_.tracks[0].back().duration;
    size_t sharing = 0, cameras = 0;
    uint64_t previous = expected_.firstBase;
    for (size_t k = 0; k < pictures.size(); ++k) {
        const Render& r = expected_.renders[k];
        SCOPED_TRACE(testing::Message() << "picture " << k << " ending at " << r.timestamp);
        const auto main = pictures[k].At(160, 140), pip = pictures[k].At(pipX, pipY);
        ASSERT_TRUE(Near(main, colours[r.main])) << Describe(main);
        const std::array<int, 3> wantPip = r.mode == RENDER_WITH_COMPANION ? colours[r.companion] : colours[r.main];
        ASSERT_TRUE(Near(pip, wantPip)) << Describe(pip);
        // What the meeting looked like, told apart from the selection rules.
        const uint64_t begin = previous + expected_.origin, end = r.timestamp + expected_.origin;
        previous = r.timestamp;
        if (begin >= shareStart + 500 && end + 500 <= shareEnd) {
            ++sharing;
            EXPECT_TRUE(Near(main, kShareColour) && Near(pip, kRecvColour)) << Describe(main) << Describe(pip);
        } else if ((end + 500 <= shareStart || begin >= shareEnd + 500) && begin >= videoStart + 500) {
            ++cameras;
            EXPECT_TRUE(Near(main, kRecvColour) && Near(pip, kSendColour)) << Describe(main) << Describe(pip);
        }
    }
    EXPECT_GT(sharing, 100u);
    EXPECT_GT(cameras, 100u);
}

TEST_F(RecordedMeeting, ConvertsToWhatTheJudgesAndTheSourcesSay) {
    {
        SCOPED_TRACE("one video track of the reference size, and the audio");
        ChecksOneVideoTrackOfTheReferenceSizeAndTheAudio();
    }
    {
        SCOPED_TRACE("sample times are the render times of the recording");
        ChecksSampleTimesAreTheRenderTimesOfTheRecording();
    }
    {
        SCOPED_TRACE("pictures show the share with the received camera, then the cameras");
        ChecksPicturesShowTheShareWithTheReceivedCameraThenTheCameras();
    }
}

}  // namespace
}  // namespace convtest
