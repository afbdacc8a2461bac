// Conversions that cannot start, sources that are damaged, and runs stopped half-way.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "conversion_support.h"
#include "trace_capture.h"

namespace convtest {
namespace {

constexpr uint64_t kBase = 1700000000;

class ConversionRobustness : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::vector<AccessUnit> red = SolidH264("red", 320, 180, 600, 30);
        AudioTrackSpec audio = FfmpegAudio("aac", 30, kBase);
        audioFrames_ = audio.frames.size();
        short_ = TempPath("robust_short.mp4");
        long_ = TempPath("robust_long.mp4");
        std::vector<AccessUnit> first(red.begin(), red.begin() + 60);
        WriteRecording(short_, {RealTrack("video_recv", kBase, first, 320, 180, std::vector<uint32_t>(60, 50))}, audio);
        WriteRecording(long_, {RealTrack("video_recv", kBase, red, 320, 180, std::vector<uint32_t>(600, 50))}, audio);
    }
    static void TearDownTestSuite() {
        std::remove(short_.c_str());
        std::remove(long_.c_str());
    }

    static std::string short_, long_;
    static size_t audioFrames_;
};

std::string ConversionRobustness::short_, ConversionRobustness::long_;
size_t ConversionRobustness::audioFrames_ = 0;

TEST_F(ConversionRobustness, AFileThatCannotBeOpenedGivesOneErrorAndNothingElse) {
    const std::string notThere = TempPath("no_such_file.mp4");
    struct Case {
        std::string src, dst, line;
    };
    const Case cases[] = {{notThere, TempPath("out1.mp4"), "_processConvert(), srcFile invalid this="},
                          {testing::TempDir(), TempPath("out2.mp4"), "_processConvert(), srcFile invalid this="},
                          {short_, TempPath("no_such_dir/out.mp4"), "_processConvert(), dstFile invalid this="}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src + " -> " + c.dst);
        WaitingSink sink;
        TraceCapture trace(0);
        Convert(c.src, c.dst, sink);
        EXPECT_EQ(sink.errors, std::vector<int32_t>{RC_NULL_POINTER});
        EXPECT_TRUE(sink.progress.empty());
        EXPECT_EQ(trace.Count(c.line), 1u);
        std::remove(c.dst.c_str());
    }
}

TEST_F(ConversionRobustness, ANullPathIsRefusedBeforeAnythingRuns) {
    WaitingSink sink;
    auto* converter = new vyr::CMediaConverter(&sink);
    converter->AddReference();
    EXPECT_EQ(converter->ProcessConvert(short_.c_str(), nullptr, 3, 3), RC_INVALID_VALUE);
    EXPECT_EQ(converter->ProcessConvert(nullptr, "x.mp4", 3, 3), RC_INVALID_VALUE);
    converter->ReleaseReference();  // joins the worker: anything posted has run
    EXPECT_TRUE(sink.progress.empty());
    EXPECT_TRUE(sink.errors.empty());
}

// Positions of the top-level boxes of a file.
std::vector<std::pair<std::string, std::pair<size_t, size_t>>> TopBoxes(const std::vector<uint8_t>& bytes) {
    std::vector<std::pair<std::string, std::pair<size_t, size_t>>> boxes;
    size_t pos = 0;
    while (pos + 8 <= bytes.size()) {
        uint64_t size = uint64_t(bytes[pos]) << 24 | uint64_t(bytes[pos + 1]) << 16 | uint64_t(bytes[pos + 2]) << 8 | bytes[pos + 3];
        const std::string type(bytes.begin() + long(pos + 4), bytes.begin() + long(pos + 8));
        size_t header = 8;
        if (size == 1 && pos + 16 <= bytes.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i) size = size << 8 | bytes[pos + 8 + size_t(i)];
            header = 16;
        }
        if (size == 0) size = bytes.size() - pos;
        if (size < header || pos + size > bytes.size()) break;
        boxes.push_back({type, {pos, size_t(size)}});
        pos += size_t(size);
    }
    return boxes;
}

TEST_F(ConversionRobustness, DamagedSourcesEndWithAnErrorOrAValidFile) {
    const std::vector<uint8_t> good = ReadBytes(short_);
    size_t moovAt = 0, moovSize = 0, mdatAt = 0, mdatSize = 0;
    for (const auto& [type, where] : TopBoxes(good)) {
        if (type == "moov") std::tie(moovAt, moovSize) = where;
        if (type == "mdat") std::tie(mdatAt, mdatSize) = where;
    }
    ASSERT_GT(moovSize, 0u);
    ASSERT_GT(mdatSize, 16u);

    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    const std::string text = "this is not a recording\n";
    cases.push_back({"text", std::vector<uint8_t>(text.begin(), text.end())});
    for (size_t percent : {10, 50, 90, 99})
        cases.push_back({"cut at " + std::to_string(percent) + "%",
                         std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() * percent / 100))});
    cases.push_back({"last byte missing", std::vector<uint8_t>(good.begin(), good.end() - 1)});
    {
        std::vector<uint8_t> garbled = good;
        std::mt19937 random(1);
        for (size_t i = mdatAt + 16; i < mdatAt + mdatSize; ++i) garbled[i] = uint8_t(random());
        cases.push_back({"media data garbled", garbled});
    }
    {
        std::vector<uint8_t> zeroed = good;
        std::fill(zeroed.begin() + long(mdatAt + 16), zeroed.begin() + long(mdatAt + mdatSize), 0);
        cases.push_back({"media data zeroed", zeroed});
    }
    std::mt19937 random(2);
    for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> damaged = good;
        const int flips = 1 + int(random() % 6);
        for (int f = 0; f < flips; ++f) {
            const size_t at = moovAt + 8 + random() % (moovSize - 8);
            damaged[at] = round % 2 ? uint8_t(random()) : uint8_t(0xFF);
        }
        cases.push_back({"index damaged, round " + std::to_string(round), damaged});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = TempPath("damaged.mp4"), dst = TempPath("damaged_out.mp4");
        WriteBytes(src, c.bytes);
        WaitingSink sink;
        Convert(src, dst, sink);
        const bool failed = sink.errors == std::vector<int32_t>{RC_NULL_POINTER} && sink.progress.empty();
        const bool finished = sink.errors.empty() && !sink.progress.empty() && sink.progress.back() == 100.0f;
        EXPECT_TRUE(failed || finished);
        if (finished) {
            // Whatever was readable, in a file the judges accept. The audio is copied as it
            // is, so damaged audio stays damaged; the video is encoded anew and must decode.
            // The video alone, copied out, so that the judges do not stumble on the audio.
            const std::string videoOnly = TempPath("damaged_video.mp4");
            MP4FileHandle in = MP4Read(dst.c_str());
            ASSERT_NE(in, nullptr);
            MP4FileHandle out = MP4Create(videoOnly.c_str(), 0);
            MP4SetTimeScale(out, 1000);
            const MP4TrackId video = MP4FindTrackId(in, 0, MP4_VIDEO_TRACK_TYPE, 0);
            if (video) MP4CopyTrack(in, video, out, false, 0);
            MP4Close(out, 0);
            MP4Close(in, 0);
            // The whole file must open; the judges then read the video alone.
            MP4FileHandle whole = MP4Read(dst.c_str());
            EXPECT_NE(whole, nullptr);
            if (whole) MP4Close(whole, 0);
            if (video) {
                EXPECT_EQ(JudgeErrors(videoOnly), "");
            }
            std::remove(videoOnly.c_str());
        }
        std::remove(src.c_str());
        std::remove(dst.c_str());
    }
}

// Close, or the last release, while a conversion runs: the run stops after the picture it is
// on, and the file is closed with the video so far and the whole audio.
TEST_F(ConversionRobustness, StoppingARunLeavesAValidFile) {
    for (bool byRelease : {false, true}) {
        SCOPED_TRACE(byRelease ? "last release" : "Close");
        const std::string dst = TempPath("stopped.mp4");
        TraceCapture trace(2);
        WaitingSink sink;
        std::mutex mutex;
        std::condition_variable wake;
        bool progressing = false;
        // The first progress report holds the run until Close has raised the stop flag, which
        // it does before it stops the worker thread.
        sink.onProgress = [&](float percent) {
            if (percent >= 100.0f) return;
            {
                std::lock_guard lock(mutex);
                if (progressing) return;
                progressing = true;
            }
            wake.notify_all();
            while (trace.Count("CMediaConverter::DestroyThread(), begin.") == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        auto* converter = new vyr::CMediaConverter(&sink);
        converter->AddReference();
        ASSERT_EQ(converter->ProcessConvert(long_.c_str(), dst.c_str(), 3, 3), RC_OK);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(wake.wait_for(lock, std::chrono::minutes(2), [&] { return progressing; }));
        }
        if (!byRelease) converter->Close();
        converter->ReleaseReference();
        if (byRelease) converter = nullptr;
        ASSERT_TRUE(sink.Wait());

        ASSERT_GE(sink.progress.size(), 2u);
        EXPECT_LT(sink.progress.front(), 50.0f);
        EXPECT_EQ(sink.progress.back(), 100.0f);
        EXPECT_TRUE(sink.errors.empty());
        EXPECT_EQ(JudgeErrors(dst), "");
        const auto video = TrackSamples(dst, MP4_VIDEO_TRACK_TYPE);
        EXPECT_GT(video.size(), 0u);
        EXPECT_LT(video.size(), 300u);  // of 600
        EXPECT_EQ(TrackSamples(dst, MP4_AUDIO_TRACK_TYPE).size(), audioFrames_);
        std::remove(dst.c_str());
    }
}

}  // namespace
}  // namespace convtest
