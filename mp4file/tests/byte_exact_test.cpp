// Every byte of a written file, under a fixed clock, against a stored hash: a change of the
// layout, of a box or of the order of writes shows here even where every reader still copes.
// A deliberate change of the format updates the hash (and says why in its commit).

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "clock.h"
#include "large_file_policy.h"
#include "mp4file/mp4file.h"
#include "test_support.h"

using namespace mp4test;

namespace {

uint64_t FixedClock() { return 3800000000ull; }  // 2024-05-31, seconds since 1904

// Bytes of a given size from a fixed generator: the content of the media does not matter, only
// that it is the same on every run.
std::vector<uint8_t> Payload(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> b(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& c : b) {
    x = x * 1664525u + 1013904223u;
    c = uint8_t(x >> 24);
  }
  return b;
}

// A recording of every kind the system writes: H.264 with rendering offsets and sync flags,
// AAC, MP3, a data track with changing durations; names, creation times, edits, a sample
// large enough to bypass the write buffer; samples given whole and in pieces.
void WriteReferenceFile(const std::string& path) {
  MP4FileHandle f = MP4Create(path.c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(MP4SetTimeScale(f, 1000));
  ASSERT_TRUE(MP4SetAudioProfileLevel(f, 0x29));
  MP4TrackId video = MP4AddH264VideoTrack(f, 1000, 33, 1280, 720, 0x64, 0x00, 0x1F, 3);
  const uint8_t sps[] = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x10};
  const uint8_t pps[] = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
  ASSERT_TRUE(MP4AddH264SequenceParameterSet(f, video, sps, sizeof sps));
  ASSERT_TRUE(MP4AddH264PictureParameterSet(f, video, pps, sizeof pps));
  ASSERT_TRUE(MP4SetTrackName(f, video, "video_send"));
  ASSERT_TRUE(MP4SetTrackIntegerProperty(f, video, "mdia.mdhd.creationTime", 3800000002ll));
  MP4TrackId aac = MP4AddAudioTrack(f, 48000, 1024);
  const uint8_t asc[] = {0x11, 0x90};
  ASSERT_TRUE(MP4SetTrackESConfiguration(f, aac, asc, sizeof asc));
  ASSERT_TRUE(MP4SetTrackName(f, aac, "audio"));
  MP4TrackId mp3 = MP4AddAudioTrack(f, 16000, 576, MP4_MP3_AUDIO_TYPE);
  MP4TrackId data = MP4AddVideoTrack(f, 1000, 100, 16, 16, MP4_PRIVATE_VIDEO_TYPE);
  ASSERT_TRUE(MP4SetTrackName(f, data, "data"));
  ASSERT_EQ(MP4AddTrackEdit(f, video, 0, MP4_INVALID_TIMESTAMP, 2500), 1u);
  ASSERT_EQ(MP4AddTrackEdit(f, video), 2u);
  ASSERT_EQ(MP4AddTrackEdit(f, aac, 0, 1024), 1u);

  for (uint32_t i = 0; i < 90; ++i) {
    // Pictures in decode order with B-frames: offsets 66 / 0, a sync picture every 30.
    uint32_t size = i == 40 ? 300000 : 800 + (i * 7919) % 20000;
    std::vector<uint8_t> pic = Payload(size, i);
    if (i % 2 == 1) {
      ASSERT_TRUE(MP4WriteSample(f, video, pic.data(), size, 33, i % 3 == 0 ? 66 : 0, i % 30 == 0));
    } else {
      // The same bytes given in pieces (an empty one among them) make the same file.
      const MP4SamplePart parts[] = {{pic.data(), 4}, {pic.data() + 4, 0}, {pic.data() + 4, size - 4}};
      ASSERT_TRUE(MP4WriteSampleParts(f, video, parts, 3, 33, i % 3 == 0 ? 66 : 0, i % 30 == 0));
    }
    for (uint32_t k = 0; k < 2; ++k) {
      std::vector<uint8_t> frame = Payload(200 + (i * 31 + k) % 300, 1000 + i * 2 + k);
      ASSERT_TRUE(MP4WriteSample(f, aac, frame.data(), uint32_t(frame.size())));
    }
    std::vector<uint8_t> frame = Payload(144, 5000 + i);
    ASSERT_TRUE(MP4WriteSample(f, mp3, frame.data(), 144));
    if (i % 10 == 0) {
      std::vector<uint8_t> d = Payload(40 + i, 9000 + i);
      ASSERT_TRUE(MP4WriteSample(f, data, d.data(), uint32_t(d.size()), 100 + i));
    }
  }
  EXPECT_EQ(MP4CloseWithError(f), 0);
}

struct Case {
  const char* name;
  uint64_t largeFileThreshold;  // 0: the real 4 GiB
  const char* sha256;
};

class ByteExact : public ::testing::TestWithParam<Case> {};

TEST_P(ByteExact, WrittenFileMatchesItsHash) {
  const Case& c = GetParam();
  mp4file::SetClockForTesting(FixedClock);
  mp4file::SetLargeFileThresholdForTesting(c.largeFileThreshold);
  ScratchDir dir;
  std::string path = dir.Path("reference.mp4");
  WriteReferenceFile(path);
  mp4file::SetLargeFileThresholdForTesting(0);
  mp4file::SetClockForTesting(nullptr);
  RunResult r = RunCommand("sha256sum '" + path + "' | cut -c1-64");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(c.sha256) + "\n") << "the bytes of the written file changed";
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  EXPECT_EQ(HasBoxPath(bytes, "moov/trak/mdia/minf/stbl/co64"), c.largeFileThreshold != 0);
  // The fixed clock reached the file; the wall clock did not.
  MP4FileHandle rd = MP4Read(path.c_str());
  ASSERT_NE(rd, nullptr);
  uint64_t created = 0;
  ASSERT_TRUE(MP4GetTrackIntegerProperty(rd, 2, "mdia.mdhd.creationTime", &created));
  EXPECT_EQ(created, FixedClock());
  MP4Close(rd);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ByteExact,
    ::testing::Values(Case{"Plain", 0, "10a493d2077933da17dfb46ff0f7b6e15a99b35651e4a8c6d898102d97d2dc2a"},
                      // The 64-bit mdat header and co64 for offsets past a lowered threshold.
                      Case{"Wide", 1u << 20, "76a1dcecbb480370d688ae3b3c72b1f4d5316449bbc2fb6145211d389dcc0810"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
