// Lip sync of a recording as a player presents it: cameras and shares flash while the audio
// beeps at the same instants, on one clock, fed in real time; every flash must show within
// 20 ms of its beep in ffmpeg and in GStreamer, whenever each stream joined, left or came back,
// and Chromium must start every track where they do.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "flash_beep.h"
#include "player_judges.h"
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
    // Also judge the file as it stands before Close (the crash-safe form, without edits).
    bool judgeUnfinished = false;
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
    // Paused for 1.4 s: the pictures after the return must keep their own times.
    {"camera_leaves_and_returns", {{STREAM_VIDEO_SEND, {{0, 2000}, {3400, 5000}}}}, true},
};

int VideoIndex(const mctest::FileRecord& file, int streamIndex) {
    for (size_t i = 0; i < file.tracks.size(); ++i)
        if (file.tracks[i].name == TrackName(streamIndex)) return static_cast<int>(i);
    return -1;
}

// qtdemux numbers the video pads among the video tracks alone.
int VideoPad(const mctest::FileRecord& file, int streamIndex) {
    int pad = 0;
    for (const mctest::TrackRecord& track : file.tracks) {
        if (track.name == TrackName(streamIndex)) return pad;
        pad += track.handler == "vide";
    }
    return -1;
}

// A recording read while it was being written: players and our reader must place every
// picture it holds where the finished file does, a pause included. Without edits the video's
// times start at its own first picture, so the flashes are judged against each other.
void JudgeUnfinished(const std::string& unfinished, const std::string& finished, const mctest::FlashBeepMeeting& m) {
    SCOPED_TRACE("unfinished file");
    EXPECT_EQ(mctest::ProbeComplaints(unfinished), "");
    EXPECT_EQ(mctest::PlayerComplaints(unfinished), "");
    const mctest::FileRecord early = mctest::ReadRecording(unfinished), late = mctest::ReadRecording(finished);
    const int index = VideoIndex(early, m.video[0].streamIndex);
    ASSERT_GE(index, 0);
    const mctest::TrackRecord* whole = late.Find(TrackName(m.video[0].streamIndex));
    ASSERT_NE(whole, nullptr);
    const std::vector<mctest::SampleRecord>& samples = early.tracks[index].samples;
    ASSERT_LE(samples.size(), whole->samples.size());
    for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i].time, whole->samples[i].time) << "sample " << i;

    const std::vector<double> flashes = mctest::FlashOnsets(unfinished, index);
    const std::vector<uint32_t> expected = mctest::ExpectedFlashes(m, m.video[0]);
    // The file lags the meeting by about a fragment: the flash after the return must be in it.
    ASSERT_GE(flashes.size(), 3u);
    ASSERT_LE(flashes.size(), expected.size());
    for (size_t i = 1; i < flashes.size(); ++i)
        EXPECT_NEAR((flashes[i] - flashes[0]) * 1000.0, double(expected[i] - expected[0]), 20.0) << "flash " << i;
}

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
    const std::string unfinished = dir.Path("unfinished.mp4");
    if (c.judgeUnfinished) std::filesystem::copy_file(path, unfinished);
    record->Close();
    record->ReleaseReference();
    if (c.judgeUnfinished) JudgeUnfinished(unfinished, path, meeting);

    EXPECT_EQ(mctest::ProbeComplaints(path), "");
    EXPECT_EQ(mctest::PlayerComplaints(path), "");
    const mctest::FileRecord file = mctest::ReadRecording(path);
    const std::vector<double> beeps = mctest::BeepOnsets(path), gstBeeps = mctest::GstBeepOnsets(path);
    EXPECT_EQ(beeps.size(), meeting.eventsMs.size());
    for (const mctest::FlashBeepStream& stream : meeting.video) {
        SCOPED_TRACE(TrackName(stream.streamIndex));
        const int index = VideoIndex(file, stream.streamIndex), videoPad = VideoPad(file, stream.streamIndex);
        ASSERT_GE(index, 0);
        const std::vector<double> flashes = mctest::FlashOnsets(path, index);
        EXPECT_EQ(flashes.size(), mctest::ExpectedFlashes(meeting, stream).size());
        const double worst = mctest::WorstLipSyncMs(meeting, stream, flashes, beeps);
        std::printf("lip sync: case=%s phase=%d track=%s worst=%.1f ms\n", c.name, phase, TrackName(stream.streamIndex),
                    worst);
        EXPECT_GE(worst, 0.0) << "flashes and beeps do not pair up";
        EXPECT_LE(worst, 20.0);
        // GStreamer places the tracks by the same edits.
        const double gstWorst =
            mctest::WorstLipSyncMs(meeting, stream, mctest::GstFlashOnsets(path, videoPad), gstBeeps);
        std::printf("lip sync in GStreamer: case=%s phase=%d track=%s worst=%.1f ms\n", c.name, phase,
                    TrackName(stream.streamIndex), gstWorst);
        EXPECT_GE(gstWorst, 0.0) << "flashes and beeps do not pair up in GStreamer";
        EXPECT_LE(gstWorst, 20.0);
        // Chromium in real time, a figure only: a loaded machine makes it skip pictures.
        const mctest::ChromiumLipSync web = mctest::ChromiumFlashesAndBeeps(path, videoPad);
        EXPECT_TRUE(web.ended) << web.error;
        std::printf("lip sync in Chromium: case=%s phase=%d track=%s worst=%.1f ms\n", c.name, phase,
                    TrackName(stream.streamIndex), mctest::WorstLipSyncMs(meeting, stream, web.flashes, web.beeps));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LipSync, testing::Combine(testing::Range(0, static_cast<int>(std::size(kCases))), testing::Values(100, 600)),
    [](const testing::TestParamInfo<LipSync::ParamType>& info) {
        return std::string(kCases[std::get<0>(info.param)].name) + "_phase" + std::to_string(std::get<1>(info.param));
    });

}  // namespace
