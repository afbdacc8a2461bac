// Raw pictures recorded through the transcoder: what lands in the file, judged by FFmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "cm_clock.h"
#include "raw_recording_support.h"
#include "trace_capture.h"

namespace {

using rawtest::FindTrack;
using rawtest::ReadVideoTracks;
using rawtest::Recorder;
using rawtest::TempDir;
using rawtest::Track;

uint32_t NowMs() { return cm_now_ms<tick_policy>(); }

RawVideoInfo Info(int format, int width, int height) { return RawVideoInfo{format, width, height, 30.0f, 0}; }

std::vector<uint8_t> Picture(const std::vector<uint8_t>& pictures, size_t index, size_t pictureBytes) {
    return std::vector<uint8_t>(pictures.begin() + static_cast<std::ptrdiff_t>(index * pictureBytes),
                                pictures.begin() + static_cast<std::ptrdiff_t>((index + 1) * pictureBytes));
}

int32_t Put(Recorder& recorder, uint32_t timestamp, const RawVideoInfo& info, const std::vector<uint8_t>& picture,
            int stream) {
    return PutRawPaced(recorder, timestamp, info, picture.data(), static_cast<uint32_t>(picture.size()), stream);
}

std::vector<uint8_t> SolidI420(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
    const size_t luma = static_cast<size_t>(width) * height;
    std::vector<uint8_t> picture(luma + luma / 2, y);
    std::fill(picture.begin() + static_cast<std::ptrdiff_t>(luma),
              picture.begin() + static_cast<std::ptrdiff_t>(luma + luma / 4), u);
    std::fill(picture.begin() + static_cast<std::ptrdiff_t>(luma + luma / 4), picture.end(), v);
    return picture;
}

const std::map<std::string, std::string>* ProbedStream(const std::vector<std::map<std::string, std::string>>& streams,
                                                       MP4TrackId id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", id);
    for (const auto& stream : streams)
        if (stream.count("id") && stream.at("id") == text) return &stream;
    return nullptr;
}

// 30 pictures of FFmpeg's pattern on each camera stream, stream 5 in reverse order so that a
// mix-up of the two streams shows.
TEST(RawVideoRecording, CameraStreamsAreCleanH264TracksCloseToTheirSource) {
    TempDir dir;
    ASSERT_TRUE(dir.Valid());
    constexpr int kWidth = 1280, kHeight = 720, kPictures = 30;
    constexpr size_t kPictureBytes = kWidth * kHeight * 3 / 2;
    const std::string source = dir.File("source.yuv");
    const std::vector<uint8_t> pictures = rawtest::TestPatternI420(source, kWidth, kHeight, kPictures);
    ASSERT_EQ(pictures.size(), kPictureBytes * kPictures);
    std::vector<uint8_t> reversed;
    for (int i = kPictures - 1; i >= 0; --i) {
        const auto picture = Picture(pictures, static_cast<size_t>(i), kPictureBytes);
        reversed.insert(reversed.end(), picture.begin(), picture.end());
    }
    const std::string reversedSource = dir.File("reversed.yuv");
    {
        std::ofstream(reversedSource, std::ios::binary)
            .write(reinterpret_cast<const char*>(reversed.data()), static_cast<std::streamsize>(reversed.size()));
    }

    const std::string path = dir.File("camera.mp4");
    {
        Recorder recorder;
        ASSERT_EQ(recorder->Open(path.c_str(), 0), RC_OK);
        const RawVideoInfo info = Info(RAW_FORMAT_I420, kWidth, kHeight);
        // In the past, so that the last sample, ended by Close, has a true duration.
        const uint32_t base = NowMs() - 33 * kPictures - 100;
        for (int i = 0; i < kPictures; ++i) {
            const uint32_t timestamp = base + 33 * static_cast<uint32_t>(i);
            EXPECT_EQ(Put(recorder, timestamp, info, Picture(pictures, static_cast<size_t>(i), kPictureBytes),
                          STREAM_VIDEO_RECV),
                      RC_OK);
            EXPECT_EQ(Put(recorder, timestamp, info, Picture(reversed, static_cast<size_t>(i), kPictureBytes),
                          STREAM_VIDEO_SEND),
                      RC_OK);
        }
        recorder->Close();
    }

    const std::vector<Track> tracks = ReadVideoTracks(path);
    ASSERT_EQ(tracks.size(), 2u);
    const auto probed = rawtest::ProbeStreams(path);
    for (const auto& [name, expectedSource] :
         {std::pair{"video_recv", source}, std::pair{"video_send", reversedSource}}) {
        SCOPED_TRACE(name);
        const Track* track = FindTrack(tracks, name);
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(track->timeScale, 1000u);
        EXPECT_EQ(track->width, kWidth);
        EXPECT_EQ(track->height, kHeight);
        EXPECT_EQ(track->profile, 66);
        EXPECT_EQ(track->level, 31);
        ASSERT_EQ(track->samples.size(), static_cast<size_t>(kPictures));
        EXPECT_TRUE(track->samples[0].sync);
        for (int i = 0; i + 1 < kPictures; ++i) EXPECT_EQ(track->samples[i].duration, 33u) << "sample " << i;

        const auto* stream = ProbedStream(probed, track->id);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->at("codec_name"), "h264");
        EXPECT_NE(stream->at("profile").find("Baseline"), std::string::npos);
        EXPECT_EQ(stream->at("level"), "31");
        EXPECT_EQ(stream->at("width"), std::to_string(kWidth));
        EXPECT_EQ(stream->at("height"), std::to_string(kHeight));
        EXPECT_EQ(stream->at("time_base"), "1/1000");

        EXPECT_EQ(rawtest::DecodeErrors(path, track->id), "");
        const std::string decoded = dir.File(std::string(name) + ".yuv");
        ASSERT_TRUE(rawtest::DecodeToI420(path, track->id, decoded));
        EXPECT_EQ(std::filesystem::file_size(decoded), kPictureBytes * kPictures);
        EXPECT_GE(rawtest::PsnrI420(decoded, expectedSource, kWidth, kHeight), 35.0);
    }
}

// The first picture of a stream without a track decides its encoder: 720p level 3.1 for the
// camera streams and 1080p level 5.0 for the sharing streams, whatever the picture's own size,
// which is fitted into it.
TEST(RawVideoRecording, FirstPictureOfAStreamWithoutTrackConfiguresItsEncoder) {
    struct Case {
        int stream;
        const char* name;
        int pictureWidth, pictureHeight;
        int width, height, level;
    };
    const Case cases[] = {
        {STREAM_SHARE_SEND, "share_send", 1280, 720, 1920, 1080, 50},
        {STREAM_SHARE_FILE, "share_file", 1920, 1080, 1920, 1080, 50},
        {STREAM_VIDEO_SEND, "video_send", 640, 360, 1280, 720, 31},
        {STREAM_VIDEO_RECV, "video_recv", 1920, 1080, 1280, 720, 31},
    };
    TempDir dir;
    const std::string path = dir.File("first.mp4");
    {
        Recorder recorder;
        ASSERT_EQ(recorder->Open(path.c_str(), 0), RC_OK);
        const uint32_t base = NowMs() - 1000;
        for (const Case& c : cases) {
            const auto picture = SolidI420(c.pictureWidth, c.pictureHeight, 120, 90, 160);
            for (uint32_t i = 0; i < 2; ++i)
                Put(recorder, base + 40 * i, Info(RAW_FORMAT_I420, c.pictureWidth, c.pictureHeight), picture, c.stream);
        }
        recorder->Close();
    }
    const auto tracks = ReadVideoTracks(path);
    const auto probed = rawtest::ProbeStreams(path);
    ASSERT_EQ(tracks.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Track* track = FindTrack(tracks, c.name);
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(track->width, c.width);
        EXPECT_EQ(track->height, c.height);
        EXPECT_EQ(track->profile, 66);
        EXPECT_EQ(track->level, c.level);
        EXPECT_EQ(track->samples.size(), 2u);
        const auto* stream = ProbedStream(probed, track->id);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->at("width"), std::to_string(c.width));
        EXPECT_EQ(stream->at("height"), std::to_string(c.height));
        EXPECT_EQ(stream->at("level"), std::to_string(c.level));
        EXPECT_EQ(rawtest::DecodeErrors(path, track->id), "");
    }
}

// A stream that already has a track (from H.264 input) gets an encoder of the picture's own
// size with the track's profile and level. A first picture of a size no encoder can take
// must not leave the stream without one for the rest of the recording.
TEST(RawVideoRecording, StreamWithATrackEncodesAtThePictureSizeWithTheTracksProfileAndLevel) {
    TempDir dir;
    const std::vector<uint8_t> frame =
        rawtest::EncodedFrame(dir.File("main30.h264"), 640, 360, "-profile:v main -level 3.0");
    ASSERT_FALSE(frame.empty());

    for (bool unusableFirst : {false, true}) {
        SCOPED_TRACE(unusableFirst ? "after a picture of width 0" : "first picture");
        const std::string path = dir.File("mixed.mp4");
        {
            Recorder recorder;
            ASSERT_EQ(recorder->Open(path.c_str(), 0), RC_OK);
            const uint32_t base = NowMs() - 1000;
            VideoSampleInfo info{};
            info.width = 640;
            info.height = 360;
            recorder->PutVideoFrame(base, &info, frame.data(), static_cast<uint32_t>(frame.size()), STREAM_SHARE_RECV);
            const auto picture = SolidI420(640, 360, 100, 120, 140);
            if (unusableFirst) Put(recorder, base + 20, Info(RAW_FORMAT_I420, 0, 360), picture, STREAM_SHARE_RECV);
            for (uint32_t i = 1; i <= 3; ++i)
                Put(recorder, base + 40 * i, Info(RAW_FORMAT_I420, 640, 360), picture, STREAM_SHARE_RECV);
            recorder->Close();
        }
        const auto tracks = ReadVideoTracks(path);
        const Track* track = FindTrack(tracks, "share_recv");
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(track->profile, 77);
        EXPECT_EQ(track->level, 30);
        ASSERT_EQ(track->samples.size(), 4u);

        // The encoder's own stream, from its first sample on, as FFmpeg sees it.
        std::vector<uint8_t> annexB;
        for (size_t i = 1; i < track->samples.size(); ++i)
            for (const auto& nal : rawtest::SampleNals(track->samples[i].bytes)) {
                annexB.insert(annexB.end(), {0, 0, 0, 1});
                annexB.insert(annexB.end(), nal.begin(), nal.end());
            }
        const std::string encoded = dir.File("encoded.h264");
        std::ofstream(encoded, std::ios::binary)
            .write(reinterpret_cast<const char*>(annexB.data()), static_cast<std::streamsize>(annexB.size()));
        const auto probed = rawtest::ProbeStreams(encoded);
        ASSERT_EQ(probed.size(), 1u);
        EXPECT_EQ(probed[0].at("width"), "640");
        EXPECT_EQ(probed[0].at("height"), "360");
        EXPECT_EQ(probed[0].at("profile"), "Main");
        EXPECT_EQ(probed[0].at("level"), "30");
        EXPECT_EQ(rawtest::DecodeStreamErrors(encoded, "v:0"), "");
    }
}

// Colours a picture format must come out as, in four vertical bars.
struct Rgb {
    uint8_t r, g, b;
};
constexpr Rgb kBars[4] = {{220, 30, 30}, {30, 200, 40}, {40, 50, 210}, {0, 0, 0}};

struct Yuv {
    double y, u, v;
};

// BT.601, limited range.
Yuv ToYuv(const Rgb& c) {
    return {16 + 0.25679 * c.r + 0.50413 * c.g + 0.09790 * c.b, 128 - 0.14822 * c.r - 0.29099 * c.g + 0.43922 * c.b,
            128 + 0.43922 * c.r - 0.36779 * c.g - 0.07143 * c.b};
}

uint8_t Byte(double value) { return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 255.0))); }

// The bars in one raw layout, written from the layout's description in the public header.
std::vector<uint8_t> BarsPicture(int format, int width, int height) {
    const int barWidth = width / 4;
    auto bar = [&](int x) { return kBars[std::min(x / barWidth, 3)]; };
    const size_t pixels = static_cast<size_t>(width) * height;
    std::vector<uint8_t> picture;
    switch (format) {
        case RAW_FORMAT_I420:
        case RAW_FORMAT_NV12: {
            picture.resize(pixels * 3 / 2);
            uint8_t* chroma = picture.data() + pixels;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) picture[static_cast<size_t>(y) * width + x] = Byte(ToYuv(bar(x)).y);
            for (int y = 0; y < height / 2; ++y)
                for (int x = 0; x < width / 2; ++x) {
                    const Yuv c = ToYuv(bar(2 * x));
                    const size_t at = static_cast<size_t>(y) * (width / 2) + x;
                    if (format == RAW_FORMAT_I420) {
                        chroma[at] = Byte(c.u);
                        chroma[pixels / 4 + at] = Byte(c.v);
                    } else {
                        chroma[2 * at] = Byte(c.u);
                        chroma[2 * at + 1] = Byte(c.v);
                    }
                }
            break;
        }
        case RAW_FORMAT_BGRA:
        case RAW_FORMAT_BGR0:
            picture.resize(pixels * 4);
            for (size_t i = 0; i < pixels; ++i) {
                const Rgb c = bar(static_cast<int>(i % width));
                picture[4 * i] = c.b;
                picture[4 * i + 1] = c.g;
                picture[4 * i + 2] = c.r;
                picture[4 * i + 3] = format == RAW_FORMAT_BGRA ? 255 : 0;
            }
            break;
        default:
            break;
    }
    return picture;
}

Yuv MeanYuv(const std::vector<uint8_t>& i420, int width, int height, int x0, int y0, int w, int h) {
    const uint8_t* u = i420.data() + static_cast<size_t>(width) * height;
    const uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
    double sy = 0, su = 0, sv = 0;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            sy += i420[static_cast<size_t>(y) * width + x];
            su += u[static_cast<size_t>(y / 2) * (width / 2) + x / 2];
            sv += v[static_cast<size_t>(y / 2) * (width / 2) + x / 2];
        }
    const double n = static_cast<double>(w) * h;
    return {sy / n, su / n, sv / n};
}

TEST(RawVideoRecording, PictureFormatsRecordTheirColours) {
    constexpr int kWidth = 1280, kHeight = 720;
    for (int format : {RAW_FORMAT_I420, RAW_FORMAT_NV12, RAW_FORMAT_BGRA, RAW_FORMAT_BGR0}) {
        SCOPED_TRACE("format " + std::to_string(format));
        TempDir dir;
        const std::string path = dir.File("bars.mp4");
        {
            Recorder recorder;
            ASSERT_EQ(recorder->Open(path.c_str(), 0), RC_OK);
            const auto picture = BarsPicture(format, kWidth, kHeight);
            const uint32_t base = NowMs() - 1000;
            Put(recorder, base, Info(format, kWidth, kHeight), picture, STREAM_VIDEO_SEND);
            Put(recorder, base + 33, Info(format, kWidth, kHeight), picture, STREAM_VIDEO_SEND);
            recorder->Close();
        }
        const auto tracks = ReadVideoTracks(path);
        ASSERT_EQ(tracks.size(), 1u);
        EXPECT_EQ(rawtest::DecodeErrors(path, tracks[0].id), "");
        const std::string decoded = dir.File("bars.yuv");
        ASSERT_TRUE(rawtest::DecodeToI420(path, tracks[0].id, decoded));
        const auto pictures = rawtest::ReadBytes(decoded);
        ASSERT_EQ(pictures.size(), size_t{kWidth} * kHeight * 3);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE("bar " + std::to_string(i));
            const Yuv expected = ToYuv(kBars[i]);
            const Yuv got = MeanYuv(pictures, kWidth, kHeight, i * kWidth / 4 + 64, 200, kWidth / 4 - 128, 320);
            EXPECT_NEAR(got.y, expected.y, 6.0);
            EXPECT_NEAR(got.u, expected.u, 6.0);
            EXPECT_NEAR(got.v, expected.v, 6.0);
        }
    }
}

// Pictures that cannot be taken leave no trace in the file, and the stream still records the
// next good picture. Each bad buffer is exactly as long as it says, so reading past it shows
// under AddressSanitizer.
TEST(RawVideoRecording, PicturesThatCannotBeTakenRecordNothing) {
    struct Case {
        const char* name;
        int stream;
        int format;
        int width, height;
        size_t length;
        const char* refusal;  // the engine's reason, when the engine sees the picture
    };
    const int kStream = STREAM_VIDEO_SEND;
    const Case cases[] = {
        {"I420 one byte short", kStream, RAW_FORMAT_I420, 1280, 720, 1280 * 720 * 3 / 2 - 1,
         "buffer shorter than the picture"},
        {"BGRA one row short", kStream, RAW_FORMAT_BGRA, 640, 360, 640 * 359 * 4, "buffer shorter than the picture"},
        {"NV12 one byte", kStream, RAW_FORMAT_NV12, 320, 180, 1, "buffer shorter than the picture"},
        {"sides whose product passes 32 bits", kStream, RAW_FORMAT_BGRA, 65536, 65536, 64, "bad picture size"},
        {"negative width", kStream, RAW_FORMAT_I420, -320, 180, 320 * 180 * 3 / 2, "bad picture size"},
        {"format 0", kStream, 0, 320, 180, 320 * 180 * 4, "unknown format, input=0, format=0,"},
        {"format 25 passed as 0", kStream, 25, 320, 180, 320 * 180 * 4, "unknown format, input=0, format=0,"},
        {"stream 6", STREAM_NONE, RAW_FORMAT_I420, 320, 180, 320 * 180 * 3 / 2, nullptr},
        {"stream -1", -1, RAW_FORMAT_I420, 320, 180, 320 * 180 * 3 / 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("bad.mp4");
        TraceCapture trace(1);
        {
            Recorder recorder;
            ASSERT_EQ(recorder->Open(path.c_str(), 0), RC_OK);
            const uint32_t base = NowMs() - 1000;
            std::vector<uint8_t> bad(c.length, 0x80);
            EXPECT_EQ(Put(recorder, base, Info(c.format, c.width, c.height), bad, c.stream), RC_OK);
            Put(recorder, base + 33, Info(RAW_FORMAT_I420, 320, 180), SolidI420(320, 180, 60, 110, 150), kStream);
            recorder->Close();
        }
        if (c.refusal) {
            EXPECT_EQ(trace.Count(std::string("CZelTranscoder::PushInput(), refused: ") + c.refusal), 1u);
        }
        const auto tracks = ReadVideoTracks(path);
        ASSERT_EQ(tracks.size(), 1u);
        EXPECT_EQ(tracks[0].name, "video_send");
        ASSERT_EQ(tracks[0].samples.size(), 1u);
        EXPECT_TRUE(tracks[0].samples[0].sync);
        EXPECT_EQ(rawtest::DecodeErrors(path, tracks[0].id), "");
    }
}

// A picture not later than the stream's last is dropped, one later by 1 ms is taken, and the
// drops are traced once per thousand, counted over the process. This is the only test of
// this program that drops raw pictures, so the count starts here.
TEST(RawVideoRecording, PicturesNotLaterThanTheStreamsLastAreDroppedWithAThinnedTrace) {
    TempDir dir;
    const std::string path = dir.File("drops.mp4");
    TraceCapture trace(0);
    const auto picture = SolidI420(64, 36, 90, 100, 110);
    const RawVideoInfo info = Info(RAW_FORMAT_I420, 64, 36);
    const uint32_t first = NowMs() - 5000;
    {
        Recorder recorder;
        ASSERT_EQ(recorder->Open(path.c_str(), 0), RC_OK);
        Put(recorder, first, info, picture, STREAM_VIDEO_SEND);
        Put(recorder, first, info, picture, STREAM_VIDEO_SEND);  // drop 1
        Put(recorder, first + 1, info, picture, STREAM_VIDEO_SEND);
        for (int i = 0; i < 2499; ++i) Put(recorder, first + (i % 2), info, picture, STREAM_VIDEO_SEND);
        recorder->Close();
    }
    const std::string dropTrace = "CMediaConverter::_putRawVideoSample(), drop the earlier sample, uTimestamp=";
    EXPECT_EQ(trace.Count(dropTrace), 3u);
    EXPECT_EQ(
        trace.Count(dropTrace + std::to_string(first) + ", m_lastTimeStamp=" + std::to_string(first) + ", this=0x"),
        1u);
    const auto tracks = ReadVideoTracks(path);
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_EQ(tracks[0].samples.size(), 2u);
    EXPECT_EQ(tracks[0].samples[0].duration, 1u);
    EXPECT_EQ(rawtest::DecodeErrors(path, tracks[0].id), "");
}

// Timestamp 0 stands for now on the precise tick clock: the first sample then lasts from the
// moment of the call to the next picture's timestamp.
TEST(RawVideoRecording, TimestampZeroIsTheTickTimeOfTheCall) {
    TempDir dir;
    const std::string path = dir.File("now.mp4");
    const auto picture = SolidI420(64, 36, 90, 100, 110);
    const RawVideoInfo info = Info(RAW_FORMAT_I420, 64, 36);
    uint32_t before, after;
    {
        Recorder recorder;
        ASSERT_EQ(recorder->Open(path.c_str(), 0), RC_OK);
        before = NowMs();
        Put(recorder, 0, info, picture, STREAM_VIDEO_SEND);
        after = NowMs();
        Put(recorder, after + 100, info, picture, STREAM_VIDEO_SEND);
        Put(recorder, after + 200, info, picture, STREAM_VIDEO_SEND);
        // Close ends the last sample at its own time, which must not come before it.
        while (NowMs() <= after + 250) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        recorder->Close();
    }
    const auto tracks = ReadVideoTracks(path);
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_EQ(tracks[0].samples.size(), 3u);
    EXPECT_GE(tracks[0].samples[0].duration, 100u);
    EXPECT_LE(tracks[0].samples[0].duration, 100u + (after - before));
    EXPECT_EQ(tracks[0].samples[1].duration, 100u);
}

}  // namespace

namespace {

// A host that stamps on arrival and catches up after a stall hands over pictures a few ms
// apart. Each such burst records its first picture only: no sample is much shorter than a
// picture interval, and FFmpeg, timing the stream at its frame rate, decodes it without a
// complaint. Pictures the host stamps itself keep their times (see the test above). The
// pictures left out are losses like any other: the Close trace counts them.
TEST(RawVideoRecording, PicturesStampedOnArrivalInABurstKeepHalfAPictureIntervalApart) {
    TraceCapture trace(1);
    TempDir dir;
    const std::string path = dir.File("burst.mp4");
    const auto picture = SolidI420(64, 36, 90, 100, 110);
    // 10 pictures a second, a burst every 100 ms: FFmpeg times the stream on a 100 ms grid.
    const RawVideoInfo info{RAW_FORMAT_I420, 64, 36, 10.0f, 0};
    constexpr int kBursts = 8;
    // A loaded machine may hold this thread up between the two puts of a burst, which then is
    // no burst: the rule keeps both pictures, at the times they had, and the next burst's first
    // picture may then come too soon after the second and be the one left out. A burst held up
    // at its start likewise comes too soon after the one before.
    bool allBursts = true;
    {
        Recorder recorder;
        ASSERT_EQ(recorder->Open(path.c_str(), 0), RC_OK);
        const auto first = std::chrono::steady_clock::now();
        for (int i = 0; i < kBursts; ++i) {
            // A burst that starts late comes too soon after the one before.
            if (std::chrono::steady_clock::now() > first + std::chrono::milliseconds(100 * i + 20)) allBursts = false;
            const uint32_t start = NowMs();
            EXPECT_EQ(recorder->PutRawVideoSample(0, &info, picture.data(), static_cast<uint32_t>(picture.size()),
                                                  STREAM_VIDEO_SEND),
                      RC_OK);
            while (NowMs() < start + 5) std::this_thread::yield();
            EXPECT_EQ(recorder->PutRawVideoSample(0, &info, picture.data(), static_cast<uint32_t>(picture.size()),
                                                  STREAM_VIDEO_SEND),
                      RC_OK);
            if (NowMs() > start + 12) allBursts = false;
            vyr::QueuedSamplesTestAccess::WaitForRawPictures(recorder.get());
            std::this_thread::sleep_until(first + std::chrono::milliseconds(100 * (i + 1)));
        }
        recorder->Close();
    }
    const auto tracks = ReadVideoTracks(path);
    ASSERT_EQ(tracks.size(), 1u);
    const auto& samples = tracks[0].samples;
    for (size_t i = 0; i < samples.size(); ++i) EXPECT_GE(samples[i].duration, 50u) << "sample " << i;
    if (allBursts) {
        EXPECT_EQ(samples.size(), size_t{kBursts});
        EXPECT_EQ(rawtest::DecodeErrors(path, tracks[0].id), "");
    }
    // Every put waited for the worker before the next burst: no picture was replaced, so each one
    // missing from the track was left out of a burst.
    const size_t leftOut = 2 * kBursts - samples.size();
    EXPECT_EQ(trace.Count("CMediaConverter::Close, dropped samples: raw pictures = " + std::to_string(leftOut) +
                          ", H.264 = 0, audio = 0, data = 0 this="),
              leftOut > 0 ? 1u : 0u);
}

}  // namespace
