// Lip sync of a converted recording: a flash-and-beep meeting recorded in real time, converted,
// and every flash of the converted video within 20 ms of its beep, whenever the camera joined
// and at more than one sub-second phase of the wall clock (whole-second creation times would
// move a late camera by up to a second).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "conversion_support.h"
#include "flash_beep.h"
#include "player_judges.h"

namespace convtest {
namespace {

struct Case {
    const char* name;
    std::vector<mctest::FlashBeepStream> video;
    uint32_t durationMs = 5000;
    std::vector<uint32_t> eventsMs = {600, 1600, 2600, 3600, 4600};
    // The picture shown from `from` to `to` (ms) must be the stream's steady one: a pause of the
    // main camera long enough to show another.
    mctest::Presence steadyShown{};
    uint8_t steadyLuma = 0;
};

// The received video pauses for 8.56 s while the sent video, steady grey and never flashing,
// runs throughout: the pause is long enough for the sent video to be shown in its place.
mctest::FlashBeepStream SteadySentVideo() {
    mctest::FlashBeepStream sent{STREAM_VIDEO_SEND, {{0, 13000}}};
    sent.flashes = false;
    sent.steadyLuma = 100;
    return sent;
}

const Case kCases[] = {
    {"together", {{STREAM_VIDEO_SEND, {{0, 5000}}}}},
    {"camera_late", {{STREAM_VIDEO_SEND, {{2500, 5000}}}}},
    {"camera_leaves_and_returns", {{STREAM_VIDEO_SEND, {{0, 2000}, {3400, 5000}}}}},
    {"camera_pauses_long",
     {{STREAM_VIDEO_RECV, {{0, 2000}, {10520, 13000}}}, SteadySentVideo()},
     13000,
     {600, 1600, 5600, 11600, 12600},
     {2300, 10200},
     100},
};

class ConversionLipSync : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(ConversionLipSync, EveryFlashShowsWithItsBeep) {
    const Case& c = kCases[std::get<0>(GetParam())];
    mctest::FlashBeepMeeting meeting;
    meeting.video = c.video;
    meeting.durationMs = c.durationMs;
    meeting.eventsMs = c.eventsMs;
    meeting.wallClockPhaseMs = std::get<1>(GetParam());
    const std::string recording = TempPath(std::string("lipsync_") + c.name + ".mp4");
    const std::string converted = TempPath(std::string("lipsync_") + c.name + "_converted.mp4");
    {
        auto* record = new vyr::CMediaConverter(nullptr);
        record->AddReference();
        ASSERT_EQ(record->Open(recording.c_str(), 0), RC_OK);
        mctest::RecordFlashBeep(record, meeting);
        record->Close();
        record->ReleaseReference();
    }
    WaitingSink sink;
    Convert(recording, converted, sink);
    EXPECT_TRUE(sink.errors.empty());
    EXPECT_EQ(JudgeConvertedErrors(converted), "");
    // The first stream is the one that flashes.
    const mctest::FlashBeepStream& camera = c.video[0];
    const std::vector<double> beeps = mctest::BeepOnsets(converted);
    const std::vector<double> flashes = mctest::FlashOnsets(converted, 0);
    EXPECT_EQ(beeps.size(), meeting.eventsMs.size());
    EXPECT_EQ(flashes.size(), mctest::ExpectedFlashes(meeting, camera).size());
    const double worst = mctest::WorstLipSyncMs(meeting, camera, flashes, beeps);
    std::printf("converted lip sync: case=%s phase=%d worst=%.1f ms\n", c.name, meeting.wallClockPhaseMs, worst);
    EXPECT_GE(worst, 0.0) << "flashes and beeps do not pair up";
    EXPECT_LE(worst, 20.0);
    if (c.steadyShown.to > c.steadyShown.from) {
        // Times are on the converted file's axis, which begins with the meeting (its audio).
        // The 4:3 camera alone fills three quarters of the 16:9 frame, black beside it; with the
        // other camera as the main picture the mean is far lower.
        const double alone = 0.75 * c.steadyLuma + 0.25 * 16;
        size_t inside = 0, other = 0;
        std::string first;
        for (const mctest::PictureLuma& picture : mctest::PictureLumas(converted, 0)) {
            const double ms = picture.seconds * 1000.0;
            if (ms < c.steadyShown.from || ms >= c.steadyShown.to) continue;
            ++inside;
            if (std::fabs(picture.mean - alone) <= 8.0) continue;
            if (other++ == 0) first = std::to_string(ms) + " ms, mean " + std::to_string(picture.mean);
        }
        EXPECT_GT(inside, 0u);
        EXPECT_EQ(other, 0u) << "pictures of another stream, the first at " << first;
    }
    EXPECT_EQ(mctest::PlayerComplaints(converted), "");
    const double gstWorst = mctest::WorstLipSyncMs(meeting, camera, mctest::GstFlashOnsets(converted, 0),
                                                   mctest::GstBeepOnsets(converted));
    std::printf("converted lip sync in GStreamer: case=%s phase=%d worst=%.1f ms\n", c.name, meeting.wallClockPhaseMs,
                gstWorst);
    EXPECT_GE(gstWorst, 0.0) << "flashes and beeps do not pair up in GStreamer";
    EXPECT_LE(gstWorst, 20.0);
    // Chromium in real time, a figure only: a loaded machine makes it skip pictures.
    const mctest::ChromiumLipSync web = mctest::ChromiumFlashesAndBeeps(converted);
    EXPECT_TRUE(web.ended) << web.error;
    std::printf("converted lip sync in Chromium: case=%s phase=%d worst=%.1f ms\n", c.name, meeting.wallClockPhaseMs,
                mctest::WorstLipSyncMs(meeting, camera, web.flashes, web.beeps));
    std::remove(recording.c_str());
    std::remove(converted.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, ConversionLipSync,
                         testing::Combine(testing::Range(0, int(std::size(kCases))), testing::Values(100, 600)),
                         [](const testing::TestParamInfo<ConversionLipSync::ParamType>& info) {
                             return std::string(kCases[std::get<0>(info.param)].name) + "_phase" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace convtest
