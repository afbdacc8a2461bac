// Lip sync of a recording as a player presents it: cameras and shares flash while the audio
// beeps at the same instants, on one clock, fed in real time; every flash must show within
// 20 ms of its beep, whenever each stream joined, left or came back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "flash_beep.h"
#include "test_support.h"

namespace {

// MC_LIBRARY_UNDER_TEST names another build of the library to measure it with the same test.
const mctest::HostLibrary& Lib() {
    const char* other = std::getenv("MC_LIBRARY_UNDER_TEST");
    return mctest::LoadHostLibrary(other ? other : MC_LIBRARY_PATH);
}

struct LipSyncCase {
    const char* name;
    std::vector<mctest::FlashBeepStream> video;
};

const char* TrackName(int streamIndex) {
    static const char* const kNames[6] = {"share_send", "share_recv", "share_legacy",
                                          "share_file", "video_recv", "video_send"};
    return kNames[streamIndex];
}

const LipSyncCase kCases[] = {
    {"together", {{STREAM_VIDEO_SEND, {{0, 5000}}}}},
    {"camera_late", {{STREAM_VIDEO_SEND, {{2500, 5000}}}}},
    {"share_in_the_middle", {{STREAM_VIDEO_SEND, {{0, 5000}}}, {STREAM_SHARE_SEND, {{1200, 3900}}}}},
};

class LipSync : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(LipSync, EveryFlashShowsWithItsBeep) {
    const LipSyncCase& c = kCases[std::get<0>(GetParam())];
    const int phase = std::get<1>(GetParam());
    ASSERT_TRUE(Lib().ok) << Lib().error;
    mctest::ScratchDir dir;
    const std::string path = dir.Path("meeting.mp4");
    mctest::FlashBeepMeeting meeting;
    meeting.video = c.video;
    meeting.wallClockPhaseMs = phase;
    IVyrMediaRecord* record = nullptr;
    ASSERT_EQ(Lib().createRecord(&record), RC_OK);
    ASSERT_EQ(record->Open(path.c_str(), 0), RC_OK);
    mctest::RecordFlashBeep(record, meeting);
    record->Close();
    record->ReleaseReference();

    EXPECT_EQ(mctest::ProbeComplaints(path), "");
    const mctest::FileRecord file = mctest::ReadRecording(path);
    const std::vector<double> beeps = mctest::BeepOnsets(path);
    EXPECT_EQ(beeps.size(), meeting.eventsMs.size());
    for (const mctest::FlashBeepStream& stream : meeting.video) {
        SCOPED_TRACE(TrackName(stream.streamIndex));
        int index = -1;
        for (size_t i = 0; i < file.tracks.size(); ++i)
            if (file.tracks[i].name == TrackName(stream.streamIndex)) index = static_cast<int>(i);
        ASSERT_GE(index, 0);
        const std::vector<double> flashes = mctest::FlashOnsets(path, index);
        EXPECT_EQ(flashes.size(), mctest::ExpectedFlashes(meeting, stream).size());
        const double worst = mctest::WorstLipSyncMs(meeting, stream, flashes, beeps);
        std::printf("lip sync: case=%s phase=%d track=%s worst=%.1f ms\n", c.name, phase, TrackName(stream.streamIndex),
                    worst);
        EXPECT_GE(worst, 0.0) << "flashes and beeps do not pair up";
        EXPECT_LE(worst, 20.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LipSync, testing::Combine(testing::Range(0, static_cast<int>(std::size(kCases))), testing::Values(100, 600)),
    [](const testing::TestParamInfo<LipSync::ParamType>& info) {
        return std::string(kCases[std::get<0>(info.param)].name) + "_phase" + std::to_string(std::get<1>(info.param));
    });

}  // namespace
