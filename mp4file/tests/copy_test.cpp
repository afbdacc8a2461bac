// Clone, copy and sample copy between two open files: the conversion reads one, writes the other.

#include <gtest/gtest.h>

#include "mp4_file.h"
#include "mp4file/mp4file.h"
#include "test_support.h"

using namespace mp4test;

namespace {

// Looks behind the public API at the library's own track. The cast checks nothing, so the handle
// must be an open one, and the track may be used only until MP4Close().
const mp4file::Track* Internal(MP4FileHandle h, MP4TrackId id) {
  return static_cast<mp4file::Mp4File*>(h)->FindTrack(id);
}

// SetUp() builds a fresh source file in a scratch folder for each test and leaves it closed.
// video_ and audio_ are the track ids in that file, not in the media it was copied from.
class Copy : public ::testing::Test {
 protected:
  void SetUp() override {
    // A recording of our own: H.264 with B-frames (offsets, sync flags) and AAC, named tracks.
    src_ = dir_.Path("src.mp4");
    MP4FileHandle v = MP4Read(Media("h264_bf.mp4").c_str());
    MP4FileHandle a = MP4Read(Media("aac.mp4").c_str());
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr);
    MP4FileHandle f = MP4Create(src_.c_str());
    MP4SetTimeScale(f, 1000);
    video_ = MP4CopyTrack(v, MP4FindTrackId(v, 0, "vide"), f);
    audio_ = MP4CopyTrack(a, MP4FindTrackId(a, 0, "soun"), f);
    MP4SetTrackName(f, video_, "share_send");
    // A fixed time in the past, so that a copy which took the time of its own creation would be
    // noticed.
    MP4SetTrackIntegerProperty(f, video_, "mdia.mdhd.creationTime", 3700000000ll);
    MP4Close(f);
    MP4Close(v);
    MP4Close(a);
  }
  ScratchDir dir_;
  std::string src_;
  MP4TrackId video_ = 0, audio_ = 0;
};

TEST_F(Copy, CopyTrackKeepsEverything) {
  MP4FileHandle s = MP4Read(src_.c_str());
  ASSERT_NE(s, nullptr);
  std::string out = dir_.Path("dst.mp4");
  MP4FileHandle d = MP4Create(out.c_str());
  MP4SetTimeScale(d, 1000);
  MP4TrackId dv = MP4CopyTrack(s, video_, d, false);
  MP4TrackId da = MP4CopyTrack(s, audio_, d, false);
  ASSERT_NE(dv, 0u);
  ASSERT_NE(da, 0u);
  // The copy is closed and opened again so that the comparison reads it from disk; the source
  // stays open beside it.
  MP4Close(d);
  MP4FileHandle r = MP4Read(out.c_str());
  ASSERT_NE(r, nullptr);
  // Track ids belong to one file, so each source id is paired with the id the copy returned.
  for (auto [from, to] : {std::pair{video_, dv}, std::pair{audio_, da}}) {
    EXPECT_EQ(MP4GetTrackTimeScale(r, to), MP4GetTrackTimeScale(s, from));
    EXPECT_EQ(MP4GetTrackDuration(r, to), MP4GetTrackDuration(s, from));
    EXPECT_EQ(MP4GetTrackFixedSampleDuration(r, to), MP4GetTrackFixedSampleDuration(s, from));
    EXPECT_EQ(MP4GetTrackEsdsObjectTypeId(r, to), MP4GetTrackEsdsObjectTypeId(s, from));
    std::vector<Sample> a = ReadAllSamples(s, from), b = ReadAllSamples(r, to);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].bytes, b[i].bytes);
      EXPECT_EQ(a[i].time, b[i].time);
      EXPECT_EQ(a[i].duration, b[i].duration);
      EXPECT_EQ(a[i].renderingOffset, b[i].renderingOffset);
      EXPECT_EQ(a[i].sync, b[i].sync);
    }
  }
  // These references point into the open files, so both handles are closed only after their last
  // use.
  const auto& ea = Internal(s, video_)->entry;
  const auto& eb = Internal(r, dv)->entry;
  EXPECT_EQ(eb.type, ea.type);
  EXPECT_EQ(eb.width, ea.width);
  EXPECT_EQ(eb.avcC->sps, ea.avcC->sps);
  EXPECT_EQ(eb.avcC->pps, ea.avcC->pps);
  EXPECT_EQ(Internal(r, da)->entry.esds->decoderSpecificInfo, Internal(s, audio_)->entry.esds->decoderSpecificInfo);
  uint64_t created = 0;
  ASSERT_TRUE(MP4GetTrackIntegerProperty(r, dv, "mdia.mdhd.creationTime", &created));
  EXPECT_EQ(created, 3700000000ull);
  char* name = nullptr;
  ASSERT_TRUE(MP4GetTrackName(r, dv, &name));
  EXPECT_STREQ(name, "share_send");
  MP4Free(name);
  MP4Close(r);
  MP4Close(s);
  // FFmpeg serves as an independent reader: ffprobe must print no warning about the file, and
  // ffmpeg must decode it without reporting an error.
  EXPECT_EQ(RunCommand("ffprobe -v warning '" + out + "'").err, "");
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i '" + out + "' -f null -").err, "");
}

// What the conversion does with late audio: clone, silent frames with the fixed duration,
// then every source sample.
TEST_F(Copy, CloneThenSilenceThenCopySample) {
  MP4FileHandle s = MP4Read(src_.c_str());
  ASSERT_NE(s, nullptr);
  std::string out = dir_.Path("late.mp4");
  MP4FileHandle d = MP4Create(out.c_str());
  MP4SetTimeScale(d, 1000);
  // The clone has the track's settings, among them the fixed duration of 1024, but no samples.
  MP4TrackId t = MP4CloneTrack(s, audio_, d);
  ASSERT_NE(t, 0u);
  EXPECT_EQ(MP4GetTrackNumberOfSamples(d, t), 0u);
  EXPECT_EQ(MP4GetTrackFixedSampleDuration(d, t), 1024u);
  const uint8_t silent[4] = {0x00, 0xD0, 0x00, 0x07};
  // MP4_INVALID_DURATION selects the track's fixed duration, so the silence lasts 47 x 1024 =
  // 48128 ticks.
  for (int i = 0; i < 47; ++i) ASSERT_TRUE(MP4WriteSample(d, t, silent, 4, MP4_INVALID_DURATION, 0, true));
  uint32_t n = MP4GetTrackNumberOfSamples(s, audio_);
  for (uint32_t i = 1; i <= n; ++i) ASSERT_TRUE(MP4CopySample(s, audio_, i, d, t, MP4_INVALID_DURATION));
  EXPECT_EQ(MP4GetTrackNumberOfSamples(d, t), 47 + n);
  // Read back from the file still being written.
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  // With a null pointer the library allocates the buffer, and the caller gives it back with
  // MP4Free().
  ASSERT_TRUE(MP4ReadSample(d, t, 1, &bytes, &size));
  EXPECT_EQ(size, 4u);
  MP4Free(bytes);
  MP4Close(d);
  MP4FileHandle r = MP4Read(out.c_str());
  ASSERT_NE(r, nullptr);
  // Sample numbers start at 1, so 48 is the first copied sample; it begins where the 47 silent
  // frames end.
  EXPECT_EQ(MP4GetSampleTime(r, t, 48), 47u * 1024);
  EXPECT_EQ(MP4GetTrackDuration(r, t), 47u * 1024 + MP4GetTrackDuration(s, audio_));
  MP4Close(r);
  MP4Close(s);
  EXPECT_EQ(RunCommand("ffprobe -v warning '" + out + "'").err, "");
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i '" + out + "' -f null -").err, "");
}

TEST_F(Copy, CallerBufferReads) {
  MP4FileHandle s = MP4Read(src_.c_str());
  ASSERT_NE(s, nullptr);
  uint32_t size0 = 0;
  uint8_t* p = nullptr;
  // This first read serves to find the size for the caller's own buffer below.
  ASSERT_TRUE(MP4ReadSample(s, video_, 1, &p, &size0));
  MP4Free(p);
  std::vector<uint8_t> buf(size0);
  uint8_t* mine = buf.data();
  // room is the capacity on the way in and the sample's size on the way out; here it is one byte
  // short.
  uint32_t room = size0 - 1;
  LogCapture log;
  EXPECT_FALSE(MP4ReadSample(s, video_, 1, &mine, &room));  // too small: refused, buffer untouched
  EXPECT_TRUE(log.Contains("MP4ReadSample", MP4_LOG_ERROR));
  room = size0;
  EXPECT_TRUE(MP4ReadSample(s, video_, 1, &mine, &room));
  EXPECT_EQ(mine, buf.data());
  EXPECT_EQ(room, size0);
  EXPECT_FALSE(MP4ReadSample(s, video_, 0, &mine, &room));
  MP4Close(s);
}

TEST(Properties, PictureSizeGrowsAndCreationTime) {
  ScratchDir dir;
  std::string out = dir.Path("p.mp4");
  MP4FileHandle f = MP4Create(out.c_str());
  MP4TrackId t = MP4AddH264VideoTrack(f, 1000, 1000, 640, 360, 66, 0xC0, 30, 3);
  uint64_t created = 0;
  ASSERT_TRUE(MP4GetTrackIntegerProperty(f, t, "mdia.mdhd.creationTime", &created));
  // mdhd times count from 1904, 2082844800 seconds before the Unix epoch. The clock is read after
  // the track was created, so created can't be later; 5 seconds are allowed for a slow run.
  uint64_t now1904 = uint64_t(time(nullptr)) + 2082844800ull;
  EXPECT_LE(created, now1904);
  EXPECT_GE(created + 5, now1904);
  EXPECT_TRUE(MP4SetTrackIntegerProperty(f, t, "mdia.minf.stbl.stsd.*.width", 1280));
  EXPECT_TRUE(MP4SetTrackIntegerProperty(f, t, "mdia.minf.stbl.stsd.*.height", 720));
  EXPECT_EQ(MP4GetTrackVideoWidth(f, t), 1280);
  EXPECT_EQ(MP4GetTrackVideoHeight(f, t), 720);
  uint64_t compat = 0;
  ASSERT_TRUE(MP4GetTrackIntegerProperty(f, t, "mdia.minf.stbl.stsd.*[0].avcC.profile_compatibility", &compat));
  EXPECT_EQ(compat, 0xC0u);
  // The width field of a sample entry has 16 bits, so 65535 is the most it can hold.
  EXPECT_FALSE(MP4SetTrackIntegerProperty(f, t, "mdia.minf.stbl.stsd.*.width", 70000));
  EXPECT_FALSE(MP4GetTrackIntegerProperty(f, t, "no.such.property", &compat));
  MP4Close(f);
  MP4FileHandle r = MP4Read(out.c_str());
  EXPECT_EQ(MP4GetTrackVideoWidth(r, t), 1280);
  MP4Close(r);
  // tkhd follows the grown size: FFmpeg sees a square-pixel 1280x720 track.
  auto s = ProbeStream(out, 0);
  EXPECT_EQ(s["width"], "1280");
  // ffprobe may show a ratio that is not set as N/A or 0:1, so these are accepted beside 1:1.
  EXPECT_EQ(s["sample_aspect_ratio"] == "1:1" || s["sample_aspect_ratio"] == "N/A" || s["sample_aspect_ratio"] == "0:1",
            true)
      << s["sample_aspect_ratio"];
}

TEST(Logging, LevelsAndCallback) {
  LogCapture log;
  MP4LogSetLevel(1);
  EXPECT_EQ(MP4LogGetLevel(), 1);
  MP4GetTrackIntegerProperty(nullptr, 1, "x", nullptr);  // error: bad handle
  EXPECT_TRUE(log.Contains("invalid file handle", MP4_LOG_ERROR));
  MP4LogSetLevel(0);
  // Drops the error logged above, so that the empty list speaks for level 0 alone.
  log.Clear();
  MP4GetTrackTimeScale(nullptr, 1);
  EXPECT_TRUE(log.Lines().empty());  // level 0: nothing at all
  // The level is global, so leaving it at 0 would silence the tests that run after this one.
  MP4LogSetLevel(3);
}

TEST(Api, BadHandlesAndIds) {
  // Each function answers a bad argument with its own failure value: null, 0, false or an invalid
  // constant. MP4Close() has none to check and just has to return.
  EXPECT_EQ(MP4Create(nullptr), nullptr);
  EXPECT_EQ(MP4Read(nullptr), nullptr);
  MP4Close(nullptr);
  EXPECT_EQ(MP4GetNumberOfTracks(nullptr), 0u);
  EXPECT_EQ(MP4FindTrackId(nullptr, 0), 0u);
  EXPECT_EQ(MP4Info(nullptr), nullptr);
  EXPECT_EQ(MP4GetDuration(nullptr), MP4_INVALID_DURATION);
  EXPECT_FALSE(MP4WriteSample(nullptr, 1, nullptr, 0));
  EXPECT_EQ(MP4GetSampleTime(nullptr, 1, 1), MP4_INVALID_TIMESTAMP);
  ScratchDir dir;
  MP4FileHandle f = MP4Create(dir.Path("x.mp4").c_str());
  // Without a fixed duration, each write must give its own.
  MP4TrackId t = MP4AddAudioTrack(f, 48000, MP4_INVALID_DURATION);
  EXPECT_FALSE(MP4WriteSample(f, t, nullptr, 0));       // no fixed duration to fall back on
  EXPECT_TRUE(MP4WriteSample(f, t, nullptr, 0, 1024));  // an empty sample, as MP3 mode writes
  EXPECT_FALSE(MP4WriteSample(f, t + 1, nullptr, 0, 1024));
  // t is an audio track, which takes no H.264 parameter sets.
  EXPECT_FALSE(MP4AddH264SequenceParameterSet(f, t, reinterpret_cast<const uint8_t*>("g"), 1));
  EXPECT_EQ(MP4AddAudioTrack(f, 0, 1024), 0u);
  MP4Close(f);
  MP4FileHandle r = MP4Read(dir.Path("x.mp4").c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(MP4AddAudioTrack(r, 48000, 1024), 0u);  // read-only
  EXPECT_FALSE(MP4WriteSample(r, t, nullptr, 0, 1024));
  // Only the empty sample was stored; the refused writes left nothing behind.
  EXPECT_EQ(MP4GetTrackNumberOfSamples(r, t), 1u);
  MP4Close(r);
}

}  // namespace
