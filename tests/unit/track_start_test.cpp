// Where each track of a recording begins as players present it: the moment its first sample
// reached the component, relative to the earliest track, as an empty edit and a media edit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cm_clock.h"
#include "recorder.h"
#include "track_start_edits.h"

namespace {

struct Edit {
    bool empty;
    uint64_t mediaStart;
    uint64_t duration;
};

std::vector<Edit> EditsOf(MP4FileHandle file, MP4TrackId track) {
    std::vector<Edit> edits;
    const uint32_t n = MP4GetTrackNumberOfEdits(file, track);
    for (MP4EditId id = 1; id <= n; ++id) {
        const MP4Timestamp start = MP4GetTrackEditMediaStart(file, track, id);
        edits.push_back({start == MP4_INVALID_TIMESTAMP, start, MP4GetTrackEditDuration(file, track, id)});
    }
    return edits;
}

MP4TrackId TrackNamed(MP4FileHandle file, const char* name) {
    for (uint32_t i = 0; i < MP4GetNumberOfTracks(file); ++i) {
        const MP4TrackId id = MP4FindTrackId(file, static_cast<uint16_t>(i));
        char* found = nullptr;
        if (MP4GetTrackName(file, id, &found)) {
            const bool same = std::string(found) == name;
            MP4Free(found);
            if (same) return id;
        }
    }
    return 0;
}

// Offsets in ms from the earliest start, including across the wrap of the 32-bit tick clock;
// a media start alone makes a media edit; tracks starting with the earliest get nothing.
TEST(TrackStartEdits, EachLaterTrackGetsItsOffsetAndTheEarliestNothing) {
    mctest::ScratchDir dir;
    const std::string path = dir.Path("edits.mp4");
    MP4FileHandle file = MP4Create(path.c_str(), 0);
    ASSERT_NE(file, nullptr);
    MP4SetTimeScale(file, 1000);
    const uint8_t sample[4] = {0, 0, 0, 1};
    MP4TrackId tracks[5];
    for (MP4TrackId& t : tracks) {
        t = MP4AddVideoTrack(file, 1000, 1000, 16, 16, 0xD0);
        ASSERT_NE(t, 0u);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(MP4WriteSample(file, t, sample, 4, 100, 0, true));
    }
    vyr::TrackStartEdits starts;
    const uint32_t earliest = 0xFFFFFF00u;     // 256 ms before the clock wraps
    starts.Note(tracks[0], earliest + 2500);   // 2.5 s late, after the wrap
    starts.Note(tracks[0], earliest + 9000);   // the first note holds
    starts.Note(tracks[1], earliest);          // the earliest
    starts.Note(tracks[2], earliest, 1024);    // with the earliest, skipping priming
    starts.Note(tracks[3], earliest);          // with the earliest
    starts.Note(tracks[4], earliest + 40, 2);  // both
    starts.Note(0, earliest - 1000);           // no track: ignored
    EXPECT_EQ(starts.OffsetMs(tracks[0]), 2500u);
    EXPECT_EQ(starts.OffsetMs(tracks[1]), 0u);
    starts.Write(file, nullptr);
    MP4Close(file, 0);

    file = MP4Read(path.c_str());
    ASSERT_NE(file, nullptr);
    struct Case {
        std::vector<Edit> edits;
    };
    const Case cases[] = {
        {{{true, 0, 2500}, {false, 0, 1000}}}, {{}}, {{{false, 1024, 0}}}, {{}}, {{{true, 0, 40}, {false, 2, 998}}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("track " + std::to_string(i));
        const auto edits = EditsOf(file, tracks[i]);
        ASSERT_EQ(edits.size(), cases[i].edits.size());
        for (size_t k = 0; k < edits.size(); ++k) {
            EXPECT_EQ(edits[k].empty, cases[i].edits[k].empty);
            if (!edits[k].empty) {
                EXPECT_EQ(edits[k].mediaStart, cases[i].edits[k].mediaStart);
            }
            // A media start past the media leaves nothing to show.
            if (i != 2) {
                EXPECT_EQ(edits[k].duration, cases[i].edits[k].duration);
            }
        }
    }
    MP4Close(file, 0);
}

// The edits are on the tracks as each start is noted (a file being written shows them), and a
// start noted after others but earlier than them (the audio's mix completes after its first
// frame came) moves their empty edits; a final Write adds nothing twice.
TEST(TrackStartEdits, EditsFollowEveryNoteAndAnEarlierStartNotedLaterMovesTheOthers) {
    mctest::ScratchDir dir;
    MP4FileHandle file = MP4Create(dir.Path("notes.mp4").c_str(), 0);
    ASSERT_NE(file, nullptr);
    MP4SetTimeScale(file, 1000);
    MP4TrackId tracks[3];
    for (MP4TrackId& t : tracks) ASSERT_NE(t = MP4AddVideoTrack(file, 1000, 1000, 16, 16, 0xD0), 0u);
    vyr::TrackStartEdits starts;
    auto expect = [&](MP4TrackId track, std::vector<Edit> want) {
        const auto edits = EditsOf(file, track);
        ASSERT_EQ(edits.size(), want.size()) << "track " << track;
        for (size_t k = 0; k < edits.size(); ++k) {
            EXPECT_EQ(edits[k].empty, want[k].empty) << "track " << track << " edit " << k;
            EXPECT_EQ(edits[k].empty ? 0 : edits[k].mediaStart, want[k].mediaStart) << "track " << track;
            EXPECT_EQ(edits[k].duration, want[k].duration) << "track " << track << " edit " << k;
        }
    };
    ASSERT_TRUE(starts.Note(tracks[0], 1000));
    starts.Apply(file);
    expect(tracks[0], {});
    ASSERT_TRUE(starts.Note(tracks[1], 1300));
    EXPECT_FALSE(starts.Note(tracks[1], 1400));
    starts.Apply(file);
    expect(tracks[0], {});
    expect(tracks[1], {{true, 0, 300}, {false, 0, 0}});
    ASSERT_TRUE(starts.Note(tracks[2], 900, 1024));
    starts.Apply(file);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "after Write" : "after the third note");
        expect(tracks[0], {{true, 0, 100}, {false, 0, 0}});
        expect(tracks[1], {{true, 0, 400}, {false, 0, 0}});
        expect(tracks[2], {{false, 1024, 0}});
        if (pass == 0) starts.Write(file, nullptr);
    }
    MP4Close(file, 0);
}

// Through the component: a data track first, a camera 300 ms later (its first NAL unit
// reaching the component then, whatever its own timestamps say).
TEST(TrackStart, ALateCameraBeginsWhereItsFirstSampleArrived) {
    mctest::ScratchDir dir;
    const std::string path = dir.Path("late.mp4");
    const auto units = mctest::SplitAccessUnits(mctest::ReadFileBytes(mctest::Fixture("small_240p.h264")));
    ASSERT_FALSE(units.empty());
    auto start = std::chrono::steady_clock::now();
    {
        mctest::Recorder rec(path);
        start = std::chrono::steady_clock::now();
        rec.Data(5000, {1, 2, 3}, 0);
        rec.Data(5040, {4, 5, 6}, 0);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(300));
        // The camera's own clock, unrelated to the data's; its last picture ends at Close.
        uint32_t ts = cm_now_ms<tick_policy>() - 1000;
        for (const auto& unit : units) rec.Frame(ts += 33, unit.frame, 320, 240);
        rec.Close();
    }
    const std::chrono::duration<double, std::milli> late = std::chrono::steady_clock::now() - start;
    MP4FileHandle file = MP4Read(path.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(EditsOf(file, TrackNamed(file, "share_dlc")).empty());
    const auto edits = EditsOf(file, TrackNamed(file, "video_send"));
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_TRUE(edits[0].empty);
    EXPECT_GE(edits[0].duration, 299u);
    EXPECT_LE(edits[0].duration, late.count() + 1);
    EXPECT_FALSE(edits[1].empty);
    EXPECT_EQ(edits[1].mediaStart, 0u);
    MP4Close(file, 0);
    EXPECT_EQ(mctest::ProbeComplaints(path), "");
}

}  // namespace

namespace {

// Raw pictures begin their track where they arrived too: a received camera joining 300 ms after
// the sent one, in a recording of raw pictures alone.
TEST(TrackStart, ALateRawCameraBeginsWhereItsFirstPictureArrived) {
    mctest::ScratchDir dir;
    const std::string path = dir.Path("late_raw.mp4");
    const RawVideoInfo info{RAW_FORMAT_I420, 64, 36, 30.0f, 0};
    const std::vector<uint8_t> picture(64 * 36 * 3 / 2, 100);
    auto put = [&](mctest::Recorder& rec, int stream) {
        EXPECT_EQ(rec->PutRawVideoSample(0, &info, picture.data(), static_cast<uint32_t>(picture.size()), stream),
                  RC_OK);
    };
    auto start = std::chrono::steady_clock::now();
    {
        mctest::Recorder rec(path);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) {
            put(rec, STREAM_VIDEO_SEND);
            if (i >= 10) put(rec, STREAM_VIDEO_RECV);
            std::this_thread::sleep_until(start + std::chrono::milliseconds(30 * (i + 1)));
        }
        rec.Close();
    }
    const std::chrono::duration<double, std::milli> late = std::chrono::steady_clock::now() - start;
    MP4FileHandle file = MP4Read(path.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(EditsOf(file, TrackNamed(file, "video_send")).empty());
    const auto edits = EditsOf(file, TrackNamed(file, "video_recv"));
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_TRUE(edits[0].empty);
    EXPECT_GE(edits[0].duration, 299u);
    EXPECT_LE(edits[0].duration, late.count() + 1);
    MP4Close(file, 0);
    EXPECT_EQ(mctest::ProbeComplaints(path), "");
}

}  // namespace
