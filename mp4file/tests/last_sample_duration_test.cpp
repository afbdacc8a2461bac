// A written track's last sample lengthened after it was written (a picture that showed through
// a pause): the samples after it follow its new end, in the plain file, in the finished
// crash-safe file and in the crash-safe file read before it was finished, whether the sample's
// fragment had gone out before it was lengthened or not.

#include <gtest/gtest.h>

#include <filesystem>

#include "mp4file/mp4file.h"
#include "test_support.h"

using namespace mp4test;

namespace {

constexpr size_t kBeforePause = 30;
constexpr uint64_t kPauseFactor = 10;  // the last picture before the pause shows ten times longer

// The decode times a reader must see: every sample as written, the one before the pause longer.
std::vector<uint64_t> ExpectedTimes(const std::vector<Sample>& written, size_t count) {
  std::vector<uint64_t> times;
  uint64_t t = 0;
  for (size_t i = 0; i < count; ++i) {
    times.push_back(t);
    t += written[i].duration * (i + 1 == kBeforePause ? kPauseFactor : 1);
  }
  return times;
}

void ExpectTimes(const std::string& file, const std::vector<Sample>& written, size_t count) {
  SCOPED_TRACE(file);
  const std::vector<uint64_t> expected = ExpectedTimes(written, count);
  MP4FileHandle read = MP4Read(file.c_str());
  ASSERT_NE(read, nullptr);
  const std::vector<Sample> samples = ReadAllSamples(read, MP4FindTrackId(read, 0, MP4_VIDEO_TRACK_TYPE));
  MP4Close(read);
  ASSERT_EQ(samples.size(), count);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(samples[i].time, expected[i]) << "sample " << i;
  const std::vector<Packet> packets = ProbePackets(file, 0);
  ASSERT_EQ(packets.size(), count);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(uint64_t(packets[i].dts), expected[i]) << "packet " << i;
  RunResult probe = RunCommand("ffprobe -v warning -show_streams -show_format '" + file + "'");
  EXPECT_EQ(probe.err, "");
  RunResult decode = RunCommand("ffmpeg -nostdin -v error -i '" + file + "' -map 0 -f null -");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.err, "");
}

TEST(LastSampleDuration, SamplesAfterItFollowItsNewEnd) {
  MP4FileHandle source = MP4Read(Media("h264.mp4").c_str());
  ASSERT_NE(source, nullptr);
  const MP4TrackId sourceTrack = MP4FindTrackId(source, 0, MP4_VIDEO_TRACK_TYPE);
  const std::vector<Sample> written = ReadAllSamples(source, sourceTrack);
  ASSERT_GT(written.size(), kBeforePause + 2);

  struct Form {
    const char* name;
    uint32_t flags;
    bool flushBeforeLengthening;  // the sample's fragment is on the disk when it is lengthened
  };
  for (const Form& form : {Form{"plain", 0, false}, Form{"crash-safe, sample still in memory", MP4_CREATE_CRASH_SAFE, false},
                           Form{"crash-safe, sample already out", MP4_CREATE_CRASH_SAFE, true}}) {
    SCOPED_TRACE(form.name);
    ScratchDir dir;
    const std::string path = dir.Path("paused.mp4"), unfinished = dir.Path("unfinished.mp4");
    MP4FileHandle file = MP4Create(path.c_str(), form.flags);
    ASSERT_NE(file, nullptr);
    const MP4TrackId track = MP4CloneTrack(source, sourceTrack, file);
    EXPECT_FALSE(MP4SetLastSampleDuration(file, track, 100));  // nothing written yet
    for (size_t i = 0; i < written.size(); ++i) {
      const Sample& s = written[i];
      ASSERT_TRUE(MP4WriteSample(file, track, s.bytes.data(), uint32_t(s.bytes.size()), s.duration, 0, s.sync));
      if (i + 1 != kBeforePause) continue;
      if (form.flushBeforeLengthening) {
        ASSERT_TRUE(MP4Flush(file));
      }
      ASSERT_TRUE(MP4SetLastSampleDuration(file, track, s.duration * kPauseFactor));
    }
    if (form.flags & MP4_CREATE_CRASH_SAFE) {
      ASSERT_TRUE(MP4Flush(file));
      std::filesystem::copy_file(path, unfinished);
    }
    MP4Close(file);
    ExpectTimes(path, written, written.size());
    if (form.flags & MP4_CREATE_CRASH_SAFE) ExpectTimes(unfinished, written, written.size());
  }
  // A file being read is not written to.
  EXPECT_FALSE(MP4SetLastSampleDuration(source, sourceTrack, 100));
  MP4Close(source);
}

}  // namespace
