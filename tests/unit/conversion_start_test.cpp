// How the converted video and audio start together: a black picture in front of late video,
// silent frames of the audio's own codec in front of late audio.
#include <gtest/gtest.h>

#include "audio_conversion.h"
#include "conversion_support.h"
#include "trace_capture.h"

namespace convtest {
namespace {

constexpr uint64_t kBase = 1700000000;

class ConversionStart : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        red_ = new std::vector<AccessUnit>(SolidH264("red", 320, 180, 60, 30));
        aac_ = new AudioTrackSpec(FfmpegAudio("aac", 6, 0));
        mp3_ = new AudioTrackSpec(FfmpegAudio("libmp3lame", 6, 0));
        ac3_ = new AudioTrackSpec(FfmpegAudio("ac3", 6, 0));
    }
    static void TearDownTestSuite() {
        delete red_;
        delete aac_;
        delete mp3_;
        delete ac3_;
    }

    // 3 s of red camera at 20 pictures a second, `videoOffset` seconds after kBase.
    static VideoTrackSpec Camera(uint64_t videoOffset) {
        return RealTrack("video_recv", kBase + videoOffset, *red_, 320, 180, std::vector<uint32_t>(60, 50));
    }

    struct Result {
        std::vector<TimedSample> video, audio;
        std::vector<std::vector<uint8_t>> audioFrames;
        std::vector<std::string> trace;
        std::string judged;
        std::vector<Picture> pictures;
        double soundOnsetMs = -1;  // where the converted audio first sounds, as ffmpeg plays it
        int channels = 0;          // of the converted audio, as ffprobe sees it
        WaitingSink sink;
    };

    static void Run(Result& out, const std::vector<VideoTrackSpec>& video, const AudioTrackSpec& audio) {
        static int serial = 0;
        const std::string src = TempPath("start_src" + std::to_string(serial) + ".mp4");
        const std::string dst = TempPath("start_dst" + std::to_string(serial++) + ".mp4");
        WriteRecording(src, video, audio);
        {
            TraceCapture trace(2);
            Convert(src, dst, out.sink);
            out.trace = trace.Lines();
        }
        out.video = TrackSamples(dst, MP4_VIDEO_TRACK_TYPE);
        out.audio = TrackSamples(dst, MP4_AUDIO_TRACK_TYPE);
        MP4FileHandle file = MP4Read(dst.c_str());
        if (file) {
            MP4TrackId track = MP4FindTrackId(file, 0, MP4_AUDIO_TRACK_TYPE, 0);
            for (MP4SampleId i = 1; track && i <= MP4GetTrackNumberOfSamples(file, track); ++i) {
                uint8_t* bytes = nullptr;
                uint32_t size = 0;
                if (MP4ReadSample(file, track, i, &bytes, &size)) out.audioFrames.emplace_back(bytes, bytes + size);
                MP4Free(bytes);
            }
            MP4Close(file, 0);
        }
        out.judged = JudgeErrors(dst);
        out.soundOnsetMs = SoundOnsetMs(dst);
        const CommandResult channels =
            RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream=channels -of csv=p=0 '" + dst + "'");
        out.channels = std::atoi(channels.output.c_str());
        if (!out.video.empty()) out.pictures = DecodePictures(dst, 32, 18);
        std::remove(src.c_str());
        std::remove(dst.c_str());
    }

    // The first sample of the decoded audio (mono, 48 kHz, silence filled in from the file's
    // start) that is not silence, in ms.
    static double SoundOnsetMs(const std::string& path) {
        const std::string raw = path + ".pcm";
        const CommandResult decoded =
            RunCommand("ffmpeg -nostdin -v error -y -i '" + path +
                       "' -map 0:a:0 -af aresample=async=1:first_pts=0 -ac 1 -ar 48000 -f s16le '" + raw + "'");
        if (decoded.status != 0) return -1;
        const std::vector<uint8_t> bytes = ReadBytes(raw);
        std::remove(raw.c_str());
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const int16_t sample = int16_t(uint16_t(bytes[i]) | uint16_t(bytes[i + 1]) << 8);
            if (std::abs(sample) > 2000) return double(i / 2) / 48.0;
        }
        return -1;
    }

    static size_t Lines(const Result& out, const std::string& text) {
        return size_t(std::count_if(out.trace.begin(), out.trace.end(),
                                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    static AudioTrackSpec At(const AudioTrackSpec& audio, uint64_t offset) {
        AudioTrackSpec placed = audio;
        placed.creation = kBase + offset;
        return placed;
    }

    static std::vector<AccessUnit>* red_;
    static AudioTrackSpec* aac_;
    static AudioTrackSpec* mp3_;
    static AudioTrackSpec* ac3_;
};

std::vector<AccessUnit>* ConversionStart::red_;
AudioTrackSpec* ConversionStart::aac_;
AudioTrackSpec* ConversionStart::mp3_;
AudioTrackSpec* ConversionStart::ac3_;

TEST_F(ConversionStart, LateVideoBeginsWithABlackPictureAsLongAsTheWait) {
    struct Case {
        const char* name;
        uint64_t videoOffset, audioOffset;
        bool audio;
        uint64_t black;  // ms; 0: none
    };
    const Case cases[] = {{"video 2 s after the audio", 2, 0, true, 2000},
                          {"video with the audio", 0, 0, true, 0},
                          {"video 1 s before the audio", 0, 1, true, 0},
                          {"no audio", 2, 0, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result out;
        Run(out, {Camera(c.videoOffset)}, c.audio ? At(*aac_, c.audioOffset) : AudioTrackSpec{});
        EXPECT_EQ(out.judged, "");
        ASSERT_FALSE(out.video.empty());
        ASSERT_EQ(out.pictures.size(), out.video.size());
        uint64_t total = 0;
        for (const TimedSample& s : out.video) total += s.duration;
        EXPECT_EQ(total, c.black + 3000);
        EXPECT_EQ(Lines(out, "processBlackSample(), audioStartTime="), c.black ? 1u : 0u);
        const auto first = out.pictures.front().At(16, 9);
        if (c.black) {
            EXPECT_EQ(out.video.front().duration, c.black);
            EXPECT_TRUE(Near(first, {0, 0, 0}, 24)) << Describe(first);
            EXPECT_TRUE(out.video.front().sync);
        } else {
            EXPECT_EQ(out.video.front().duration, 50u);
            EXPECT_TRUE(Near(first, {255, 0, 0})) << Describe(first);
        }
        for (size_t i = 1; i < out.pictures.size(); ++i)
            ASSERT_TRUE(Near(out.pictures[i].At(16, 9), {255, 0, 0})) << i << Describe(out.pictures[i].At(16, 9));
        EXPECT_EQ(out.sink.progress.back(), 100.0f);
    }
}

TEST_F(ConversionStart, SilenceCountsOfLateAudio) {
    struct Case {
        uint64_t audioAfterVideo;  // ms
        uint32_t frames;
    };
    // 48 kHz: a frame lasts 21.333 ms; audio counts as late from 1021 ms on.
    const Case cases[] = {{5000, 234}, {1010, 0}, {1020, 0}, {1021, 47}, {2000, 93}, {0, 0}};
    const uint64_t video = 1700000000000;
    for (const Case& c : cases)
        EXPECT_EQ(vyr::LeadingSilentFrames(video + c.audioAfterVideo, video, 48000), c.frames) << c.audioAfterVideo;
    EXPECT_EQ(vyr::LeadingSilentFrames(video, video + 5000, 48000), 0u);  // the audio is first
    EXPECT_EQ(vyr::LeadingSilentFrames(video + 5000, kNone, 48000), 0u);  // no video
    EXPECT_EQ(vyr::LeadingSilentFrames(video + 5000, video, 0), 0u);
}

TEST_F(ConversionStart, LateAudioGetsSilenceOfItsOwnCodec) {
    struct Case {
        const char* name;
        const AudioTrackSpec* audio;
        uint64_t offset;  // s after the video
        uint32_t silent;  // frames put in front
        const char* line;
    };
    const Case cases[] = {
        {"AAC 5 s late", aac_, 5, 234, "audio is after video"},
        {"AAC 2 s late", aac_, 2, 93, "audio is after video"},
        {"AAC 1 s late", aac_, 1, 0, "AAC audio, copy the whole track"},
        {"MP3 5 s late", mp3_, 5, 5000 / 24, "audio is after video"},  // 1152-sample frames of 24 ms
        {"MP3 1 s late", mp3_, 1, 0, "other audioType=105"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result out;
        Run(out, {Camera(0)}, At(*c.audio, c.offset));
        EXPECT_EQ(out.judged, "");
        EXPECT_EQ(Lines(out, c.line), 1u);
        ASSERT_EQ(out.audioFrames.size(), c.silent + c.audio->frames.size());
        // The recording's own frames follow, unchanged.
        for (size_t i = 0; i < c.audio->frames.size(); ++i)
            ASSERT_EQ(out.audioFrames[c.silent + i], c.audio->frames[i]) << i;
        for (uint32_t i = 0; i < c.silent; ++i) {
            const auto& frame = out.audioFrames[i];
            if (c.audio->objectType == MP4_MPEG4_AUDIO_TYPE) {
                ASSERT_LE(frame.size(), 8u) << i;
            } else {
                // An MPEG-1 layer III frame at 48 kHz.
                ASSERT_GE(frame.size(), 4u);
                EXPECT_EQ(frame[0], 0xFF);
                EXPECT_EQ(frame[1] & 0xFE, 0xFA);
                EXPECT_EQ((frame[2] >> 2) & 3, 1);
                EXPECT_NE(frame[3] >> 6, 3) << "a mono frame in a stereo track";
            }
        }
        // In time: the silence lasts as long as the audio was late, to a frame.
        uint64_t silence = 0;
        for (uint32_t i = 0; i < c.silent; ++i) silence += out.audio[i].duration;
        const uint64_t frame = c.audio->frameSamples * 1000 / c.audio->timeScale;
        EXPECT_LE(silence * 1000 / c.audio->timeScale, c.offset * 1000);
        EXPECT_GT(silence * 1000 / c.audio->timeScale + frame + 1, c.silent ? c.offset * 1000 : 0);
        EXPECT_EQ(out.channels, c.audio == mp3_ ? 2 : 1);
    }
}

// Recordings that carry each track's start as an edit list convert with every track where its
// edits put it, to the millisecond; audio of a codec without silence of ours waits in an edit.
TEST_F(ConversionStart, TracksBeginWhereTheirEditsPutThem) {
    struct Case {
        const char* name;
        int64_t videoDelay, audioDelay;  // ms of empty edit; -1: no edit list
        const AudioTrackSpec* audio;
        uint64_t audioOffset;  // s of creation time after the video's
        uint64_t black;        // ms of black start
        double onset;          // ms where the converted audio sounds
    };
    const Case cases[] = {
        {"audio joins 2300 ms after the camera", -1, 2300, aac_, 0, 0, 2300},
        {"audio joins 2300 ms after the camera, a second later by the clock", -1, 2300, aac_, 1, 0, 2300},
        {"camera joins 1700 ms after the audio", 1700, 0, aac_, 0, 1700, 0},
        {"audio joins 40 ms after the camera", -1, 40, aac_, 0, 0, 40},
        // Only the audio's priming edit: the tracks began together, whatever the creation seconds say.
        {"camera and audio together, the audio's creation second the next", -1, 0, aac_, 1, 0, 0},
        // The AC-3 encoder's own 256 samples of delay are in its frames.
        {"AC-3 audio 2 s after the camera, no edits", -1, -1, ac3_, 2, 0, 2000 + 256 / 48.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoTrackSpec camera = Camera(0);
        camera.editDelay = c.videoDelay;
        AudioTrackSpec audio = At(*c.audio, c.audioOffset);
        audio.editDelay = c.audioDelay;
        audio.editMediaStart = c.audioDelay >= 0 ? 1024 : 0;  // ffmpeg's AAC priming
        Result out;
        Run(out, {camera}, audio);
        EXPECT_EQ(out.judged, "");
        ASSERT_FALSE(out.video.empty());
        EXPECT_EQ(out.video.front().duration, c.black ? c.black : 50u);
        EXPECT_GE(out.audioFrames.size(), c.audio->frames.size());
        EXPECT_NEAR(out.soundOnsetMs, c.onset, 3.0);
        const auto first = out.pictures.front().At(16, 9);
        EXPECT_TRUE(Near(first, c.black ? std::array<int, 3>{0, 0, 0} : std::array<int, 3>{255, 0, 0}, 24))
            << Describe(first);
    }
}

}  // namespace
}  // namespace convtest
