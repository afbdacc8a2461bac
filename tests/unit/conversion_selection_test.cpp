// Which samples a conversion feeds and which pictures it asks for, on small recordings written
// with mp4file and a transcoder that records the calls.
#include <gtest/gtest.h>

#include <random>

#include "conversion_support.h"
#include "trace_capture.h"

namespace convtest {
namespace {

constexpr uint64_t kBase = 3000000000;  // seconds: absolute milliseconds far past 32 bits

struct Outcome {
    ExpectedRun expected;
    std::vector<Push> pushes;
    std::vector<Render> renders;
    std::vector<TimedSample> converted;
    std::vector<std::string> trace;
    WaitingSink sink;
    TranscoderSettings settings{};
    uint32_t convertedWidth = 0, convertedHeight = 0;
    bool pushTimesAreSampleEnds = true;
    // The samples handed over to decode ahead on an input are the ones after the sample just fed
    // there, in order, each once, and no more than two.
    bool aheadsFollowTheirInput = true;
    size_t aheads = 0;
};

// Converts `video` (+ `audio`) with the fake engine and gathers what happened next to what the
// scans say should happen.
void RunFake(Outcome& out, const std::vector<VideoTrackSpec>& video, const AudioTrackSpec& audio = {},
             int extraTracks = 0, int minR = 3, int maxR = 3) {
    static int serial = 0;
    const std::string src = TempPath("sel_src" + std::to_string(serial) + ".mp4");
    const std::string dst = TempPath("sel_dst" + std::to_string(serial++) + ".mp4");
    WriteRecording(src, video, audio, extraTracks);
    const Timeline timeline = ReadTimeline(src);
    out.expected = Expect(timeline);
    FakeEngineScope fake;
    {
        TraceCapture trace(2);
        Convert(src, dst, out.sink, minR, maxR);
        out.trace = trace.Lines();
    }
    const FakeTranscoder& t = fake.engine.transcoder;
    out.settings = t.settings;
    out.renders = t.renders;
    uint32_t lastFed[6] = {};
    uint32_t lastAhead[6] = {};  // 0: none handed over since the last feed past it
    for (const auto& p : t.pushes) {
        if (p.flags & INPUT_RAW_PICTURE) {
            out.pushes.push_back({p.input, 0, p.flags});
            continue;
        }
        if (p.flags & INPUT_DECODE_AHEAD) {
            // A whole sample behind its 4-byte lengths; the fixture's slices carry their index.
            const uint32_t sample = (uint32_t(p.head[5]) << 8 | p.head[6]) + 1;
            const uint32_t expected = std::max(lastFed[p.input], lastAhead[p.input]) + 1;
            if (sample != expected || sample > lastFed[p.input] + 2) out.aheadsFollowTheirInput = false;
            lastAhead[p.input] = sample;
            ++out.aheads;
            continue;
        }
        const uint32_t sample = (uint32_t(p.head[1]) << 8 | p.head[2]) + 1;  // the fixture's slices carry their index
        out.pushes.push_back({p.input, sample, p.flags});
        // A feed other than the next one drops what was handed over.
        if (sample != lastFed[p.input] + 1 || sample > lastAhead[p.input]) lastAhead[p.input] = 0;
        lastFed[p.input] = sample;
        const TimedSample& s = timeline.tracks[size_t(p.input)][sample - 1];
        if (p.desc.timestamp != uint32_t(s.start + s.duration - out.expected.origin))
            out.pushTimesAreSampleEnds = false;
    }
    out.converted = TrackSamples(dst, MP4_VIDEO_TRACK_TYPE);
    MP4FileHandle file = MP4Read(dst.c_str());
    if (file) {
        MP4TrackId track = MP4FindTrackId(file, 0, MP4_VIDEO_TRACK_TYPE, 0);
        out.convertedWidth = MP4GetTrackVideoWidth(file, track);
        out.convertedHeight = MP4GetTrackVideoHeight(file, track);
        MP4Close(file, 0);
    }
    std::remove(src.c_str());
    std::remove(dst.c_str());
}

size_t CountLines(const Outcome& out, const std::string& text) {
    return size_t(std::count_if(out.trace.begin(), out.trace.end(),
                                [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

void ExpectSameRun(const Outcome& out) {
    EXPECT_EQ(out.pushes, out.expected.pushes);
    EXPECT_EQ(out.renders, out.expected.renders);
    EXPECT_TRUE(out.pushTimesAreSampleEnds);
    EXPECT_TRUE(out.aheadsFollowTheirInput);
    const std::vector<TimedSample> expected = ExpectedConvertedSamples(out.expected);
    ASSERT_EQ(out.converted.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(out.converted[i].start, expected[i].start) << "converted sample " << i + 1;
        EXPECT_EQ(out.converted[i].duration, expected[i].duration) << "converted sample " << i + 1;
    }
    ASSERT_FALSE(out.sink.progress.empty());
    EXPECT_EQ(out.sink.progress.back(), 100.0f);
    EXPECT_TRUE(out.sink.errors.empty());
}

VideoTrackSpec Track(int type, uint64_t creationOffset, std::vector<SampleSpec> samples) {
    VideoTrackSpec track;
    track.name = kTypeNames[type];
    track.creation = kBase + creationOffset;
    track.samples = std::move(samples);
    return track;
}

std::vector<SampleSpec> Durations(std::initializer_list<uint32_t> durations) {
    std::vector<SampleSpec> samples;
    for (uint32_t d : durations) samples.push_back({d, samples.empty(), {}});
    return samples;
}

std::vector<SampleSpec> Then(std::vector<SampleSpec> a, const std::vector<SampleSpec>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Random recordings: a few of the six tracks at different seconds, samples from a few
// milliseconds (and zero) to long pauses, sync samples here and there, audio before, with or
// after the video.
std::vector<VideoTrackSpec> RandomRecording(std::mt19937& random, AudioTrackSpec& audio) {
    std::vector<VideoTrackSpec> tracks;
    auto pick = [&](int n) { return int(random() % uint32_t(n)); };
    while (tracks.empty())
        for (int type = 0; type < 6; ++type) {
            if (pick(2)) continue;
            std::vector<SampleSpec> samples;
            const int count = 1 + pick(45);
            for (int i = 0; i < count; ++i) {
                const int kind = pick(100);
                uint32_t d = kind < 65   ? 1 + uint32_t(pick(100))
                             : kind < 78 ? uint32_t(pick(6))
                             : kind < 95 ? 100 + uint32_t(pick(1500))
                                         : 8000 + uint32_t(pick(14000));
                samples.push_back({d, i == 0 ? pick(10) < 7 : pick(10) < 2, {}});
            }
            tracks.push_back(Track(type, uint64_t(pick(12)), samples));
        }
    audio = {};
    if (pick(2)) {
        audio.present = true;
        audio.creation = kBase + uint64_t(pick(6));
        audio.config = {0x11, 0x88};
        audio.frames.assign(8, std::vector<uint8_t>{0x00, 0xD0, 0x00, 0x07});
    }
    return tracks;
}

void FollowTheScans(uint32_t seed, int rounds, int extraTracks) {
    std::mt19937 random(seed);
    size_t aheads = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        AudioTrackSpec audio;
        std::vector<VideoTrackSpec> video = RandomRecording(random, audio);
        Outcome out;
        RunFake(out, video, audio, extraTracks);
        ExpectSameRun(out);
        aheads += out.aheads;
        if (testing::Test::HasFailure()) break;
    }
    EXPECT_GT(aheads, 0u);
}

TEST(ConversionSelection, FollowsTheScansOnRandomRecordings) { FollowTheScans(20261222, 150, 0); }

// The named tracks get ids 18 and above, past the creation-time cache.
TEST(ConversionSelection, TrackIdsFromSixteenOnAreServed) { FollowTheScans(7, 10, 17); }

// share_send starts at 10000 over a received camera: it takes over the camera sample it
// starts inside of, which shows until the share starts, or the one it starts with; one that
// starts where a camera sample ends leaves that sample alone.
TEST(ConversionSelection, AHigherPriorityTakesOverTheSampleItStartsIn) {
    struct Case {
        uint32_t cameraMs;
        const char* switchLine;  // the switch trace, after the track id
        uint32_t lastCameraSample;
    };
    // 33 ms samples: [9999, 10032) holds 10000, so it shows until 10000, then share sample 1.
    // 40 ms samples: [9960, 10000) is shown whole, then the share instead of [10000, 10040).
    const Case cases[] = {{33, ", type=0, start at 1, low track sample=304", 304},
                          {40, ", type=0, start at 1, low track sample=251", 250}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cameraMs);
        Outcome out;
        RunFake(out, {Track(4, 0, EvenSamples(int(14000 / c.cameraMs), c.cameraMs, 30)),
                      Track(0, 10, EvenSamples(10, 100, 5))});
        ExpectSameRun(out);
        EXPECT_EQ(CountLines(out, std::string("switch to high track=")), 1u);
        EXPECT_EQ(CountLines(out, c.switchLine), 1u);
        // The camera's last sample fed before the share's first is the last one shown, up to
        // the share's start.
        auto firstShare =
            std::find_if(out.pushes.begin(), out.pushes.end(), [](const Push& p) { return p.input == 0; });
        ASSERT_NE(firstShare, out.pushes.begin());
        ASSERT_NE(firstShare, out.pushes.end());
        EXPECT_EQ(*(firstShare - 1), (Push{4, c.lastCameraSample, 4}));
        const auto shareStart =
            std::find_if(out.renders.begin(), out.renders.end(), [](const Render& r) { return r.main == 0; });
        ASSERT_NE(shareStart, out.renders.begin());
        ASSERT_NE(shareStart, out.renders.end());
        EXPECT_EQ((shareStart - 1)->timestamp + out.expected.origin, (kBase + 10) * 1000);
    }
}

TEST(ConversionSelection, FirstPassPrefersPriorityUnlessAnotherStartsASecondEarlier) {
    struct Case {
        uint64_t shareOffset;    // seconds after the camera
        uint32_t cameraFirstMs;  // duration of the camera's first sample
        int firstType;
    };
    const Case cases[] = {{0, 100, 0}, {1, 100, 4}, {1, 7999, 4}, {1, 8000, 0}, {2, 100, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shareOffset << " s, " << c.cameraFirstMs << " ms");
        Outcome out;
        RunFake(out, {Track(4, 0, Then(Durations({c.cameraFirstMs}), EvenSamples(40, 100))),
                      Track(0, c.shareOffset, EvenSamples(20, 100))});
        ExpectSameRun(out);
        ASSERT_FALSE(out.renders.empty());
        EXPECT_EQ(out.renders.front().main, c.firstType);
    }
}

TEST(ConversionSelection, ALongSampleShowsLowerVideoThatRunsInsideIt) {
    struct Case {
        uint32_t pauseMs;  // the camera's long sample starts at 1000
        uint64_t sendStart;
        bool switches;
    };
    // The sent camera starts 3000 ms into the pause, or only 500 ms before its end.
    const Case cases[] = {{20000, 4, true}, {19500, 20, false}, {7999, 4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pauseMs);
        Outcome out;
        RunFake(out, {Track(4, 0, Then(Then(EvenSamples(10, 100), Durations({c.pauseMs})), EvenSamples(10, 100))),
                      Track(5, c.sendStart, EvenSamples(600, 40, 25))});
        ExpectSameRun(out);
        EXPECT_EQ(CountLines(out, ", type=5, start at 1 this="), c.switches ? 1u : 0u);
        EXPECT_EQ(CountLines(out, "switch to low track="), c.switches ? 1u : 0u);
    }
}

TEST(ConversionSelection, AnEndedTrackGivesWayToOneThatStillRuns) {
    // share_send ends at 5000. The received camera runs to 5960 or to 8000; the sent one to 9000.
    struct Case {
        int cameraSamples;  // of 40 ms
        int nextType;
        uint32_t nextSample;
    };
    const Case cases[] = {{149, 5, 127}, {200, 4, 127}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cameraSamples);
        Outcome out;
        RunFake(out, {Track(0, 0, EvenSamples(50, 100)), Track(4, 0, EvenSamples(c.cameraSamples, 40, 25)),
                      Track(5, 0, EvenSamples(225, 40, 25))});
        ExpectSameRun(out);
        EXPECT_EQ(CountLines(out, ", type=0, sample read end at 50"), 1u);
        EXPECT_EQ(CountLines(out, "select new track=" + std::to_string(c.nextType == 4 ? 2 : 3) + ", type=" +
                                      std::to_string(c.nextType) + ", start at " + std::to_string(c.nextSample)),
                  1u);
    }
}

TEST(ConversionSelection, JoiningBetweenSyncSamplesDecodesFromTheLastOne) {
    // share_send ends at 980, where share_recv's sample 50 [980, 1000) begins: it is joined
    // there, and shows from the switch.
    struct Case {
        std::vector<uint32_t> syncs;
        uint32_t lastSync;
    };
    const Case cases[] = {{{1, 45}, 45}, {{}, 0}, {{1, 50}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lastSync);
        std::vector<SampleSpec> joined = EvenSamples(120, 20);
        for (size_t i = 0; i < joined.size(); ++i)
            joined[i].sync = std::find(c.syncs.begin(), c.syncs.end(), uint32_t(i + 1)) != c.syncs.end();
        Outcome out;
        RunFake(out, {Track(0, 0, EvenSamples(49, 20)), Track(1, 0, joined)});
        ExpectSameRun(out);
        std::vector<Push> fromJoin;
        for (const Push& p : out.pushes)
            if (p.input == 1 && p.sample <= 51) fromJoin.push_back(p);
        std::vector<Push> expected;
        for (uint32_t m = c.lastSync; m != 0 && m < 50; ++m) expected.push_back({1, m, 12});
        expected.push_back({1, 50, 4});
        expected.push_back({1, 51, 4});
        EXPECT_EQ(fromJoin, expected);
        const bool syncAt50 = c.syncs.size() == 2 && c.syncs[1] == 50;
        EXPECT_EQ(CountLines(out, "not sync sample=50, last sync sample=" + std::to_string(c.lastSync)),
                  syncAt50 ? 0u : 1u);
    }
}

TEST(ConversionSelection, CompanionPicturesEndWhereTheCompanionSamplesEnd) {
    {
        SCOPED_TRACE("companion samples [950, 1040) and [1040, 1080) inside [1000, 1100)");
        Outcome out;
        RunFake(out, {Track(0, 0, Durations({1000, 100, 100})), Track(4, 0, Durations({950, 90, 40}))});
        ExpectSameRun(out);
        // The share picture [1000, 1100) ends at its own end; the companion's last 20 ms of it
        // are too short for a picture of their own.
        const std::vector<Render> expected = {
            {951, 0, 4, 2}, {1001, 0, 4, 2}, {1041, 0, 4, 2}, {1101, 0, 4, 2}, {1201, 0, 4, 2}};
        EXPECT_EQ(out.renders, expected);
    }
    {
        SCOPED_TRACE("first companion sample starts 50 ms into [950, 1100)");
        Outcome out;
        RunFake(out, {Track(0, 0, Durations({950, 150, 100})), Track(4, 1, Durations({100, 100}))});
        ExpectSameRun(out);
        const std::vector<Render> expected = {{951, 0, 6, 1}, {1001, 0, 6, 1}, {1101, 0, 4, 2}, {1201, 0, 4, 2}};
        EXPECT_EQ(out.renders, expected);
    }
    {
        SCOPED_TRACE("companion boundaries closer than a frame are not pictures of their own");
        Outcome out;
        RunFake(out, {Track(4, 0, Durations({100, 100, 100})), Track(5, 0, Durations({90, 20, 20, 70, 100}))});
        ExpectSameRun(out);
        // [90, 100), [100, 110) and [110, 130) are shorter than a main picture: the main
        // pictures still change at 100 and 200.
        const std::vector<Render> expected = {{101, 4, 5, 2}, {201, 4, 5, 2}, {301, 4, 5, 2}};
        EXPECT_EQ(out.renders, expected);
    }
}

TEST(ConversionSelection, ProgressInStepsOfFivePointsThenAHundred) {
    Outcome out;
    RunFake(out, {Track(4, 0, EvenSamples(1000, 10, 30))});
    ExpectSameRun(out);
    const auto& p = out.sink.progress;
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p.size(), 20u);  // 5, 10, ..., 95, then 100
    for (size_t i = 1; i < p.size(); ++i) EXPECT_GE(p[i] - p[i - 1], 5.0f) << i;
    EXPECT_GE(p.front(), 5.0f);
    EXPECT_GE(p[p.size() - 2], 95.0f);
}

TEST(ConversionSelection, DurationsAboveFiveHundredSecondsAreLeftOutOfProgress) {
    for (uint32_t pause : {500000u, 500001u}) {
        SCOPED_TRACE(pause);
        Outcome out;
        RunFake(out, {Track(4, 0, Then(Then(EvenSamples(10, 100), Durations({pause})), EvenSamples(10, 100)))});
        ExpectSameRun(out);
        const bool invalid = pause > 500000;
        EXPECT_EQ(CountLines(out, "invalid duration=500001, sampleId=11, selectedType=4"), invalid ? 1u : 0u);
        // Counted, the pause is almost the whole file: one report at 99.8; left out, none.
        EXPECT_EQ(out.sink.progress.size(), invalid ? 1u : 2u);
    }
}

TEST(ConversionSelection, OutputSizeAndReferenceTrack) {
    struct Case {
        const char* name;
        std::vector<VideoTrackSpec> tracks;
        int minR, maxR;
        uint32_t width, height;
        int referenceType;
    };
    auto sized = [](int type, uint16_t w, uint16_t h, uint64_t offset, int samples) {
        VideoTrackSpec t = Track(type, offset, EvenSamples(samples, 1000));
        t.width = w;
        t.height = h;
        return t;
    };
    const Case cases[] = {
        {"1080p share, band up to 360", {sized(0, 1920, 1080, 0, 5)}, 3, 2, 640, 360, 0},
        {"1280x1024 up to 1080", {sized(0, 1280, 1024, 0, 5)}, 3, 4, 1820, 1024, 0},
        {"2560x1080 up to 2160", {sized(0, 2560, 1080, 0, 5)}, 3, 5, 2560, 1440, 0},
        {"unknown band code is 720", {sized(0, 1920, 1080, 0, 5)}, 3, 9, 1280, 720, 0},
        {"small camera beside sharing never sets the size",
         {sized(0, 640, 360, 0, 5), sized(4, 1280, 720, 0, 60)},
         4,
         4,
         640,
         360,
         0},
        {"without sharing it may", {sized(4, 1280, 720, 0, 5), sized(5, 640, 360, 0, 60)}, 4, 4, 1280, 720, 4},
        {"a share inside another one is not accepted",
         {sized(0, 1920, 1080, 0, 60), sized(1, 1280, 720, 10, 20)},
         3,
         4,
         1920,
         1080,
         0},
        {"a share mostly outside the first one is",
         {sized(0, 1920, 1080, 0, 60), sized(1, 1280, 720, 10, 190)},
         3,
         4,
         1280,
         720,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out;
        RunFake(out, c.tracks, {}, 0, c.minR, c.maxR);
        EXPECT_EQ(out.convertedWidth, c.width);
        EXPECT_EQ(out.convertedHeight, c.height);
        EXPECT_EQ(uint32_t(out.settings.width), c.width);
        EXPECT_EQ(uint32_t(out.settings.height), c.height);
        EXPECT_EQ(out.settings.mainHeight, int32_t(float(c.height) * 0.8f));
        EXPECT_EQ(out.settings.companionHeight, int32_t(float(c.height) * 0.2f));
        const int referenceId =
            int(std::find_if(c.tracks.begin(), c.tracks.end(),
                             [&](const VideoTrackSpec& t) { return t.name == kTypeNames[c.referenceType]; }) -
                c.tracks.begin()) +
            1;
        EXPECT_EQ(CountLines(out, "addConvertedVideoTrack(), track = " + std::to_string(referenceId) + ", width = " +
                                      std::to_string(c.width) + ", height = " + std::to_string(c.height)),
                  1u);
    }
    Outcome small;
    RunFake(small, {sized(0, 1920, 1080, 0, 5)}, {}, 0, 3, 2);
    EXPECT_EQ(small.settings.mainHeight, 288);
    EXPECT_EQ(small.settings.companionHeight, 72);
}

TEST(ConversionSelection, WithoutVideoTheAudioIsStillConverted) {
    AudioTrackSpec audio;
    audio.present = true;
    audio.creation = kBase;
    audio.config = {0x11, 0x88};
    audio.frames.assign(20, std::vector<uint8_t>{0x00, 0xD0, 0x00, 0x07});
    {
        SCOPED_TRACE("audio only");
        Outcome out;
        RunFake(out, {}, audio);
        EXPECT_EQ(CountLines(out, "_processConvert(), video streams = 0 this="), 1u);
        EXPECT_EQ(out.sink.progress, std::vector<float>{100.0f});
        EXPECT_EQ(CountLines(out, "convertAudio() -- AAC audio, copy the whole track"), 1u);
    }
    {
        SCOPED_TRACE("only unnamed video tracks");
        Outcome out;
        RunFake(out, {}, audio, 2);
        EXPECT_EQ(CountLines(out, "addConvertedVideoTrack() failed, hasSharing = 0, mixR = 3, maxR = 3"), 1u);
        EXPECT_EQ(CountLines(out, "_processConvert(), no video this="), 1u);
        EXPECT_EQ(out.sink.progress, std::vector<float>{100.0f});
        EXPECT_TRUE(out.renders.empty());
    }
}

}  // namespace
}  // namespace convtest
