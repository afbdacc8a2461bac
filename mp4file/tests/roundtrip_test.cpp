// Round trips of every track kind the recorder writes, judged by ffprobe and ffmpeg.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "mp4_file.h"
#include "mp4file/mp4file.h"
#include "test_support.h"

using namespace mp4test;

namespace {

// Goes behind the public handle to reach the parsed boxes, such as avcC and esds. The cast is
// unchecked, and the track belongs to the open file, so copy out whatever must outlive MP4Close.
const mp4file::Track* Internal(MP4FileHandle h, MP4TrackId id) {
  return static_cast<mp4file::Mp4File*>(h)->FindTrack(id);
}

// Sample times are not passed on: the track rebuilds them by adding up the durations. A failed
// ASSERT returns from this helper but not from the test that called it, which goes on with the
// samples written so far.
void WriteSamples(MP4FileHandle dst, MP4TrackId track, const std::vector<Sample>& samples) {
  for (const Sample& s : samples)
    ASSERT_TRUE(MP4WriteSample(dst, track, s.bytes.data(), uint32_t(s.bytes.size()), s.duration,
                               MP4Duration(s.renderingOffset), s.sync));
}

void ExpectSameSamples(const std::vector<Sample>& a, const std::vector<Sample>& b) {
  // Stops here on a different count, since the loop indexes both lists by the size of the first.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i + 1));
    EXPECT_EQ(a[i].bytes, b[i].bytes);
    EXPECT_EQ(a[i].time, b[i].time);
    EXPECT_EQ(a[i].duration, b[i].duration);
    EXPECT_EQ(a[i].renderingOffset, b[i].renderingOffset);
    EXPECT_EQ(a[i].sync, b[i].sync);
  }
}

// ffprobe accepts the file without a single warning.
void ExpectProbeClean(const std::string& file) {
  // At this log level ffprobe prints warnings and errors on stderr, so an empty stderr means it
  // had nothing to say.
  RunResult r = RunCommand("ffprobe -v warning -show_streams -show_format '" + file + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "") << "ffprobe complained about " << file;
}

// ffmpeg decodes the streams (all it picks by default, or the maps given) without an error.
void ExpectDecodeClean(const std::string& file, const std::string& maps = "") {
  // The maps go after the input because they are options of the output. The null output decodes
  // everything and throws the result away. Both the status and stderr are checked, since ffmpeg
  // can report a decoding error and still exit with 0.
  RunResult r = RunCommand("ffmpeg -nostdin -v error -i '" + file + "' " + maps + " -f null -");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "") << "ffmpeg decode errors for " << file;
}

// ffprobe -show_packets agrees with our sample table, sample by sample.
void ExpectPacketsMatch(const std::string& file, int stream, MP4FileHandle h, MP4TrackId track) {
  // The stream is ffprobe's index, counted from 0, while the track is an MP4 track id, so the two
  // numbers usually differ for the same track.
  std::vector<Packet> p = ProbePackets(file, stream);
  std::vector<Sample> s = ReadAllSamples(h, track);
  ASSERT_EQ(p.size(), s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    EXPECT_EQ(p[i].size, int64_t(s[i].bytes.size()));
    EXPECT_EQ(p[i].dts, int64_t(s[i].time));
    // The presentation time is the decode time plus the rendering offset. Times are compared in
    // the track's own ticks, with no tolerance.
    EXPECT_EQ(p[i].pts, int64_t(s[i].time) + s[i].renderingOffset);
    EXPECT_EQ(p[i].duration, int64_t(s[i].duration));
    EXPECT_EQ(p[i].key, s[i].sync);
  }
}

// One track line of MP4Info taken apart. The codec, numbers and tail keep these empty or zero
// values when the line has too few items.
struct InfoFields {
  std::string id, type, codec;
  double secs = 0;
  unsigned kbps = 0;
  std::string tail;  // "48000 Hz" or "320x240 @ 30.000000 fps"
};

InfoFields ParseInfoLine(const std::string& line) {
  InfoFields f;
  size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
  f.id = line.substr(0, t1);
  f.type = line.substr(t1 + 1, t2 - t1 - 1);
  std::string info = line.substr(t2 + 1);
  if (!info.empty() && info.back() == '\n') info.pop_back();
  std::vector<std::string> items;
  size_t pos = 0;
  while (true) {
    size_t c = info.find(", ", pos);
    // When no separator is left, c is npos and the length is huge, so substr takes the rest of the
    // text; the loop then ends.
    items.push_back(info.substr(pos, c - pos));
    if (c == std::string::npos) break;
    pos = c + 2;
  }
  // A line with fewer items leaves the fields at their defaults, and the caller's comparisons then
  // fail instead of reading past the end of the list.
  if (items.size() >= 4) {
    f.codec = items[0];
    // atof and atoi stop at the first character that is not part of the number, so the units need
    // no trimming.
    f.secs = std::atof(items[1].c_str());
    f.kbps = unsigned(std::atoi(items[2].c_str()));
    f.tail = items[3];
  }
  return f;
}

// The MP4Info line of a track says what ffprobe says of the same stream.
void ExpectInfoMatchesProbe(const std::string& file, int stream, MP4FileHandle h, MP4TrackId track,
                            const std::string& codecName) {
  char* text = MP4Info(h, track);
  ASSERT_NE(text, nullptr);
  std::string line = text;
  MP4Free(text);
  SCOPED_TRACE(line);
  InfoFields f = ParseInfoLine(line);
  auto s = ProbeStream(file, stream);
  EXPECT_EQ(f.id, std::to_string(track));
  EXPECT_EQ(f.codec, codecName);
  // The line shows three decimals, so rounding alone can move it by 0.0005 s.
  EXPECT_NEAR(f.secs, std::atof(s["duration"].c_str()), 0.0015);
  // The line shows whole kbit/s, which can be half a unit away from ffprobe's bit/s.
  EXPECT_NEAR(double(f.kbps), std::atof(s["bit_rate"].c_str()) / 1000.0, 0.51);
  if (s["codec_type"] == "audio") {
    EXPECT_EQ(f.type, "audio");
    EXPECT_EQ(f.tail, s["sample_rate"] + " Hz");
  } else {
    EXPECT_EQ(f.type, "video");
    std::string size = s["width"] + "x" + s["height"];
    // The 3 is the length of " @ ". For "320x240 @ 30.000000 fps" the first 10 characters are
    // compared here, and the frame rate is read from the 11th on.
    EXPECT_EQ(f.tail.substr(0, size.size() + 3), size + " @ ");
    double fps = std::atof(f.tail.substr(size.size() + 3).c_str());
    // An average over the stream, frames divided by seconds, to set against the average that
    // MP4Info prints.
    double probeFps = std::atof(s["nb_frames"].c_str()) / std::atof(s["duration"].c_str());
    EXPECT_NEAR(fps, probeFps, 1e-3);
  }
}

// gtest builds a new fixture object for each test, so the tests do not share a directory and can
// reuse file names.
class RoundTrip : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(RoundTrip, H264WithParameterSets) {
  MP4FileHandle src = MP4Read(Media("h264.mp4").c_str());
  ASSERT_NE(src, nullptr);
  MP4TrackId sv = MP4FindTrackId(src, 0, MP4_VIDEO_TRACK_TYPE);
  ASSERT_NE(sv, MP4_INVALID_TRACK_ID);
  const mp4file::AvcCBox avcC = *Internal(src, sv)->entry.avcC;  // a copy: src is closed below
  std::vector<Sample> samples = ReadAllSamples(src, sv);
  // Without this a source that yields no samples would compare equal to an empty copy.
  ASSERT_GT(samples.size(), 50u);

  std::string out = dir_.Path("h264.mp4");
  MP4FileHandle dst = MP4Create(out.c_str());
  ASSERT_NE(dst, nullptr);
  ASSERT_TRUE(MP4SetTimeScale(dst, 1000));
  // The source's time scale and sample duration are kept, so that times and durations can be
  // compared tick for tick. The final 3 is the NAL length size minus one, read back as 4 below.
  MP4TrackId t = MP4AddH264VideoTrack(dst, MP4GetTrackTimeScale(src, sv), MP4GetTrackFixedSampleDuration(src, sv), 320,
                                      240, avcC.profile, avcC.profileCompatibility, avcC.level, 3);
  ASSERT_NE(t, MP4_INVALID_TRACK_ID);
  // The first parameter set of each kind is written, yet the whole lists are compared after
  // reading back, so the source must hold exactly one SPS and one PPS.
  ASSERT_TRUE(MP4AddH264SequenceParameterSet(dst, t, avcC.sps[0].data(), uint16_t(avcC.sps[0].size())));
  ASSERT_TRUE(MP4AddH264PictureParameterSet(dst, t, avcC.pps[0].data(), uint16_t(avcC.pps[0].size())));
  ASSERT_TRUE(MP4SetTrackName(dst, t, "video_send"));
  WriteSamples(dst, t, samples);
  // The output must be closed before it is opened for reading, as closing completes the file.
  MP4Close(dst);
  MP4Close(src);

  MP4FileHandle back = MP4Read(out.c_str());
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(MP4GetNumberOfTracks(back), 1u);
  ASSERT_EQ(MP4FindTrackId(back, 0, "vide"), t);
  ExpectSameSamples(samples, ReadAllSamples(back, t));
  const auto& c = *Internal(back, t)->entry.avcC;
  EXPECT_EQ(c.sps, avcC.sps);
  EXPECT_EQ(c.pps, avcC.pps);
  uint8_t profile = 0, level = 0;
  ASSERT_TRUE(MP4GetTrackH264ProfileLevel(back, t, &profile, &level));
  EXPECT_EQ(profile, 77);
  uint32_t lengthSize = 0;
  ASSERT_TRUE(MP4GetTrackH264LengthSize(back, t, &lengthSize));
  EXPECT_EQ(lengthSize, 4u);
  char* name = nullptr;
  // The name comes back in memory that the caller must release with MP4Free.
  ASSERT_TRUE(MP4GetTrackName(back, t, &name));
  EXPECT_STREQ(name, "video_send");
  MP4Free(name);
  EXPECT_EQ(MP4GetTrackVideoWidth(back, t), 320);
  EXPECT_EQ(MP4GetTrackVideoHeight(back, t), 240);

  ExpectProbeClean(out);
  ExpectDecodeClean(out);
  ExpectPacketsMatch(out, 0, back, t);
  // The level is stored as ten times its usual form, so 31 is printed as 3.1.
  ExpectInfoMatchesProbe(out, 0, back, t, "H264 Main@" + std::to_string(level / 10) + "." + std::to_string(level % 10));
  MP4Close(back);
}

TEST_F(RoundTrip, H264WithBFramesKeepsRenderingOffsets) {
  MP4FileHandle src = MP4Read(Media("h264_bf.mp4").c_str());
  ASSERT_NE(src, nullptr);
  MP4TrackId sv = MP4FindTrackId(src, 0, MP4_VIDEO_TRACK_TYPE);
  std::vector<Sample> samples = ReadAllSamples(src, sv);
  bool anyOffset = false;
  for (const Sample& s : samples) anyOffset |= s.renderingOffset != 0;
  // Guards the purpose of the test: with all offsets at zero, the comparison below would pass even
  // if offsets were lost.
  ASSERT_TRUE(anyOffset);
  std::string out = dir_.Path("bf.mp4");
  MP4FileHandle dst = MP4Create(out.c_str());
  MP4TrackId t = MP4CopyTrack(src, sv, dst);
  ASSERT_NE(t, MP4_INVALID_TRACK_ID);
  MP4Close(dst);
  MP4Close(src);
  std::vector<uint8_t> bytes = ReadFileBytes(out);
  // ctts carries the rendering offsets. stss lists the sync samples and is needed as soon as one
  // sample is not sync.
  EXPECT_TRUE(HasBoxPath(bytes, "moov/trak/mdia/minf/stbl/ctts"));
  EXPECT_TRUE(HasBoxPath(bytes, "moov/trak/mdia/minf/stbl/stss"));

  MP4FileHandle back = MP4Read(out.c_str());
  ASSERT_NE(back, nullptr);
  ExpectSameSamples(samples, ReadAllSamples(back, t));
  ExpectProbeClean(out);
  ExpectDecodeClean(out);
  ExpectPacketsMatch(out, 0, back, t);
  ExpectInfoMatchesProbe(out, 0, back, t,
                         "H264 High@" + std::to_string(Internal(back, t)->entry.avcC->level / 10) + "." +
                             std::to_string(Internal(back, t)->entry.avcC->level % 10));
  MP4Close(back);
}

TEST_F(RoundTrip, AacLc) {
  MP4FileHandle src = MP4Read(Media("aac.mp4").c_str());
  ASSERT_NE(src, nullptr);
  MP4TrackId sa = MP4FindTrackId(src, 0, MP4_AUDIO_TRACK_TYPE);
  // The source must already be MPEG-4 audio, because its samples are written unchanged under a
  // configuration given here by hand.
  ASSERT_EQ(MP4GetTrackEsdsObjectTypeId(src, sa), MP4_MPEG4_AUDIO_TYPE);
  std::vector<Sample> samples = ReadAllSamples(src, sa);
  // The recorder's own configuration: AAC LC, 48000 Hz, mono.
  const uint8_t asc[2] = {0x11, 0x88};

  std::string out = dir_.Path("aac.mp4");
  MP4FileHandle dst = MP4Create(out.c_str());
  MP4SetTimeScale(dst, 1000);
  MP4TrackId t = MP4AddAudioTrack(dst, 48000, 1024, MP4_MPEG4_AUDIO_TYPE);
  ASSERT_TRUE(MP4SetAudioProfileLevel(dst, 2));
  ASSERT_TRUE(MP4SetTrackESConfiguration(dst, t, asc, 2));
  // Samples of the usual length rely on the track's default of 1024, the others pass their own
  // duration. Both ways must read back as the source's durations, which the comparison below
  // checks.
  for (const Sample& s : samples)
    ASSERT_TRUE(MP4WriteSample(dst, t, s.bytes.data(), uint32_t(s.bytes.size()),
                               s.duration == 1024 ? MP4_INVALID_DURATION : s.duration, 0, true));
  MP4Close(dst);
  MP4Close(src);

  std::vector<uint8_t> bytes = ReadFileBytes(out);
  EXPECT_TRUE(HasBoxPath(bytes, "moov/iods"));
  EXPECT_FALSE(HasBoxPath(bytes, "moov/trak/mdia/minf/stbl/stss"));  // every sample is sync
  EXPECT_FALSE(HasBoxPath(bytes, "moov/trak/mdia/minf/stbl/ctts"));
  MP4FileHandle back = MP4Read(out.c_str());
  ASSERT_NE(back, nullptr);
  ExpectSameSamples(samples, ReadAllSamples(back, t));
  EXPECT_EQ(MP4GetTrackTimeScale(back, t), 48000u);
  EXPECT_EQ(MP4GetTrackFixedSampleDuration(back, t), 1024u);
  EXPECT_EQ(MP4GetTrackEsdsObjectTypeId(back, t), MP4_MPEG4_AUDIO_TYPE);
  // Reads back the level given to MP4SetAudioProfileLevel, which is stored for the whole movie and
  // not in the track.
  EXPECT_EQ(static_cast<mp4file::Mp4File*>(back)->Iods().audioProfileLevel, 2);
  EXPECT_EQ(Internal(back, t)->entry.esds->decoderSpecificInfo, std::vector<uint8_t>(asc, asc + 2));
  ExpectProbeClean(out);
  ExpectDecodeClean(out);
  ExpectPacketsMatch(out, 0, back, t);
  ExpectInfoMatchesProbe(out, 0, back, t, "MPEG-4 AAC LC");
  auto s = ProbeStream(out, 0);
  EXPECT_EQ(s["codec_name"], "aac");
  EXPECT_EQ(s["profile"], "LC");
  EXPECT_EQ(s["channels"], "1");
  MP4Close(back);
}

TEST_F(RoundTrip, Mp3AsObjectType0x69) {
  MP4FileHandle src = MP4Read(Media("mp3.mp4").c_str());
  ASSERT_NE(src, nullptr);
  MP4TrackId sa = MP4FindTrackId(src, 0, MP4_AUDIO_TRACK_TYPE);
  std::vector<Sample> samples = ReadAllSamples(src, sa);
  ASSERT_GT(samples.size(), 50u);
  std::string out = dir_.Path("mp3.mp4");
  MP4FileHandle dst = MP4Create(out.c_str());
  MP4SetTimeScale(dst, 1000);
  MP4TrackId t = MP4AddAudioTrack(dst, 48000, 1152, MP4_MP3_AUDIO_TYPE);
  // Every duration is left to the track's default of 1152 ticks, so the source's own durations are
  // not used. That is why the check below compares bytes and expects 1152 instead of calling
  // ExpectSameSamples.
  for (const Sample& s : samples)
    ASSERT_TRUE(MP4WriteSample(dst, t, s.bytes.data(), uint32_t(s.bytes.size()), MP4_INVALID_DURATION, 0, true));
  MP4Close(dst);
  MP4Close(src);

  MP4FileHandle back = MP4Read(out.c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(MP4GetTrackEsdsObjectTypeId(back, t), MP4_MP3_AUDIO_TYPE);
  std::vector<Sample> got = ReadAllSamples(back, t);
  ASSERT_EQ(got.size(), samples.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, samples[i].bytes);
    EXPECT_EQ(got[i].duration, 1152u);
  }
  ExpectProbeClean(out);
  ExpectDecodeClean(out);
  ExpectPacketsMatch(out, 0, back, t);
  ExpectInfoMatchesProbe(out, 0, back, t, "MP3");
  EXPECT_EQ(ProbeStream(out, 0)["codec_name"], "mp3");
  MP4Close(back);
}

TEST_F(RoundTrip, DataTrack0xD0) {
  std::string out = dir_.Path("data.mp4");
  MP4FileHandle dst = MP4Create(out.c_str());
  MP4SetTimeScale(dst, 1000);
  MP4TrackId t = MP4AddVideoTrack(dst, 1000, 1000, 640, 360, MP4_PRIVATE_VIDEO_TYPE);
  ASSERT_NE(t, MP4_INVALID_TRACK_ID);
  ASSERT_TRUE(MP4SetTrackName(dst, t, "share_dlc"));
  // A fixed seed gives the same sizes and bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<Sample> samples;
  uint64_t time = 0;
  for (int i = 0; i < 50; ++i) {
    Sample s;
    s.bytes.resize(20 + rng() % 300);
    for (auto& b : s.bytes) b = uint8_t(rng());
    s.time = time;
    // Durations cycle through 40, 50 and 60, so the times run 0, 40, 90, 150, 190 and neighbouring
    // samples never share a duration.
    s.duration = 40 + (i % 3) * 10;
    s.sync = true;
    time += s.duration;
    samples.push_back(s);
  }
  WriteSamples(dst, t, samples);
  MP4Close(dst);

  MP4FileHandle back = MP4Read(out.c_str());
  ASSERT_NE(back, nullptr);
  ExpectSameSamples(samples, ReadAllSamples(back, t));
  EXPECT_EQ(MP4GetTrackEsdsObjectTypeId(back, t), 0xD0);
  EXPECT_EQ(MP4GetTrackVideoWidth(back, t), 640);
  // Probed but not decoded: the payload is random bytes, not video.
  ExpectProbeClean(out);
  ExpectPacketsMatch(out, 0, back, t);
  ExpectInfoMatchesProbe(out, 0, back, t, "mp4v(208)");
  MP4Close(back);
}

// Tracks written interleaved, as a recording writes them: chunks alternate between tracks.
TEST_F(RoundTrip, InterleavedRecordingLayout) {
  MP4FileHandle v = MP4Read(Media("h264.mp4").c_str());
  MP4FileHandle a = MP4Read(Media("aac.mp4").c_str());
  ASSERT_NE(v, nullptr);
  ASSERT_NE(a, nullptr);
  MP4TrackId sv = MP4FindTrackId(v, 0, "vide"), sa = MP4FindTrackId(a, 0, "soun");
  std::string out = dir_.Path("rec.mp4");
  MP4FileHandle dst = MP4Create(out.c_str());
  MP4SetTimeScale(dst, 1000);
  // A reference into the source's track, so v has to stay open until the parameter sets have been
  // written.
  const auto& avcC = *Internal(v, sv)->entry.avcC;
  MP4TrackId tv =
      MP4AddH264VideoTrack(dst, 1000, 1000, 320, 240, avcC.profile, avcC.profileCompatibility, avcC.level, 3);
  MP4AddH264SequenceParameterSet(dst, tv, avcC.sps[0].data(), uint16_t(avcC.sps[0].size()));
  MP4AddH264PictureParameterSet(dst, tv, avcC.pps[0].data(), uint16_t(avcC.pps[0].size()));
  MP4SetTrackName(dst, tv, "video_recv");
  MP4TrackId ta = MP4AddAudioTrack(dst, 48000, 1024, MP4_MPEG4_AUDIO_TYPE);
  const uint8_t asc[2] = {0x11, 0x88};
  MP4SetTrackESConfiguration(dst, ta, asc, 2);
  MP4TrackId td = MP4AddVideoTrack(dst, 1000, 1000, 100, 100, 0xD0);
  std::vector<Sample> vs = ReadAllSamples(v, sv), as = ReadAllSamples(a, sa);
  size_t ai = 0;
  for (size_t i = 0; i < vs.size(); ++i) {
    // 1000/30 ms per frame, written as 33 or 34 like the recorder's millisecond clock.
    uint64_t d = (i + 1) * 1000 / 30 - i * 1000 / 30;
    // Taking the difference of rounded end times gives 33, 33, 34 and repeats, so three frames
    // last exactly 100 ms and the video does not drift from the audio.
    ASSERT_TRUE(MP4WriteSample(dst, tv, vs[i].bytes.data(), uint32_t(vs[i].bytes.size()), d, 0, vs[i].sync));
    // Writes the audio that starts before this frame ends. The first frame ends at 33 ms, so the
    // samples at 0 and 21 ms go out and the one at 42 ms waits for the next frame. Audio that
    // starts after the last frame's end is never written.
    while (ai < as.size() && ai * 1024 * 1000 / 48000 < (i + 1) * 1000 / 30) {
      ASSERT_TRUE(MP4WriteSample(dst, ta, as[ai].bytes.data(), uint32_t(as[ai].bytes.size())));
      ++ai;
    }
    // One data sample per ten frames, lasting 333 ms, about as long as those frames.
    if (i % 10 == 0) {
      uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, uint8_t(i)};
      ASSERT_TRUE(MP4WriteSample(dst, td, data, 8, 333, 0, true));
    }
  }
  // Asked for while the file is still being written, before the close.
  char* info = MP4Info(dst, 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::string(info).substr(0, 16), "Track\tType\tInfo\n");
  MP4Free(info);
  MP4Close(dst);
  MP4Close(v);
  MP4Close(a);

  MP4FileHandle back = MP4Read(out.c_str());
  ASSERT_NE(back, nullptr);
  // The data track was added with MP4AddVideoTrack, so it counts as "vide" next to the H.264
  // track.
  EXPECT_EQ(MP4GetNumberOfTracks(back, "vide"), 2u);
  EXPECT_EQ(MP4GetNumberOfTracks(back, "soun"), 1u);
  ExpectProbeClean(out);
  // The data track is not media: FFmpeg's object type table reads 0xD0 as tscc2, so only the
  // H.264 and AAC streams are decoded.
  ExpectDecodeClean(out, "-map 0:0 -map 0:1");
  // ffprobe numbers the streams in the order the tracks were added: video 0, audio 1, data 2.
  ExpectPacketsMatch(out, 0, back, tv);
  ExpectPacketsMatch(out, 1, back, ta);
  ExpectPacketsMatch(out, 2, back, td);
  ExpectInfoMatchesProbe(out, 1, back, ta, "MPEG-4 AAC LC");
  MP4Close(back);
}

// Runs the same checks on several files; the parameter is the name handed to Media.
class ReadFfmpeg : public ::testing::TestWithParam<const char*> {};

TEST_P(ReadFfmpeg, H264AndAacFile) {
  std::string file = Media(GetParam());
  MP4FileHandle h = MP4Read(file.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(MP4GetNumberOfTracks(h), 2u);
  MP4TrackId v = MP4FindTrackId(h, 0, "vide"), a = MP4FindTrackId(h, 0, "soun");
  ASSERT_NE(v, 0u);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(MP4GetTrackEsdsObjectTypeId(h, a), MP4_MPEG4_AUDIO_TYPE);
  uint32_t ls = 0;
  EXPECT_TRUE(MP4GetTrackH264LengthSize(h, v, &ls));
  EXPECT_EQ(ls, 4u);
  int vi = 0, ai = 1;
  // Track ids are found by type, but ffprobe's indexes follow the order in the file, so they are
  // swapped when the audio comes first.
  if (ProbeStream(file, 0)["codec_type"] == "audio") std::swap(vi, ai);
  for (auto [track, stream] : {std::pair{v, vi}, std::pair{a, ai}}) {
    std::vector<Packet> p = ProbePackets(file, stream);
    std::vector<Sample> s = ReadAllSamples(h, track);
    ASSERT_EQ(p.size(), s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(p[i].size, int64_t(s[i].bytes.size()));
      EXPECT_EQ(p[i].key, s[i].sync);
      // FFmpeg shifts times by its edit list; the differences are ours.
      EXPECT_EQ(p[i].dts - p[0].dts, int64_t(s[i].time - s[0].time));
    }
  }
  char* info = MP4Info(h, 0);
  ASSERT_NE(info, nullptr);
  // The search starts at the tab after the track id, since the ids depend on the file.
  EXPECT_NE(std::string(info).find("\taudio\tMPEG-4 AAC LC, "), std::string::npos) << info;
  EXPECT_NE(std::string(info).find("\tvideo\tH264 High@"), std::string::npos) << info;
  MP4Free(info);
  MP4Close(h);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadFfmpeg, ::testing::Values("av.mp4", "av_faststart.mp4"));

}  // namespace
