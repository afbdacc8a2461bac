// ResetVideoStream: a stream waits for its next SPS, and a pause time ends the sample in
// progress once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cm_clock.h"
#include "raw_recording_support.h"
#include "trace_capture.h"

namespace {

using rawtest::ReadVideoTracks;
using rawtest::Recorder;
using rawtest::TempDir;
using AccessUnits = std::vector<std::vector<std::vector<uint8_t>>>;

uint32_t NowMs() { return cm_now_ms<tick_policy>(); }

constexpr int kStream = STREAM_VIDEO_SEND;

// Access unit i of the stream is given at base + 33 i, one NAL unit at a time.
void Feed(Recorder& recorder, const AccessUnits& units, size_t from, size_t to, uint32_t base) {
    for (size_t i = from; i < to; ++i) {
        VideoSampleInfo info{};
        info.width = 320;
        info.height = 240;
        for (size_t n = 0; n < units[i].size(); ++n) {
            info.endOfSample = n + 1 == units[i].size() ? 1 : 0;
            recorder->PutVideoSample(base + 33 * static_cast<uint32_t>(i), &info, units[i][n].data(),
                                     static_cast<uint32_t>(units[i][n].size()), kStream);
        }
    }
}

// The tick time of a call, as two bounds.
struct Moment {
    uint32_t earliest = 0, latest = 0;
};
Moment Timed(const std::function<void()>& call) {
    Moment moment;
    moment.earliest = NowMs();
    call();
    moment.latest = NowMs();
    return moment;
}

class VideoStreamReset : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.Valid());
        // Keyframes at access units 0 and 6.
        units = rawtest::EncodedAccessUnits(dir.File("source.h264"), 320, 240, 12, 6);
        ASSERT_EQ(units.size(), 12u);
        ASSERT_EQ(units[6][0][0] & 0x1f, 7);
    }
    // Feeds units 0..2, runs `between`, feeds 3..11 and closes.
    std::vector<rawtest::Track> Record(const std::function<void(Recorder&)>& between, uint32_t base) {
        Recorder recorder;
        EXPECT_EQ(recorder->Open(path.c_str(), 0), RC_OK);
        Feed(recorder, units, 0, 3, base);
        between(recorder);
        Feed(recorder, units, 3, units.size(), base);
        recorder->Close();
        return ReadVideoTracks(path);
    }

    TempDir dir;
    std::string path = dir.File("reset.mp4");
    AccessUnits units;
};

TEST_F(VideoStreamReset, WithoutPauseNalUnitsAreDroppedUntilTheNextSps) {
    const uint32_t base = NowMs() - 2000;
    const auto tracks = Record([](Recorder& r) { EXPECT_EQ(r->ResetVideoStream(kStream, false), RC_OK); }, base);
    ASSERT_EQ(tracks.size(), 1u);
    const auto& samples = tracks[0].samples;
    // Units 3, 4 and 5 are lost; unit 2 lasts until unit 6 arrives.
    ASSERT_EQ(samples.size(), 9u);
    EXPECT_EQ(samples[1].duration, 33u);
    EXPECT_EQ(samples[2].duration, 4u * 33);
    EXPECT_TRUE(samples[3].sync);
    EXPECT_EQ(rawtest::NalTypes(samples[3].bytes), (std::vector<int>{7, 8, 5}));
    EXPECT_EQ(samples[3].duration, 33u);
    EXPECT_EQ(rawtest::DecodeErrors(path, tracks[0].id), "");
}

// The pause time of the first pausing reset ends the pending sample; later resets, with or
// without pause, keep it until it is used, and it is used once.
TEST_F(VideoStreamReset, PauseTimeEndsThePendingSampleOnce) {
    struct Case {
        const char* name;
        bool resetAgain;
    };
    for (const Case& c : {Case{"one pause", false}, Case{"pause, pause again, reset", true}}) {
        SCOPED_TRACE(c.name);
        TraceCapture trace(2);
        const uint32_t base = NowMs() - 2000;
        Moment pause;
        const auto tracks = Record(
            [&](Recorder& r) {
                pause = Timed([&] { EXPECT_EQ(r->ResetVideoStream(kStream, true), RC_OK); });
                if (!c.resetAgain) return;
                // A later pause time must be told apart from the first one.
                while (NowMs() <= pause.latest + 5) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                r->ResetVideoStream(kStream, true);
                r->ResetVideoStream(kStream, false);
            },
            base);
        EXPECT_EQ(trace.Count("CMediaConverter::ResetVideoStream, type=5, pause=1 this=0x"), c.resetAgain ? 2u : 1u);
        EXPECT_EQ(trace.Count("CMediaConverter::ResetVideoStream, type=5, pause=0 this=0x"), c.resetAgain ? 1u : 0u);
        ASSERT_EQ(tracks.size(), 1u);
        const auto& samples = tracks[0].samples;
        ASSERT_EQ(samples.size(), 9u);
        const uint32_t unit2 = base + 2 * 33;
        EXPECT_GE(samples[2].duration, pause.earliest - unit2);
        EXPECT_LE(samples[2].duration, pause.latest - unit2);
        for (size_t i = 3; i + 1 < samples.size(); ++i) EXPECT_EQ(samples[i].duration, 33u) << "sample " << i;
    }
}

// A pause on a stream with nothing pending leaves a pause time that no sample of this recording
// uses; the next recording on the object must not end its first sample there.
TEST_F(VideoStreamReset, AnUnusedPauseTimeDoesNotReachTheNextRecording) {
    Recorder recorder;
    ASSERT_EQ(recorder->Open(path.c_str(), 0), RC_OK);
    EXPECT_EQ(recorder->ResetVideoStream(kStream, true), RC_OK);
    recorder->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(recorder->Open(path.c_str(), 0), RC_OK);
    Feed(recorder, units, 0, units.size(), NowMs() - 1000);
    recorder->Close();
    const auto tracks = ReadVideoTracks(path);
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_EQ(tracks[0].samples.size(), 12u);
    for (size_t i = 0; i + 1 < tracks[0].samples.size(); ++i)
        EXPECT_EQ(tracks[0].samples[i].duration, 33u) << "sample " << i;
}

TEST_F(VideoStreamReset, AnIndexOutsideTheStreamsTouchesNothing) {
    const uint32_t base = NowMs() - 2000;
    const auto tracks = Record(
        [](Recorder& r) {
            for (int index : {6, -1, 1000, -2147483647 - 1}) {
                EXPECT_EQ(r->ResetVideoStream(index, true), RC_OK);
                EXPECT_EQ(r->ResetVideoStream(index, false), RC_OK);
            }
        },
        base);
    ASSERT_EQ(tracks.size(), 1u);
    const auto& samples = tracks[0].samples;
    ASSERT_EQ(samples.size(), 12u);
    for (size_t i = 0; i + 1 < samples.size(); ++i) EXPECT_EQ(samples[i].duration, 33u) << "sample " << i;
}

// A raw stream has no SPS of its own to wait for: its encoder must start again with one, or
// every picture until the next periodic keyframe would be lost.
TEST(VideoStreamResetRaw, RawPicturesAreRecordedAgainRightAfterAReset) {
    TempDir dir;
    const std::string path = dir.File("raw_reset.mp4");
    const size_t bytes = 320 * 180 * 3 / 2;
    const std::vector<uint8_t> pictures = rawtest::TestPatternI420(dir.File("source.yuv"), 320, 180, 6);
    ASSERT_EQ(pictures.size(), 6 * bytes);
    for (bool pause : {true, false}) {
        SCOPED_TRACE(pause ? "pause" : "no pause");
        {
            Recorder recorder;
            ASSERT_EQ(recorder->Open(path.c_str(), 0), RC_OK);
            const RawVideoInfo info{RAW_FORMAT_I420, 320, 180, 30.0f, 0};
            const uint32_t base = NowMs() - 1000;
            for (uint32_t i = 0; i < 6; ++i) {
                if (i == 3) recorder->ResetVideoStream(kStream, pause);
                PutRawPaced(recorder, base + 33 * i, info, pictures.data() + i * bytes, static_cast<uint32_t>(bytes),
                            kStream);
            }
            recorder->Close();
        }
        const auto tracks = ReadVideoTracks(path);
        ASSERT_EQ(tracks.size(), 1u);
        const auto& samples = tracks[0].samples;
        ASSERT_EQ(samples.size(), 6u);
        EXPECT_TRUE(samples[3].sync);
        EXPECT_EQ(rawtest::NalTypes(samples[3].bytes), (std::vector<int>{7, 8, 5}));
        EXPECT_EQ(rawtest::DecodeErrors(path, tracks[0].id), "");
    }
}

}  // namespace
