// A stalled received-video stream (4) repeats its last raw picture about once a second, until
// a pausing reset, H.264 input for the stream, or Close. The waits are generous and the
// checks are on what was recorded, never on exact intervals.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cm_clock.h"
#include "raw_recording_support.h"

namespace {

using rawtest::FindTrack;
using rawtest::ReadVideoTracks;
using rawtest::Recorder;
using rawtest::TempDir;

uint32_t NowMs() { return cm_now_ms<tick_policy>(); }

void Wait(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A repeat is timed one second after the picture before it was taken, so no two samples of a
// stalled stream start less than about a second apart.
constexpr uint64_t kShortestRepeatGap = 900;

class RawVideoRepeat : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.Valid());
        picture = rawtest::TestPatternI420(dir.File("picture.yuv"), kWidth, kHeight, 1);
        ASSERT_EQ(picture.size(), size_t{kWidth} * kHeight * 3 / 2);
    }
    void PutPicture(Recorder& recorder, uint32_t timestamp) {
        const RawVideoInfo info{RAW_FORMAT_I420, kWidth, kHeight, 30.0f, 0};
        EXPECT_EQ(PutRawPaced(recorder, timestamp, info, picture.data(), static_cast<uint32_t>(picture.size()),
                              STREAM_VIDEO_RECV),
                  RC_OK);
    }
    static uint64_t TotalDuration(const rawtest::Track& track) {
        uint64_t total = 0;
        for (const auto& sample : track.samples) total += sample.duration;
        return total;
    }

    static constexpr int kWidth = 1280, kHeight = 720;
    TempDir dir;
    std::string path = dir.File("repeat.mp4");
    std::vector<uint8_t> picture;
};

TEST_F(RawVideoRepeat, StalledStreamRepeatsUntilAPausingReset) {
    uint32_t first, pauseEarliest, pauseLatest;
    {
        Recorder recorder;
        ASSERT_EQ(recorder->Open(path.c_str(), 0), RC_OK);
        first = NowMs();
        PutPicture(recorder, first);
        Wait(3500);  // repeats near 1, 2 and 3 seconds
        pauseEarliest = NowMs();
        EXPECT_EQ(recorder->ResetVideoStream(STREAM_VIDEO_RECV, true), RC_OK);
        pauseLatest = NowMs();
        Wait(2500);  // time for two more repeats, were the reset not to stop them
        recorder->Close();
    }
    const auto tracks = ReadVideoTracks(path);
    const rawtest::Track* track = FindTrack(tracks, "video_recv");
    ASSERT_NE(track, nullptr);
    ASSERT_GE(track->samples.size(), 3u);
    for (size_t i = 0; i + 1 < track->samples.size(); ++i)
        EXPECT_GE(track->samples[i].duration, kShortestRepeatGap) << "sample " << i;
    // The last repeat ends at the pause: nothing was recorded after it.
    EXPECT_GE(TotalDuration(*track), pauseEarliest - first);
    EXPECT_LE(TotalDuration(*track), pauseLatest - first);
    EXPECT_EQ(rawtest::DecodeErrors(path, track->id), "");
}

TEST_F(RawVideoRepeat, H264InputForTheStreamStopsTheRepeat) {
    const std::vector<uint8_t> frame =
        rawtest::EncodedFrame(dir.File("frame.h264"), kWidth, kHeight, "-profile:v baseline");
    ASSERT_FALSE(frame.empty());
    uint32_t first, h264Time;
    {
        Recorder recorder;
        ASSERT_EQ(recorder->Open(path.c_str(), 0), RC_OK);
        first = NowMs();
        PutPicture(recorder, first);
        Wait(2500);
        h264Time = NowMs();
        VideoSampleInfo info{};
        info.width = kWidth;
        info.height = kHeight;
        EXPECT_EQ(recorder->PutVideoFrame(h264Time, &info, frame.data(), static_cast<uint32_t>(frame.size()),
                                          STREAM_VIDEO_RECV),
                  RC_OK);
        Wait(2500);
        recorder->Close();
    }
    const auto tracks = ReadVideoTracks(path);
    const rawtest::Track* track = FindTrack(tracks, "video_recv");
    ASSERT_NE(track, nullptr);
    // The picture, at least one repeat, then the H.264 frame as the very last sample.
    ASSERT_GE(track->samples.size(), 3u);
    for (size_t i = 0; i + 2 < track->samples.size(); ++i)
        EXPECT_GE(track->samples[i].duration, kShortestRepeatGap) << "sample " << i;
    const auto& last = track->samples.back();
    EXPECT_EQ(last.time, uint64_t{h264Time - first});
    const std::vector<int> types = rawtest::NalTypes(last.bytes);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), 7);
    EXPECT_EQ(types.back(), 5);
}

// The repeat falls due while the worker is held up and the host's next picture waits for it,
// stamped before the repeat would be: the host's picture is recorded, not a repeat in its place.
TEST_F(RawVideoRepeat, RepeatDueWhileAPictureWaitsGivesWayToIt) {
    uint32_t first, second;
    {
        Recorder recorder;
        ASSERT_EQ(recorder->Open(path.c_str(), 0), RC_OK);
        first = NowMs();
        PutPicture(recorder, first);
        Wait(700);
        std::promise<void> release = vyr::QueuedSamplesTestAccess::StallWorker(recorder.get());
        second = NowMs();
        const RawVideoInfo info{RAW_FORMAT_I420, kWidth, kHeight, 30.0f, 0};
        EXPECT_EQ(recorder->PutRawVideoSample(0, &info, picture.data(), static_cast<uint32_t>(picture.size()),
                                              STREAM_VIDEO_RECV),
                  RC_OK);
        while (NowMs() < first + 1400) Wait(20);  // the repeat is due meanwhile
        release.set_value();
        vyr::QueuedSamplesTestAccess::WaitForRawPictures(recorder.get());
        Wait(300);
        recorder->Close();
    }
    const auto tracks = ReadVideoTracks(path);
    const rawtest::Track* track = FindTrack(tracks, "video_recv");
    ASSERT_NE(track, nullptr);
    ASSERT_EQ(track->samples.size(), 2u);
    // Stamped on arrival, between the two clock readings around the put.
    EXPECT_GE(track->samples[1].time, uint64_t{second - first});
    EXPECT_LT(track->samples[1].time, uint64_t{1000});
    EXPECT_EQ(rawtest::DecodeErrors(path, track->id), "");
}

TEST_F(RawVideoRepeat, CloseEndsTheRepeat) {
    const std::string next = dir.File("next.mp4");
    {
        Recorder recorder;
        ASSERT_EQ(recorder->Open(path.c_str(), 0), RC_OK);
        PutPicture(recorder, NowMs());
        Wait(1500);
        // Taken while Close stops the worker: it arms the repeat once more.
        PutPicture(recorder, NowMs());
        recorder->Close();
        ASSERT_EQ(recorder->Open(next.c_str(), 0), RC_OK);
        Wait(2500);
        recorder->Close();
    }
    const auto tracks = ReadVideoTracks(path);
    const rawtest::Track* track = FindTrack(tracks, "video_recv");
    ASSERT_NE(track, nullptr);
    EXPECT_GE(track->samples.size(), 2u);
    EXPECT_EQ(rawtest::DecodeErrors(path, track->id), "");
    EXPECT_TRUE(ReadVideoTracks(next).empty());
}

}  // namespace
