// Conversions that cannot start, sources that are damaged, and runs stopped half-way.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// A destination whose disk fills: the host hears of it as an error, never as a finished run.
TEST_F(ConversionRobustness, ADiskThatFillsEndsTheRunWithAWriteError) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string disk = TempPath("robust_full_disk");
    ::mkdir(disk.c_str(), 0755);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() {
            umount2(path.c_str(), MNT_DETACH);
            ::rmdir(path.c_str());
        }
    } unmount{disk};

    WaitingSink sink;
    TraceCapture trace(0);
    Convert(long_, disk + "/out.mp4", sink);
    EXPECT_EQ(sink.errors, std::vector<int32_t>{RC_WRITE_FAILED});
    for (float percent : sink.progress) EXPECT_LT(percent, 100.0f);
    EXPECT_EQ(trace.Count("_processConvert(), write failed: No space left on device this="), 1u);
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
        uint64_t size = uint64_t(bytes[pos]) << 24 | uint64_t(bytes[pos + 1]) << 16 | uint64_t(bytes[pos + 2]) << 8 |
                        bytes[pos + 3];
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

namespace convtest {
namespace {

// The offset of the creation time in the first mdhd box (version 0) of a file: the first
// track's.
size_t FirstMdhdCreationTime(const std::vector<uint8_t>& bytes) {
    for (size_t i = 4; i + 12 <= bytes.size(); ++i)
        if (std::memcmp(&bytes[i], "mdhd", 4) == 0 && bytes[i + 4] == 0) return i + 8;
    return 0;
}

// A recording whose video creation time was changed by four bytes asks for decades of black
// or of silence; it converts to what it holds, the tracks together, and says so.
TEST_F(ConversionRobustness, AChangedCreationTimeConvertsToWhatTheFileHolds) {
    const std::vector<uint8_t> original = ReadBytes(short_);
    const size_t at = FirstMdhdCreationTime(original);
    ASSERT_NE(at, 0u);
    for (uint32_t creation : {0u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
        SCOPED_TRACE(testing::Message() << "video creation time " << creation);
        std::vector<uint8_t> bytes = original;
        for (int k = 0; k < 4; ++k) bytes[at + size_t(k)] = uint8_t(creation >> (24 - 8 * k));
        const std::string src = TempPath("hostile_src.mp4"), dst = TempPath("hostile_dst.mp4");
        WriteBytes(src, bytes);
        TraceCapture trace(1);
        WaitingSink sink;
        Convert(src, dst, sink);
        EXPECT_TRUE(sink.errors.empty());
        EXPECT_EQ(trace.Count("start time out of step"), 1u);
        EXPECT_EQ(JudgeErrors(dst), "");
        // The video and the audio as they are, without inserted spans.
        EXPECT_LT(mctest::ReadFileBytes(dst).size(), original.size() * 2);
        const auto video = TrackSamples(dst, MP4_VIDEO_TRACK_TYPE);
        uint64_t length = 0;
        for (const TimedSample& s : video) length += s.duration;
        EXPECT_EQ(length, 3000u);
        EXPECT_EQ(TrackSamples(dst, MP4_AUDIO_TRACK_TYPE).size(), audioFrames_);
        std::remove(src.c_str());
        std::remove(dst.c_str());
    }
}

// A file another tool wrote: ffmpeg's time scales (video at 10240 for 5 fps, audio at 48000)
// and parameter sets held only in the avcC, in tracks named as a recording names them.
TEST_F(ConversionRobustness, AnotherToolsFileConvertsAtItsOwnTimeScales) {
    const std::string made = TempPath("ffmpeg_made.mp4"), src = TempPath("other_tool.mp4"),
                      dst = TempPath("other_tool_dst.mp4");
    const CommandResult ffmpeg = RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=320x180:r=5 -f lavfi -i sine=f=440:r=48000 -t 6 "
        "-map 0 -map 1 -c:v libx264 -preset ultrafast -bf 0 -g 10 -pix_fmt yuv420p -c:a aac "
        "-video_track_timescale 10240 '" +
        made + "'");
    ASSERT_EQ(ffmpeg.status, 0) << ffmpeg.output;
    {
        MP4FileHandle in = MP4Read(made.c_str());
        ASSERT_NE(in, nullptr);
        MP4FileHandle out = MP4Create(src.c_str(), 0);
        MP4SetTimeScale(out, MP4GetTimeScale(in));
        for (const char* type : {MP4_VIDEO_TRACK_TYPE, MP4_AUDIO_TRACK_TYPE}) {
            const MP4TrackId track = MP4FindTrackId(in, 0, type, 0);
            const MP4TrackId copy = MP4CloneTrack(in, track, out, 0);
            ASSERT_NE(copy, 0u);
            if (type == std::string(MP4_VIDEO_TRACK_TYPE)) MP4SetTrackName(out, copy, "video_recv");
            for (MP4SampleId s = 1; s <= MP4GetTrackNumberOfSamples(in, track); ++s)
                MP4CopySample(in, track, s, out, copy, MP4GetSampleDuration(in, track, s));
        }
        MP4Close(out, 0);
        MP4Close(in, 0);
    }
    TraceCapture trace(1);
    WaitingSink sink;
    Convert(src, dst, sink);
    EXPECT_TRUE(sink.errors.empty());
    EXPECT_EQ(trace.Count("duration wrong"), 0u);
    EXPECT_EQ(JudgeConvertedErrors(dst), "");
    const auto video = TrackSamples(dst, MP4_VIDEO_TRACK_TYPE);
    ASSERT_EQ(video.size(), 30u);
    uint64_t length = 0;
    for (const TimedSample& s : video) length += s.duration;
    EXPECT_EQ(length, 6000u);
    // The decoder had the parameter sets: every picture is the source's red, none black.
    const std::vector<Picture> pictures = DecodePictures(dst, 32, 18);
    ASSERT_EQ(pictures.size(), 30u);
    for (size_t i = 0; i < pictures.size(); ++i) ASSERT_TRUE(Near(pictures[i].At(16, 9), {255, 0, 0})) << i;
    for (const std::string& path : {made, src, dst}) std::remove(path.c_str());
}

// The samples without their in-band parameter sets, which then only the avcC holds.
VideoTrackSpec WithoutInBandParameterSets(VideoTrackSpec track) {
    for (SampleSpec& sample : track.samples) {
        std::vector<uint8_t> kept;
        for (size_t at = 0; at + 4 < sample.bytes.size();) {
            const size_t n = size_t(sample.bytes[at]) << 24 | size_t(sample.bytes[at + 1]) << 16 |
                             size_t(sample.bytes[at + 2]) << 8 | sample.bytes[at + 3];
            const int type = sample.bytes[at + 4] & 0x1f;
            if (type != 7 && type != 8)
                kept.insert(kept.end(), sample.bytes.begin() + long(at), sample.bytes.begin() + long(at + 4 + n));
            at += 4 + n;
        }
        sample.bytes = kept;
    }
    return track;
}

// The sent camera, hidden while the share shows, loses its decoder meanwhile and is decoded
// again from its sync sample, parameter sets first, when it returns as the companion; the
// share's decoder goes once the share has ended. Parameter sets only in the avcC, so that a
// decoder made again without them would show nothing.
TEST_F(ConversionRobustness, AHiddenCameraReturnsWithItsPicturesAfterItsDecoderWasDropped) {
    const std::string src = TempPath("hidden_camera.mp4"), dst = TempPath("hidden_camera_dst.mp4");
    const std::vector<uint32_t> tenth(60, 100);
    WriteRecording(
        src, {WithoutInBandParameterSets(
                  RealTrack("video_recv", kBase, SolidH264("red", 320, 180, 60, 10), 320, 180, tenth)),
              WithoutInBandParameterSets(
                  RealTrack("video_send", kBase, SolidH264("blue", 320, 180, 60, 10), 320, 180, tenth)),
              WithoutInBandParameterSets(RealTrack("share_send", kBase + 2, SolidH264("lime", 640, 360, 10, 5), 640,
                                                   360, std::vector<uint32_t>(10, 200)))});
    TraceCapture trace(3);
    WaitingSink sink;
    Convert(src, dst, sink, 2, 2);
    EXPECT_TRUE(sink.errors.empty());
    EXPECT_EQ(JudgeConvertedErrors(dst), "");
    EXPECT_EQ(trace.Count("releaseHiddenInputs(), input=5"), 1u) << "the sent camera, hidden by the share";
    EXPECT_EQ(trace.Count("releaseHiddenInputs(), input=0"), 1u) << "the share, ended";
    // 64x36: the companion covers about x 50..62, y 1..8.
    const std::vector<Picture> pictures = DecodePictures(dst, 64, 36);
    ASSERT_GE(pictures.size(), 50u);
    size_t shared = 0, after = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(i);
        const bool sharing = Near(pictures[i].At(20, 24), {0, 255, 0});
        shared += sharing;
        if (sharing) continue;
        ASSERT_TRUE(Near(pictures[i].At(20, 24), {255, 0, 0})) << "the received camera as the main picture";
        ASSERT_TRUE(Near(pictures[i].At(56, 4), {0, 0, 255})) << "the sent camera as its companion";
        after += shared > 0;
    }
    EXPECT_GE(shared, 15u);
    EXPECT_GE(after, 15u) << "pictures after the share";
    std::remove(src.c_str());
    std::remove(dst.c_str());
}

// A share that ends between two sync samples of the sent camera: the camera comes back as the
// companion, decoded from its last sync sample, after the share's decoder went, so that the two
// 720p decoders and the share's never live at once.
TEST_F(ConversionRobustness, AnEndedShareGivesItsDecoderBackBeforeTheReturningCameraIsDecoded) {
    const std::string src = TempPath("share_ends.mp4"), dst = TempPath("share_ends_dst.mp4");
    const std::vector<uint32_t> tenth(60, 100);
    WriteRecording(src, {RealTrack("video_recv", kBase, SolidH264("red", 320, 180, 60, 10), 320, 180, tenth),
                         RealTrack("video_send", kBase, SolidH264("blue", 320, 180, 60, 10), 320, 180, tenth),
                         RealTrack("share_send", kBase + 2, SolidH264("lime", 640, 360, 9, 5), 640, 360,
                                   std::vector<uint32_t>(9, 200))});
    TraceCapture trace(3);
    WaitingSink sink;
    Convert(src, dst, sink, 2, 2);
    EXPECT_TRUE(sink.errors.empty());
    EXPECT_EQ(JudgeConvertedErrors(dst), "");
    const std::vector<std::string> lines = trace.Lines();
    const auto first = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(text) != std::string::npos; }) -
               lines.begin();
    };
    const auto released = first("releaseHiddenInputs(), input=0");
    const auto returned = first("processLastIFrame(), when switch to track=2 not sync sample");
    ASSERT_LT(released, static_cast<long>(lines.size())) << "the share's decoder released";
    ASSERT_LT(returned, static_cast<long>(lines.size())) << "the sent camera decoded from its sync sample";
    EXPECT_LT(released, returned);
    std::remove(src.c_str());
    std::remove(dst.c_str());
}

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The file with its moov moved in front of its media, as tools that write for streaming do;
// empty when it has none at the top level.
std::vector<uint8_t> MoovFirst(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> ftyp, moov, rest;
    for (size_t at = 0; at + 8 <= file.size();) {
        const size_t size = Be32(file, at);
        if (size < 8 || at + size > file.size()) return {};
        std::vector<uint8_t>& into = std::memcmp(&file[at + 4], "ftyp", 4) == 0   ? ftyp
                                     : std::memcmp(&file[at + 4], "moov", 4) == 0 ? moov
                                                                                  : rest;
        into.insert(into.end(), file.begin() + long(at), file.begin() + long(at + size));
        at += size;
    }
    if (moov.empty()) return {};
    // Every chunk offset moves by the moov's size.
    for (size_t i = 4; i + 12 <= moov.size(); ++i) {
        if (std::memcmp(&moov[i], "stco", 4) != 0) continue;
        const uint32_t count = Be32(moov, i + 8);
        for (uint32_t k = 0; k < count && i + 16 + 4 * size_t(k) <= moov.size(); ++k) {
            const size_t e = i + 12 + 4 * size_t(k);
            const uint32_t offset = Be32(moov, e) + uint32_t(moov.size());
            for (int b = 0; b < 4; ++b) moov[e + size_t(b)] = uint8_t(offset >> (24 - 8 * b));
        }
    }
    std::vector<uint8_t> out = ftyp;
    out.insert(out.end(), moov.begin(), moov.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A recording cut short (its media written as fragments, as a recording in progress is) converts
// to exactly its readable media, and says so.
TEST_F(ConversionRobustness, ACutShortRecordingConvertsToItsReadableMedia) {
    const std::string whole = TempPath("cut_whole.mp4"), src = TempPath("cut_src.mp4"), dst = TempPath("cut_dst.mp4");
    const std::vector<AccessUnit> red = SolidH264("red", 320, 180, 90, 30);
    {
        vyr::CMediaConverter* record = new vyr::CMediaConverter(nullptr);
        record->AddReference();
        ASSERT_EQ(record->Open(whole.c_str(), 0), RC_OK);
        std::vector<int16_t> pcm(960, 0);
        const AudioSampleFormat format{0, 1, 48000, 16, 0};
        const uint32_t base = 5000;
        // In real time: a recording in progress writes its fragments about once a second.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 90; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * i));
            std::vector<uint8_t> annexB;
            for (const auto& nal : red[size_t(i)].nals) {
                annexB.insert(annexB.end(), {0, 0, 0, 1});
                annexB.insert(annexB.end(), nal.begin(), nal.end());
            }
            VideoSampleInfo info{};
            info.width = 320;
            info.height = 180;
            record->PutVideoFrame(base + uint32_t(i) * 33, &info, annexB.data(), uint32_t(annexB.size()),
                                  STREAM_VIDEO_RECV);
            if (i % 3 == 0)
                for (int k = 0; k < 5; ++k)
                    record->PutAudioSample(base + uint32_t(i) * 33 + uint32_t(k) * 20, &format,
                                           reinterpret_cast<const uint8_t*>(pcm.data()), uint32_t(pcm.size() * 2), 0);
        }
        // The file as a crash would leave it: copied before Close, cut inside its media.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::vector<uint8_t> bytes = ReadBytes(whole);
        bytes.resize(bytes.size() - 300);  // into the last fragment's media
        WriteBytes(src, bytes);
        record->Close();
        record->ReleaseReference();
    }
    // The finished recording with its index moved ahead of its media, then cut: it lists
    // samples it no longer holds.
    const std::string closedCut = TempPath("cut_closed.mp4");
    {
        std::vector<uint8_t> bytes = MoovFirst(ReadBytes(whole));
        ASSERT_FALSE(bytes.empty());
        size_t media = 0;  // the first media box
        while (media + 8 <= bytes.size() && std::memcmp(&bytes[media + 4], "mdat", 4) != 0) media += Be32(bytes, media);
        ASSERT_LT(media, bytes.size());
        bytes.resize(media + (bytes.size() - media) / 2);
        WriteBytes(closedCut, bytes);
    }
    for (const std::string& cut : {src, closedCut}) {
        SCOPED_TRACE(cut == src ? "in progress, cut in its last fragment"
                                : "index first, cut half-way through its media");
        // What the reader can read of the cut copy.
        uint64_t readableEnd = 0;
        size_t readable = 0, listed = 0;
        {
            MP4FileHandle file = MP4Read(cut.c_str());
            ASSERT_NE(file, nullptr) << "the cut recording is readable";
            const MP4TrackId track = MP4FindTrackId(file, 0, MP4_VIDEO_TRACK_TYPE, 0);
            listed = MP4GetTrackNumberOfSamples(file, track);
            for (MP4SampleId s = 1; s <= listed; ++s) {
                uint8_t* sample = nullptr;
                uint32_t size = 0;
                if (!MP4ReadSample(file, track, s, &sample, &size)) break;
                MP4Free(sample);
                readable = s;
                readableEnd = MP4GetSampleTime(file, track, s) + MP4GetSampleDuration(file, track, s);
            }
            MP4Close(file, 0);
        }
        ASSERT_GT(readable, 0u);
        ASSERT_LT(readable, 90u);
        TraceCapture trace(1);
        WaitingSink sink;
        Convert(cut, dst, sink);
        EXPECT_TRUE(sink.errors.empty());
        EXPECT_EQ(JudgeConvertedErrors(dst), "");
        // The video stops where its readable samples stop.
        const auto video = TrackSamples(dst, MP4_VIDEO_TRACK_TYPE);
        EXPECT_EQ(video.size(), readable);
        ASSERT_FALSE(video.empty());
        EXPECT_EQ(video.back().start + video.back().duration, readableEnd);
        EXPECT_EQ(trace.Count("source cut short") > 0, listed > readable);
        std::remove(dst.c_str());
    }
    std::remove(closedCut.c_str());
    for (const std::string& path : {whole, src, dst}) std::remove(path.c_str());
}

}  // namespace
}  // namespace convtest
