// Lip sync of a converted recording: a flash-and-beep meeting recorded in real time, converted,
// and every flash of the converted video within 20 ms of its beep, whenever the camera joined
// and at more than one sub-second phase of the wall clock (whole-second creation times would
// move a late camera by up to a second).
#include <gtest/gtest.h>

#include <cstdio>

#include "conversion_support.h"
#include "flash_beep.h"

namespace convtest {
namespace {

struct Case {
    const char* name;
    mctest::FlashBeepStream camera;
};

const Case kCases[] = {
    {"together", {STREAM_VIDEO_SEND, {{0, 5000}}}},
    {"camera_late", {STREAM_VIDEO_SEND, {{2500, 5000}}}},
};

class ConversionLipSync : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(ConversionLipSync, EveryFlashShowsWithItsBeep) {
    const Case& c = kCases[std::get<0>(GetParam())];
    mctest::FlashBeepMeeting meeting;
    meeting.video = {c.camera};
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
    const std::vector<double> beeps = mctest::BeepOnsets(converted);
    const std::vector<double> flashes = mctest::FlashOnsets(converted, 0);
    EXPECT_EQ(beeps.size(), meeting.eventsMs.size());
    EXPECT_EQ(flashes.size(), mctest::ExpectedFlashes(meeting, c.camera).size());
    const double worst = mctest::WorstLipSyncMs(meeting, c.camera, flashes, beeps);
    std::printf("converted lip sync: case=%s phase=%d worst=%.1f ms\n", c.name, meeting.wallClockPhaseMs, worst);
    EXPECT_GE(worst, 0.0) << "flashes and beeps do not pair up";
    EXPECT_LE(worst, 20.0);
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
