// Data samples into the two data tracks, read back from the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm_clock.h"
#include "recorder.h"
#include "test_support.h"

namespace {

using mctest::Bytes;

using mctest::Recorder;
const mctest::TraceApi& kTrace = mctest::kComponentTrace;

// Fills byte i with seed + 7 * i, cut to 8 bits: for seed 3, byte 37 is 262 - 256 = 6. The seed is
// the first byte, so samples with different seeds never compare equal and a swapped or misplaced
// one shows up.
Bytes Payload(uint8_t seed, size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// The tick times just before and after the recording's Close.
struct CloseTimes {
    uint32_t before = 0, after = 0;
};

// The time that Close itself takes as the end can't be seen from here, so the clock is read on
// both sides of it. Callers then check the last sample's duration as a range instead of one exact
// value.
CloseTimes CloseNow(Recorder& rec) {
    CloseTimes t;
    t.before = cm_now_ms<tick_policy>();
    rec->Close();
    t.after = cm_now_ms<tick_policy>();
    return t;
}

// A sample's duration is the gap to the next one on the same track, so it is known only when that
// next one arrives; the last is measured against the close. The two indexes get different stamps
// and sizes to show that they don't share state.
TEST(DataTracks, EachSampleIsWrittenWhenTheNextOneArrivesAndTheLastAtTheClose) {
    mctest::ScratchDir dir;
    const std::string path = dir.Path("data.mp4");
    const Bytes a = Payload(1, 100), b = Payload(2, 1), c = Payload(3, 5000), d = Payload(9, 3);
    // Ten seconds back keeps every stamp below, up to base + 1100, earlier than the close, so the
    // last samples get a real remaining time.
    const uint32_t base = cm_now_ms<tick_policy>() - 10000;
    CloseTimes closed;
    {
        Recorder rec(path);
        rec.Data(base + 1000, a, 0, 1280, 720);
        rec.Data(base + 1040, b, 0, 640, 360);  // a later size changes nothing
        rec.Data(base + 1100, c, 0);
        rec.Data(base + 5, c, 1, 0x12345, 0x10002);  // sizes keep their low 16 bits
        rec.Data(base + 25, a, 1);
        rec.Data(base + 77, d, 1);
        closed = CloseNow(rec);
    }
    const mctest::FileRecord file = mctest::ReadRecording(path);
    // This has to be an ASSERT, since the lines after it index both tracks.
    ASSERT_EQ(file.tracks.size(), 2u);
    EXPECT_EQ(file.tracks[0].name, "share_dlc");
    EXPECT_EQ(file.tracks[1].name, "pd_ucf");
    struct Expected {
        uint16_t w, h;
        std::vector<Bytes> bytes;
        std::vector<uint64_t> durations;  // the last one's: from its time to the close
        uint32_t last;
    };
    // Durations are the differences of the stamps above: 1040 - 1000 = 40 and 1100 - 1040 = 60 for
    // index 0, 25 - 5 = 20 and 77 - 25 = 52 for index 1.
    const Expected expected[2] = {{1280, 720, {a, b, c}, {40, 60}, base + 1100},
                                  {0x2345, 0x0002, {c, a, d}, {20, 52}, base + 77}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const mctest::TrackRecord& t = file.tracks[i];
        EXPECT_EQ(t.handler, "vide");
        EXPECT_EQ(t.objectType, 0xD0);
        EXPECT_FALSE(t.avc);
        EXPECT_EQ(t.timeScale, 1000u);
        EXPECT_EQ(t.width, expected[i].w);
        EXPECT_EQ(t.height, expected[i].h);
        ASSERT_EQ(t.samples.size(), 3u);
        for (size_t s = 0; s < 3; ++s) {
            EXPECT_EQ(t.samples[s].bytes, expected[i].bytes[s]);
            if (s < 2) {
                EXPECT_EQ(t.samples[s].duration, expected[i].durations[s]);
            }
            EXPECT_TRUE(t.samples[s].sync);
        }
        // The last stamp of index 0 is 8900 ms after the clock reading that base came from, less
        // 10000, so the duration is at least about 8900; for index 1 it is about 9923.
        EXPECT_GE(t.samples[2].duration, closed.before - expected[i].last);
        EXPECT_LE(t.samples[2].duration, closed.after - expected[i].last);
    }
    EXPECT_EQ(mctest::ProbeComplaints(path), "");
}

// A last sample stamped at or past the close lasts as long as the one before it, or 1 ms alone.
TEST(DataTracks, ALastSampleStampedPastTheCloseLastsAsLongAsTheOneBefore) {
    mctest::ScratchDir dir;
    const std::string path = dir.Path("ahead.mp4");
    // With stamps a minute ahead, an unsigned close minus stamp would wrap to over four billion
    // ms.
    const uint32_t ahead = cm_now_ms<tick_policy>() + 60000;
    {
        Recorder rec(path);
        rec.Data(ahead, Payload(1, 10), 0);
        rec.Data(ahead + 40, Payload(2, 10), 0);
        rec.Data(ahead, Payload(3, 10), 1);
        rec->Close();
    }
    const mctest::FileRecord file = mctest::ReadRecording(path);
    ASSERT_EQ(file.tracks.size(), 2u);
    ASSERT_EQ(file.tracks[0].samples.size(), 2u);
    EXPECT_EQ(file.tracks[0].samples[0].duration, 40u);
    EXPECT_EQ(file.tracks[0].samples[1].duration, 40u);
    ASSERT_EQ(file.tracks[1].samples.size(), 1u);
    // Index 1 has no earlier duration to repeat, so it falls back to 1.
    EXPECT_EQ(file.tracks[1].samples[0].duration, 1u);
    EXPECT_EQ(file.tracks[1].samples[0].bytes, Payload(3, 10));
    EXPECT_EQ(mctest::ProbeComplaints(path), "");
}

TEST(DataTracks, OneSampleLastsUntilTheClose) {
    mctest::ScratchDir dir;
    const std::string path = dir.Path("one.mp4");
    const uint32_t ts = cm_now_ms<tick_policy>() - 1000;
    CloseTimes closed;
    {
        Recorder rec(path);
        rec.Data(ts, Payload(1, 10), 1);
        closed = CloseNow(rec);
    }
    const mctest::FileRecord file = mctest::ReadRecording(path);
    // Only index 1 got data, so its track is the sole one in the file and is found at position 0.
    ASSERT_EQ(file.tracks.size(), 1u);
    EXPECT_EQ(file.tracks[0].name, "pd_ucf");
    ASSERT_EQ(file.tracks[0].samples.size(), 1u);
    EXPECT_EQ(file.tracks[0].samples[0].bytes, Payload(1, 10));
    EXPECT_GE(file.tracks[0].samples[0].duration, closed.before - ts);
    EXPECT_LE(file.tracks[0].samples[0].duration, closed.after - ts);
}

// A timestamp that went back gives the held sample a duration of 1, not a wrapped one.
TEST(DataTracks, TimestampGoingBackGivesDurationOne) {
    mctest::ScratchDir dir;
    const std::string path = dir.Path("back.mp4");
    mctest::TraceCapture trace(kTrace, 0);
    {
        Recorder rec(path);
        rec.Data(5000, Payload(1, 10), 0);
        rec.Data(4000, Payload(2, 10), 0);
        rec.Data(4030, Payload(3, 10), 0);
        rec->Close();
    }
    const mctest::FileRecord file = mctest::ReadRecording(path);
    ASSERT_EQ(file.tracks.size(), 1u);
    ASSERT_EQ(file.tracks[0].samples.size(), 3u);
    EXPECT_EQ(file.tracks[0].samples[0].duration, 1u);
    // Counted from 4000, not 5000: the sample that went back becomes the new reference, so 4030 -
    // 4000 = 30.
    EXPECT_EQ(file.tracks[0].samples[1].duration, 30u);
    const auto lines =
        trace.Starting("CMediaConverter::_putDataSample(), wrong duration, uTimestamp=4000, lastTimeStamp=5000");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 0);
}

// An index with no slot touches nothing: no track, no held sample, a thinned line.
TEST(DataTracks, IndexOtherThanZeroOrOneIsDropped) {
    mctest::ScratchDir dir;
    const std::string path = dir.Path("bad.mp4");
    mctest::TraceCapture trace(kTrace, 0);
    {
        Recorder rec(path);
        const Bytes bytes = Payload(1, 10);
        // A dropped sample still returns RC_OK. The loop makes 2000 such calls, and the trace
        // check below expects just 2 lines for them.
        for (int i = 0; i < 1000; ++i) {
            EXPECT_EQ(rec.Data(1000 + i, bytes, -1), RC_OK);
            EXPECT_EQ(rec.Data(1000 + i, bytes, 2), RC_OK);
        }
        const DataSampleSize size{1, 1};
        // The index is valid here, so each refusal comes from the null size, the null data or the
        // zero length. None of them may create a track either.
        EXPECT_EQ(rec->PutDataSample(1, nullptr, bytes.data(), 10, 0), RC_NULL_POINTER);
        EXPECT_EQ(rec->PutDataSample(1, &size, nullptr, 10, 0), RC_NULL_POINTER);
        EXPECT_EQ(rec->PutDataSample(1, &size, bytes.data(), 0, 0), RC_NULL_POINTER);
        rec->Close();
    }
    EXPECT_EQ(trace.Count("CMediaConverter::_putDataSample(), invalid index, index=", true), 2u);
    EXPECT_TRUE(mctest::ReadRecording(path).tracks.empty());
}

TEST(DataTracks, SampleWithoutTimestampTakesTheClock) {
    mctest::ScratchDir dir;
    const std::string path = dir.Path("clock.mp4");
    uint32_t before = 0, after = 0;
    {
        Recorder rec(path);
        before = cm_now_ms<tick_policy>();
        rec.Data(0, Payload(1, 10), 0);
        after = cm_now_ms<tick_policy>();
        // The first stamp lies between before and after, so the gap to this one is 500 plus at
        // most after - before. With readings 100 and 103, the second stamp is 603 and the duration
        // is 500 to 503.
        rec.Data(after + 500, Payload(2, 10), 0);
        rec->Close();
    }
    const mctest::FileRecord file = mctest::ReadRecording(path);
    ASSERT_EQ(file.tracks.size(), 1u);
    ASSERT_EQ(file.tracks[0].samples.size(), 2u);
    EXPECT_GE(file.tracks[0].samples[0].duration, 500u);
    EXPECT_LE(file.tracks[0].samples[0].duration, 500u + (after - before));
}

}  // namespace
