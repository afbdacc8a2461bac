// H.264 recording: NAL units and whole frames into one track per stream, read back from the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm_clock.h"
#include "recorder.h"
#include "recording_summary.h"
#include "test_support.h"

namespace {

using mctest::Bytes;

using mctest::Recorder;
// Feeds H.264 NAL units and whole frames to a Recorder, closes it and reads the finished mp4 back,
// so what is checked is the file rather than the recorder's state. Small builders make synthetic
// units for exact byte comparisons, while encoded fixtures are judged through ffmpeg. Data goes
// from a builder or fixture through rec.Nal or rec.Frame into a sample, and the timestamp of the
// following access unit, or Close, gives that sample its duration. Tests that expect log lines
// open a TraceCapture before the Recorder, and reading back comes after Close.
const mctest::TraceApi& kTrace = mctest::kComponentTrace;

// A synthetic NAL unit: its header byte, then size - 1 filler bytes that hold no start code.
Bytes Nal(uint8_t header, size_t size, uint8_t fill = 0xA5) {
    // size counts the header byte, so it must be at least 1 for the write to nal[0]. Nal(0x41, 30,
    // 0x44) gives 0x41 and 29 bytes of 0x44.
    Bytes nal(size, fill);
    nal[0] = header;
    return nal;
}
// Profile 0x4D, compatibility 0x40, level 0x1F; fill tells SPS units apart.
Bytes Sps(uint8_t fill = 0x11) { return {0x67, 0x4D, 0x40, 0x1F, fill, 0xE8, 0x0B}; }
// The low five bits of the header byte are the NAL unit type: 0x68 gives 8 for a PPS, 0x65 gives 5
// for an IDR slice and 0x41 gives 1 for a non-IDR slice.
Bytes Pps(uint8_t fill = 0x22) { return {0x68, 0xEE, fill, 0x80}; }
Bytes Idr(uint8_t fill = 0x33, size_t size = 40) { return Nal(0x65, size, fill); }
Bytes Slice(uint8_t fill = 0x44, size_t size = 30) { return Nal(0x41, size, fill); }
Bytes Sei() { return {0x06, 0x05, 0x02, 0xAA, 0xBB, 0x80}; }

// One call of Recorder::Nal. end marks the last NAL unit of an access unit, and w and h are the
// picture size passed with this unit, which a case may change from step to step or set to 0.
struct Step {
    uint32_t ts;
    Bytes nal;
    bool end;
    uint32_t w = 320, h = 240;
};
struct ExpectedSample {
    std::vector<Bytes> nals;
    bool sync;
    uint64_t duration;
};
struct ExpectedLine {
    int level;
    std::string prefix;
};
// The last step also supplies the timestamp that ends the sample before it: in the first case
// Slice(3) at 1120 makes Slice(2), given at 1080, last 40 ms and is itself not recorded.
struct SequenceCase {
    const char* name;
    std::vector<Step> steps;  // ends with a NAL unit that completes nothing, so Close writes nothing more
    uint16_t width, height;
    std::vector<Bytes> sps, pps;
    std::vector<ExpectedSample> samples;
    std::vector<ExpectedLine> lines;
};

TEST(VideoRecording, NalSequencesBecomeSamples) {
    // In the duration case the gap from 0 to 500000 is kept, while 1000001 - 500000 = 500001 is
    // above the bound and becomes 1. The step back from 1000001 to 900000 wraps in 32 bits to
    // 4294867295 and is logged as the same kind of wrong duration. A timestamp whose duration was
    // replaced still serves as the base of the next difference.
    const SequenceCase cases[] = {
        {"SPS, PPS, IDR, P, P: the configuration holds one SPS and one PPS",
         {{1000, Sps(), false},
          {1000, Pps(), false},
          {1000, Idr(), true},
          {1040, Slice(1), true},
          {1080, Slice(2), true},
          {1120, Slice(3), false}},
         320,
         240,
         {Sps()},
         {Pps()},
         {{{Sps(), Pps(), Idr()}, true, 40}, {{Slice(1)}, false, 40}, {{Slice(2)}, false, 40}},
         {}},
        // The SEI is never stored but its end flag closes the access unit. A keyframe stays a
        // sync sample even when a SEI ends it.
        {"an SEI with the end flag completes the sample without being stored",
         {{0, Sps(), false},
          {0, Pps(), false},
          {0, Idr(), false},
          {0, Sei(), true},
          {40, Slice(1), false},
          {40, Sei(), true},
          {80, Slice(2), false}},
         320,
         240,
         {Sps()},
         {Pps()},
         {{{Sps(), Pps(), Idr()}, true, 40}, {{Slice(1)}, false, 40}},
         {}},
        {"P slices and a PPS before the first SPS are dropped; the PPS after it is stored",
         {{0, Slice(9), true},
          {0, Pps(0x77), false},
          {10, Sps(), false},
          {10, Pps(), false},
          {10, Idr(), true},
          {50, Slice(), false}},
         320,
         240,
         {Sps()},
         {Pps()},
         {{{Sps(), Pps(), Idr()}, true, 40}},
         {}},
        {"a larger second SPS raises the track's size, a smaller one leaves it",
         {{0, Sps(1), false, 640, 360},
          {0, Pps(), false, 640, 360},
          {0, Idr(1), true, 640, 360},
          {40, Sps(2), false, 1280, 720},
          {40, Pps(), false, 1280, 720},
          {40, Idr(2), true, 1280, 720},
          {80, Sps(3), false, 320, 240},
          {80, Idr(3), true, 320, 240},
          {120, Slice(), false, 320, 240}},
         1280,
         720,
         {Sps(1)},
         {Pps()},
         {{{Sps(1), Pps(), Idr(1)}, true, 40}, {{Sps(2), Pps(), Idr(2)}, true, 40}, {{Sps(3), Idr(3)}, true, 40}},
         {}},
        {"an SPS inside an access unit starts it again",
         {{0, Sps(), false},
          {0, Pps(), false},
          {0, Idr(1), false},
          {0, Sps(), false},
          {0, Pps(), false},
          {0, Idr(2), true},
          {40, Slice(), false}},
         320,
         240,
         {Sps()},
         {Pps()},
         {{{Sps(), Pps(), Idr(2)}, true, 40}},
         {{1, "CMediaConverter::_putVideoSample(), clear old nal if feed sps, m_samplePos="}}},
        {"a picture size change inside an access unit loses its first part",
         {{0, Sps(), false}, {0, Pps(), false}, {0, Idr(), true, 640, 480}, {40, Slice(), false}},
         320,
         240,
         {Sps()},
         {Pps()},
         {{{Idr()}, true, 40}},
         {{0, "CMediaConverter::_putVideoSample(), w/h changed in one sample, m_samplePos="}}},
        {"with no picture size nothing is stored and the sample is empty",
         {{0, Sps(), false}, {0, Pps(), false}, {0, Idr(), true}, {40, Slice(), true, 0, 240}, {80, Slice(), false}},
         320,
         240,
         {Sps()},
         {Pps()},
         {{{Sps(), Pps(), Idr()}, true, 40}, {{}, false, 40}},
         {}},
        {"durations above 500000 ms, and backwards, become 1",
         {{0, Sps(), false},
          {0, Pps(), false},
          {0, Idr(), true},
          {500000, Slice(1), true},
          {1000001, Slice(2), true},
          {900000, Slice(3), false}},
         320,
         240,
         {Sps()},
         {Pps()},
         {{{Sps(), Pps(), Idr()}, true, 500000}, {{Slice(1)}, false, 1}, {{Slice(2)}, false, 1}},
         {{0, "CMediaConverter::WriteSample(), wrong duration=500001, uTimestamp=1000001, m_lastTimeStamp=500000"},
          {0,
           "CMediaConverter::WriteSample(), wrong duration=4294867295, uTimestamp=900000, m_lastTimeStamp=1000001"}}},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        mctest::ScratchDir dir;
        const std::string path = dir.Path("sequence.mp4");
        // Opened before the Recorder so that lines from its whole life are caught; the cases
        // expect lines of level 0 and of level 1.
        mctest::TraceCapture trace(kTrace, 1);
        {
            Recorder rec(path);
            // Dropped NAL units return RC_OK as well, so a loss shows up in the samples and the
            // log lines, not in the return value.
            for (const Step& s : c.steps) EXPECT_EQ(rec.Nal(s.ts, s.nal, s.w, s.h, s.end), RC_OK);
            rec.Close();
        }
        const mctest::FileRecord file = mctest::ReadRecording(path);
        ASSERT_TRUE(file.opened);
        ASSERT_EQ(file.tracks.size(), 1u);
        const mctest::TrackRecord& t = file.tracks[0];
        EXPECT_EQ(t.name, "video_send");
        EXPECT_EQ(t.timeScale, 1000u);
        EXPECT_EQ(t.width, c.width);
        EXPECT_EQ(t.height, c.height);
        ASSERT_TRUE(t.avc);
        EXPECT_EQ(t.sps, c.sps);
        EXPECT_EQ(t.pps, c.pps);
        EXPECT_EQ(t.profile, 0x4D);
        EXPECT_EQ(t.compatibility, 0x40);
        EXPECT_EQ(t.level, 0x1F);
        EXPECT_EQ(t.lengthSize, 4u);
        ASSERT_EQ(t.samples.size(), c.samples.size());
        for (size_t i = 0; i < c.samples.size(); ++i) {
            SCOPED_TRACE(i);
            // For the case without a picture size the list is empty and the stored sample must be
            // empty too, yet it still takes its place and its 40 ms in the track.
            EXPECT_EQ(t.samples[i].bytes, mctest::LengthPrefixed(c.samples[i].nals));
            EXPECT_EQ(t.samples[i].sync, c.samples[i].sync);
            EXPECT_EQ(t.samples[i].duration, c.samples[i].duration);
        }
        for (const ExpectedLine& line : c.lines) {
            const auto found = trace.Starting(line.prefix);
            ASSERT_EQ(found.size(), 1u) << line.prefix;
            EXPECT_EQ(found[0].level, line.level);
        }
        // Nothing else went wrong on the way.
        EXPECT_EQ(trace.Count("CMediaConverter::_putVideoSample(), sample exceeded", true), 0u);
    }
}

// A real stream, NAL unit by NAL unit: bit-exact, judged by ffmpeg, and the last access unit
// is written by Close with the time up to the close.
TEST(VideoRecording, RealStreamIsRecordedBitExactAndCloseWritesTheLastSample) {
    const std::string source = mctest::Fixture("small_240p.h264");
    ASSERT_FALSE(source.empty());
    const auto units = mctest::SplitAccessUnits(mctest::ReadFileBytes(source));
    ASSERT_EQ(units.size(), 12u);
    mctest::ScratchDir dir;
    const std::string path = dir.Path("small.mp4");
    // Timestamps start 10 seconds back so that all of them are in the past when Close runs. The
    // last is base + 363, which leaves the final sample about 9.6 seconds, a positive duration
    // well below the 500000 ms bound.
    const uint32_t base = cm_now_ms<tick_policy>() - 10000;
    uint32_t closeStart = 0, closeEnd = 0;
    std::string summary;
    {
        Recorder rec(path);
        for (size_t i = 0; i < units.size(); ++i) {
            const auto& nals = units[i].nals;
            for (size_t n = 0; n < nals.size(); ++n)
                rec.Nal(base + static_cast<uint32_t>(i) * 33, nals[n], 320, 240, n + 1 == nals.size(),
                        STREAM_SHARE_FILE);
        }
        // Close takes its end time somewhere between these two clock readings, so the last
        // duration can be bounded but not predicted exactly.
        closeStart = cm_now_ms<tick_policy>();
        summary = rec.Close();
        closeEnd = cm_now_ms<tick_policy>();
    }
    const mctest::FileRecord file = mctest::ReadRecording(path);
    ASSERT_EQ(file.tracks.size(), 1u);
    const mctest::TrackRecord& t = file.tracks[0];
    EXPECT_EQ(t.name, "share_file");
    ASSERT_EQ(t.samples.size(), units.size());
    const Bytes sps = mctest::FirstNal(units, 7);
    ASSERT_GE(sps.size(), 4u);
    EXPECT_EQ(t.sps, std::vector<Bytes>{sps});
    EXPECT_EQ(t.profile, sps[1]);
    EXPECT_EQ(t.compatibility, sps[2]);
    EXPECT_EQ(t.level, sps[3]);
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t.samples[i].bytes, mctest::RecordedSample(units[i]));
        EXPECT_EQ(t.samples[i].sync, mctest::IsKeyframe(units[i]));
        // The last sample has no successor to end it; its duration is checked after the loop
        // against the clock readings around Close.
        if (i + 1 < units.size()) {
            EXPECT_EQ(t.samples[i].duration, 33u);
        }
    }
    const uint32_t lastTs = base + 11 * 33;
    EXPECT_GE(t.samples.back().duration, closeStart - lastTs);
    EXPECT_LE(t.samples.back().duration, closeEnd - lastTs);

    EXPECT_EQ(mctest::FrameMd5(path), mctest::FrameMd5(source));
    EXPECT_EQ(mctest::ProbeComplaints(path), "");
    EXPECT_EQ(mctest::DecodeComplaints(path, {0}), "");
    // The summary is the rewrite of the finished file's own listing.
    EXPECT_EQ(summary, BuildRecordingSummary(file.listing));
    EXPECT_TRUE(mctest::IsJson(summary)) << summary;
    EXPECT_NE(summary.find("\"fs\":\" 320x240 \",\"type\":\"video\""), std::string::npos) << summary;
}

// A sender that switches to a larger picture: the new SPS travels in the samples, the track
// takes the larger size, and ffmpeg decodes both parts.
TEST(VideoRecording, LargerPictureLaterInTheStreamPlays) {
    const std::string small = mctest::Fixture("small_240p.h264");
    const std::string camera = mctest::Fixture("camera_720p.h264");
    ASSERT_FALSE(small.empty() || camera.empty());
    mctest::ScratchDir dir;
    const std::string path = dir.Path("switch.mp4");
    // Frames come 33 ms apart, so 10000 ms leave room for 303 of them before a timestamp would
    // pass the clock that Close uses.
    const uint32_t base = cm_now_ms<tick_policy>() - 10000;
    uint32_t ts = base;
    {
        Recorder rec(path);
        for (const auto& unit : mctest::SplitAccessUnits(mctest::ReadFileBytes(small)))
            rec.Frame(ts += 33, unit.frame, 320, 240);
        for (const auto& unit : mctest::SplitAccessUnits(mctest::ReadFileBytes(camera)))
            rec.Frame(ts += 33, unit.frame, 1280, 720);
        rec.Close();
    }
    const mctest::FileRecord file = mctest::ReadRecording(path);
    ASSERT_EQ(file.tracks.size(), 1u);
    EXPECT_EQ(file.tracks[0].width, 1280);
    EXPECT_EQ(file.tracks[0].height, 720);
    EXPECT_EQ(file.tracks[0].sps.size(), 1u);
    // The reference is the same two streams as one byte stream (ffmpeg scales the pictures
    // after a size change to the first size in both cases).
    const std::string joined = dir.Path("joined.h264");
    ASSERT_EQ(mctest::Run("cat '" + small + "' '" + camera + "' > '" + joined + "'").status, 0);
    const std::vector<std::string> expected = mctest::FrameMd5(joined);
    EXPECT_EQ(expected.size(), 72u);
    EXPECT_EQ(mctest::FrameMd5(path), expected);
    EXPECT_EQ(mctest::DecodeComplaints(path, {0}), "");
    EXPECT_EQ(mctest::ProbeComplaints(path), "");
}

TEST(VideoRecording, StreamIndexOutsideTheSixTouchesNothing) {
    mctest::ScratchDir dir;
    const std::string path = dir.Path("bad_index.mp4");
    mctest::TraceCapture trace(kTrace, 0);
    {
        Recorder rec(path);
        const Bytes frame = mctest::AnnexB({Sps(), Pps(), Idr()});
        // 2000 drops: exactly two thinned lines, whatever the process-wide count was before.
        for (int i = 0; i < 500; ++i) {
            // 500 rounds with two indices and two calls make the 2000 drops, so a frame counts
            // once although it holds three NAL units. Nal gets -1 and 6, Frame gets 7 and 1 << 30,
            // which covers values just outside the range and one far from it.
            for (int index : {-1, 6}) {
                EXPECT_EQ(rec.Nal(1000, Sps(), 320, 240, true, index), RC_OK);
                EXPECT_EQ(rec.Frame(1000, frame, 320, 240, index == -1 ? 7 : 1 << 30), RC_OK);
            }
        }
        // A valid stream of the same recording is unaffected.
        rec.Frame(2000, frame, 320, 240, STREAM_SHARE_RECV);
        // A whole frame ends its own access unit, so Close writes this one too and the track has
        // two samples. A single NAL unit without the end flag would leave one.
        rec.Frame(2040, mctest::AnnexB({Slice()}), 320, 240, STREAM_SHARE_RECV);
        rec.Close();
    }
    EXPECT_EQ(trace.Count("CMediaConverter::_putVideoSample(), invalid stream index, index=", true), 2u);
    const mctest::FileRecord file = mctest::ReadRecording(path);
    ASSERT_EQ(file.tracks.size(), 1u);
    EXPECT_EQ(file.tracks[0].name, "share_recv");
    ASSERT_EQ(file.tracks[0].samples.size(), 2u);
    EXPECT_EQ(file.tracks[0].samples[0].bytes, mctest::LengthPrefixed({Sps(), Pps(), Idr()}));
}

// Profile, compatibility and level are bytes 1 to 3 of an SPS, so it needs four bytes to configure
// a track. Lengths 2 and 3 are the two nearest below that bound.
TEST(VideoRecording, SpsShorterThanFourBytesCreatesNoTrack) {
    mctest::ScratchDir dir;
    const std::string path = dir.Path("short_sps.mp4");
    mctest::TraceCapture trace(kTrace, 0);
    {
        Recorder rec(path);
        rec.Nal(0, {0x67, 0x4D}, 320, 240, false);
        rec.Nal(0, {0x67, 0x4D, 0x40}, 320, 240, true);
        rec.Close();
    }
    EXPECT_EQ(trace.Count("CMediaConverter::_putVideoSample(), SPS too short, length=2, index=5", true), 1u);
    EXPECT_EQ(trace.Count("CMediaConverter::_putVideoSample(), SPS too short, length=3, index=5", true), 1u);
    EXPECT_TRUE(mctest::ReadRecording(path).tracks.empty());

    // Inside a running stream a short SPS is dropped and the access unit goes on.
    {
        Recorder rec(path);
        rec.Nal(0, Sps(), 320, 240, false);
        rec.Nal(0, Pps(), 320, 240, false);
        // A full SPS here would start the access unit again and lose the PPS before it. Because
        // the short one is dropped, the units already gathered stay in front of the IDR.
        rec.Nal(0, {0x67, 0x4D, 0x40}, 320, 240, false);
        rec.Nal(0, Idr(), 320, 240, true);
        rec.Nal(40, Slice(), 320, 240, false);
        rec.Close();
    }
    const mctest::FileRecord file = mctest::ReadRecording(path);
    ASSERT_EQ(file.tracks.size(), 1u);
    ASSERT_EQ(file.tracks[0].samples.size(), 1u);
    EXPECT_EQ(file.tracks[0].samples[0].bytes, mctest::LengthPrefixed({Sps(), Pps(), Idr()}));
}

// The nominal buffer (width x height x 0.3) is a first guess: a larger access unit grows it,
// up to 32 MiB; only a NAL unit that would take the sample to the limit is dropped.
TEST(VideoRecording, AccessUnitsGrowTheBufferUpToTheHardLimit) {
    // 32u << 20 is 33554432 bytes. A sample must stay below it, with the 4-byte length in front of
    // each NAL unit counted in.
    constexpr size_t kLimit = 32u << 20;
    mctest::ScratchDir dir;
    const std::string path = dir.Path("large.mp4");
    mctest::TraceCapture trace(kTrace, 1);
    const Bytes big = Idr(0x31, 16u << 20);
    // big + fit take the sample to one byte below the limit; big + over to the limit exactly.
    const Bytes fit = Idr(0x32, kLimit - 1 - (big.size() + 4) - 4);
    // over is 33554432 - 16777220 - 4 = 16777208 bytes, and fit is one less. After big, over would
    // bring the sample to 33554432, which is refused, while fit brings it to 33554431, which is
    // stored.
    const Bytes over = Idr(0x33, kLimit - (big.size() + 4) - 4);
    // SPS and PPS take 11 + 8 = 19 bytes and each slice 300004. Two slices bring the sample to
    // 600027, within the first guess of 1920 x 1080 x 0.3 = 622080; the third needs 900031 and
    // makes the buffer grow.
    const Bytes slices[3] = {Idr(1, 300000), Idr(2, 300000), Idr(3, 300000)};
    {
        Recorder rec(path);
        rec.Nal(0, Sps(), 1920, 1080, false);
        rec.Nal(0, Pps(), 1920, 1080, false);
        // The end flag is found by comparing addresses, which works because slice is a reference
        // into the array; a copy would not match slices[2].
        for (const Bytes& slice : slices) rec.Nal(0, slice, 1920, 1080, &slice == &slices[2]);
        rec.Nal(40, big, 1920, 1080, false);
        // The refused unit carries the end flag, and the flag still counts: the sample is
        // completed with big alone.
        rec.Nal(40, over, 1920, 1080, true);
        rec.Nal(80, big, 1920, 1080, false);
        rec.Nal(80, fit, 1920, 1080, true);
        rec.Nal(120, Slice(), 1920, 1080, false);
        // A picture size whose nominal buffer passes the limit does not lift it.
        rec.Nal(0, Sps(), 16384, 8192, false, STREAM_SHARE_SEND);
        // 16384 x 8192 x 0.3 is about 40.3 million bytes, above the limit of 33554432. With the
        // SPS in front, over would bring this sample to 33554443 and is refused here as well.
        rec.Nal(0, big, 16384, 8192, false, STREAM_SHARE_SEND);
        rec.Nal(0, over, 16384, 8192, true, STREAM_SHARE_SEND);
        rec.Nal(40, Slice(), 16384, 8192, false, STREAM_SHARE_SEND);
        rec.Close();
    }
    const auto grown = trace.Starting("CMediaConverter::_putVideoSample(), sample buffer grown, m_samplePos=");
    ASSERT_FALSE(grown.empty());
    EXPECT_EQ(grown[0].level, 1);
    EXPECT_NE(grown[0].text.find("m_maxSampleLength=622080"), std::string::npos) << grown[0].text;
    const auto exceeded = trace.Starting("CMediaConverter::_putVideoSample(), sample exceeded, m_samplePos=");
    ASSERT_EQ(exceeded.size(), 2u);
    const size_t positions[2] = {big.size() + 4, Sps().size() + 4 + big.size() + 4};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(exceeded[i].level, 0);
        EXPECT_NE(exceeded[i].text.find("m_samplePos=" + std::to_string(positions[i]) + ","), std::string::npos);
        EXPECT_NE(exceeded[i].text.find("to_write=" + std::to_string(over.size())), std::string::npos);
    }

    const mctest::FileRecord file = mctest::ReadRecording(path);
    ASSERT_EQ(file.tracks.size(), 2u);
    const mctest::TrackRecord* huge = file.Find("share_send");
    ASSERT_TRUE(huge);
    ASSERT_EQ(huge->samples.size(), 1u);
    EXPECT_EQ(huge->samples[0].bytes, mctest::LengthPrefixed({Sps(), big}));
    const auto& samples = file.Find("video_send")->samples;
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].bytes, mctest::LengthPrefixed({Sps(), Pps(), slices[0], slices[1], slices[2]}));
    EXPECT_EQ(samples[1].bytes, mctest::LengthPrefixed({big}));  // keeps what it had
    EXPECT_EQ(samples[2].bytes.size(), kLimit - 1);
    EXPECT_EQ(samples[2].bytes, mctest::LengthPrefixed({big, fit}));
}

// Whole frames are cut at their start codes; each frame is one access unit.
TEST(VideoRecording, FramesAreCutAtTheirStartCodes) {
    const Bytes p1 = Slice(0x51), p2 = Slice(0x52), t = Slice(0x5F);
    // Joins the parts as they are and adds no start codes, so a case can place them wrongly, side
    // by side or not at all.
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const Bytes sc4 = {0, 0, 0, 1}, sc3 = {0, 0, 1};
    // sample and line are independent: a frame can be stored and still cause a line, as with
    // adjacent start codes, or record nothing without one, as with a lone start code.
    struct Case {
        const char* name;
        Bytes frame;
        std::vector<Bytes> sample;  // empty: the frame records nothing
        std::string line;           // a line the frame causes, "" for none
        int level;
    };
    // The frame of this case has four zeros between p1 and p2. The start code takes the last three
    // and the 0x01, so the first zero is left as the final byte of p1.
    Bytes endsWithX00 = p1;
    endsWithX00.push_back(0x00);
    // With adjacent codes the first ends at offset 3 and the second begins there, so the NAL unit
    // between them has length 3 - 3 = 0. It is skipped with a level 1 line, and cutting goes on
    // with p1.
    const Case cases[] = {
        {"mixed start codes", join({sc4, Sps(), sc3, Pps(), sc4, Idr()}), {Sps(), Pps(), Idr()}, "", 0},
        {"a trailing start code gives the end flag to the NAL unit before it",
         join({sc4, p1, sc3, p2, sc4}),
         {p1, p2},
         "",
         0},
        {"only a start code", sc4, {}, "", 0},
        {"only a short start code", sc3, {}, "", 0},
        {"no start code in front",
         join({{0, 0, 2}, p1}),
         {},
         "CMediaConverter::_putVideoFrame(), not found NAL delimiter",
         0},
        {"too short for a start code", {0, 0}, {}, "CMediaConverter::_putVideoFrame(), not found NAL delimiter", 0},
        {"the 4-byte code is matched at the second of four zeros",
         join({sc3, p1, {0x00}, sc4, p2}),
         {endsWithX00, p2},
         "",
         0},
        {"adjacent start codes",
         join({sc3, sc3, p1}),
         {p1},
         "CMediaConverter::_putVideoFrame(), wrong pos=3, posStart=3, delimiter=3",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mctest::ScratchDir dir;
        const std::string path = dir.Path("frames.mp4");
        mctest::TraceCapture trace(kTrace, 1);
        std::string self;
        {
            Recorder rec(path);
            // The log line ends with the object's address, so it is taken while the Recorder
            // exists and compared after it is gone.
            self = " this=" + mctest::Ptr(rec.self());
            // The first frame brings SPS, PPS and a keyframe, without which the slices of the
            // frame under test would be dropped whatever their start codes.
            rec.Frame(0, join({sc4, Sps(), sc4, Pps(), sc4, Idr()}), 320, 240);
            rec.Frame(40, c.frame, 320, 240);
            rec.Frame(80, join({sc4, t}), 320, 240);
            rec.Close();
        }
        const mctest::FileRecord file = mctest::ReadRecording(path);
        ASSERT_EQ(file.tracks.size(), 1u);
        const auto& samples = file.tracks[0].samples;
        std::vector<Bytes> expected = {mctest::LengthPrefixed({Sps(), Pps(), Idr()})};
        if (!c.sample.empty()) expected.push_back(mctest::LengthPrefixed(c.sample));
        expected.push_back(mctest::LengthPrefixed({t}));
        ASSERT_EQ(samples.size(), expected.size());
        for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i].bytes, expected[i]) << i;
        EXPECT_TRUE(samples[0].sync);
        if (!c.sample.empty()) {
            // The sample is a sync sample when its last NAL unit is an IDR slice, type 5. In these
            // cases the units after SPS and PPS are of one kind, so the last one decides.
            EXPECT_EQ(samples[1].sync, mctest::NalType(c.sample.back()) == 5);
        }
        size_t frameLines = trace.Count("CMediaConverter::_putVideoFrame()", true);
        if (c.line.empty()) {
            EXPECT_EQ(frameLines, 0u);
        } else {
            EXPECT_EQ(frameLines, 1u);
            const auto found = trace.Starting(c.line);
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].text, c.line + self);
            EXPECT_EQ(found[0].level, c.level);
        }
    }
}

// Frames without a timestamp take the clock's millisecond; single NAL units keep 0.
TEST(VideoRecording, FrameWithoutTimestampTakesTheClock) {
    mctest::ScratchDir dir;
    const std::string path = dir.Path("clock.mp4");
    const Bytes first = mctest::AnnexB({Sps(), Pps(), Idr()});
    uint32_t before = 0, after = 0;
    mctest::TraceCapture quiet(kTrace, -1);  // Close ends the last frame before its start
    {
        Recorder rec(path);
        // The frame's timestamp is set somewhere between these two readings. The next frame is at
        // after + 1000, so the first lasts at least 1000 ms, and at most after - before longer.
        before = cm_now_ms<tick_policy>();
        rec.Frame(0, first, 320, 240, STREAM_VIDEO_RECV);
        after = cm_now_ms<tick_policy>();
        rec.Frame(after + 1000, mctest::AnnexB({Slice()}), 320, 240, STREAM_VIDEO_RECV);
        // If the 0 were replaced by the clock here, the unit at 25 would lie before it and the
        // duration would become 1 instead of 25.
        rec.Nal(0, Sps(), 320, 240, false, STREAM_SHARE_SEND);
        rec.Nal(0, Idr(), 320, 240, true, STREAM_SHARE_SEND);
        rec.Nal(25, Slice(), 320, 240, false, STREAM_SHARE_SEND);
        rec.Close();
    }
    const mctest::FileRecord file = mctest::ReadRecording(path);
    const mctest::TrackRecord* frames = file.Find("video_recv");
    const mctest::TrackRecord* nals = file.Find("share_send");
    ASSERT_TRUE(frames && nals);
    ASSERT_EQ(frames->samples.size(), 2u);
    EXPECT_GE(frames->samples[0].duration, 1000u);
    EXPECT_LE(frames->samples[0].duration, 1000u + (after - before));
    ASSERT_EQ(nals->samples.size(), 1u);
    EXPECT_EQ(nals->samples[0].duration, 25u);
}

}  // namespace
