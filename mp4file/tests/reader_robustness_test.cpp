// The reader on hostile input: cut files, flipped bytes and the classic MP4 parser bugs
// (size underflow, count x size overflow, huge allocations, avcC/esds over-reads). Every
// case must end in a clean failure or a file that can be walked; ASan + UBSan run these in CI.

#include <gtest/gtest.h>

#include <random>

#include "byte_source.h"
#include "inspect.h"
#include "mp4_file.h"
#include "test_support.h"
#include "walk.h"

using namespace mp4test;

namespace {

// Opens bytes from memory and walks everything; returns whether the file opened. The box
// listing is made of every input too, opened or not.
bool OpenAndWalk(const std::vector<uint8_t>& bytes) {
  auto source = mp4file::MakeMemorySource(bytes.data(), bytes.size());
  if (source) {
    EXPECT_FALSE(mp4file::Inspect(*source).empty() && bytes.size() >= 8);
  }
  auto f = mp4file::Mp4File::Read(mp4file::MakeMemorySource(bytes.data(), bytes.size()), "mem");
  if (!f) return false;
  MP4FileHandle h = f.release();
  mp4walk::WalkFile(h);
  MP4Close(h);
  return true;
}

std::vector<uint8_t> OwnFile() {
  static std::vector<uint8_t> bytes = [] {
    ScratchDir dir;
    std::string out = dir.Path("own.mp4");
    MP4FileHandle v = MP4Read(Media("h264_bf.mp4").c_str());
    MP4FileHandle a = MP4Read(Media("aac.mp4").c_str());
    MP4FileHandle f = MP4Create(out.c_str());
    MP4CopyTrack(v, MP4FindTrackId(v, 0, "vide"), f);
    MP4CopyTrack(a, MP4FindTrackId(a, 0, "soun"), f);
    MP4TrackId d = MP4AddVideoTrack(f, 1000, 1000, 10, 10, 0xD0);
    MP4SetTrackName(f, d, "pd_ucf");
    uint8_t x[3] = {1, 2, 3};
    MP4WriteSample(f, d, x, 3, 10);
    MP4Close(v);
    MP4Close(a);
    MP4Close(f);
    return ReadFileBytes(out);
  }();
  return bytes;
}

size_t FindBox(const std::vector<uint8_t>& b, const char* type) {
  for (size_t i = 4; i + 4 <= b.size(); ++i)
    if (std::memcmp(&b[i], type, 4) == 0) return i - 4;
  return std::string::npos;
}

TEST(Robustness, OwnAndFfmpegFilesOpen) {
  LogCapture log;
  EXPECT_TRUE(OpenAndWalk(OwnFile()));
  EXPECT_TRUE(OpenAndWalk(ReadFileBytes(Media("av.mp4"))));
  EXPECT_FALSE(log.Contains("MP4Read:", MP4_LOG_ERROR));  // walking past the last sample is logged, reading is not
}

TEST(Robustness, EveryTruncationFailsCleanly) {
  LogCapture log;
  for (const std::vector<uint8_t>& full : {OwnFile(), ReadFileBytes(Media("av.mp4"))}) {
    size_t moov = FindBox(full, "moov");
    ASSERT_NE(moov, std::string::npos);
    // Coarse steps through the media, every byte through the header region.
    for (size_t len = 0; len < full.size(); len += (len + 600 < moov || len > moov + 4000) ? 997 : 1) {
      std::vector<uint8_t> cut(full.begin(), full.begin() + long(len));
      bool opened = OpenAndWalk(cut);
      if (!opened) {
        EXPECT_TRUE(log.Contains("MP4Read:", MP4_LOG_ERROR)) << len;
      }
      log.Clear();
    }
  }
}

TEST(Robustness, RandomMutationsOfTheMovieHeader) {
  LogCapture log;
  std::mt19937 rng(1234);
  for (const std::vector<uint8_t>& full : {OwnFile(), ReadFileBytes(Media("av.mp4"))}) {
    size_t moov = FindBox(full, "moov");
    for (int iter = 0; iter < 3000; ++iter) {
      std::vector<uint8_t> m = full;
      int flips = 1 + int(rng() % 8);
      for (int k = 0; k < flips; ++k) {
        size_t at = moov + rng() % (m.size() - moov);
        switch (rng() % 4) {
          case 0:
            m[at] ^= uint8_t(1u << (rng() % 8));
            break;
          case 1:
            m[at] = 0xFF;
            break;
          case 2:
            m[at] = 0;
            break;
          default:
            m[at] = uint8_t(rng());
            break;
        }
      }
      OpenAndWalk(m);
    }
    log.Clear();
  }
}

// Patches a 32-bit field at the start of a box's body (after the header and skip bytes).
std::vector<uint8_t> Patch32(std::vector<uint8_t> b, const char* box, size_t at, uint32_t value) {
  size_t p = FindBox(b, box);
  EXPECT_NE(p, std::string::npos) << box;
  if (p == std::string::npos) return b;
  mp4file::StoreBE32(&b[p + at], value);
  return b;
}

TEST(Robustness, ClassicParserBugsAreImpossible) {
  LogCapture log;
  const std::vector<uint8_t> own = OwnFile();
  // Box size smaller than its header inside moov.
  OpenAndWalk(Patch32(own, "stbl", 0, 4));
  OpenAndWalk(Patch32(own, "trak", 0, 7));
  OpenAndWalk(Patch32(own, "moov", 0, 0xFFFFFFFF));
  // Entry counts whose count x entry size overflows 32 bits.
  OpenAndWalk(Patch32(own, "stts", 12, 0x20000001));
  OpenAndWalk(Patch32(own, "stsz", 16, 0x40000001));
  OpenAndWalk(Patch32(own, "stsc", 12, 0x15555556));
  OpenAndWalk(Patch32(own, "stco", 12, 0x40000001));
  OpenAndWalk(Patch32(own, "stss", 12, 0xFFFFFFFF));
  OpenAndWalk(Patch32(own, "ctts", 12, 0xFFFFFFFF));
  OpenAndWalk(Patch32(own, "stsd", 12, 0xFFFFFFFF));
  // A constant sample size with a huge count: would ask for gigabytes of tables.
  std::vector<uint8_t> m = Patch32(own, "stsz", 12, 1);
  m = Patch32(m, "stsz", 16, 0xFFFFFFF0);
  EXPECT_TRUE(OpenAndWalk(m));  // the broken track is left out, the others stay
  EXPECT_TRUE(log.Contains("track left out", MP4_LOG_ERROR));
  // A sample size as large as 32 bits allow: refused before any allocation.
  log.Clear();
  m = Patch32(own, "stsz", 12, 0xFFFFFFFF);
  m = Patch32(m, "stsz", 16, 1);
  OpenAndWalk(m);
  // Chunk offsets past the end of the file: every read fails cleanly.
  m = Patch32(own, "stco", 16, 0xFFFFFF00);
  EXPECT_TRUE(OpenAndWalk(m));
  EXPECT_TRUE(log.Contains("outside the file", MP4_LOG_ERROR));
  // avcC parameter set lengths past the box.
  size_t avcc = FindBox(own, "avcC");
  ASSERT_NE(avcc, std::string::npos);
  m = own;
  m[avcc + 8 + 6] = 0xFF;
  m[avcc + 8 + 7] = 0xFF;
  EXPECT_TRUE(OpenAndWalk(m));  // the video track is left out
  m = own;
  m[avcc + 8 + 5] = 0xFF;  // 31 SPS announced
  OpenAndWalk(m);
  // esds descriptor lengths past the box.
  size_t esds = FindBox(own, "esds");
  ASSERT_NE(esds, std::string::npos);
  m = own;
  m[esds + 12 + 1] = 0x7F;
  OpenAndWalk(m);
  m = own;
  for (int i = 0; i < 4; ++i) m[esds + 12 + 1 + i] = 0xFF;
  OpenAndWalk(m);
  // 64-bit box size beyond the file.
  m = own;
  size_t mdat = FindBox(m, "mdat");
  mp4file::StoreBE32(&m[mdat], 1);
  OpenAndWalk(m);
}

TEST(Robustness, NotAnMp4) {
  LogCapture log;
  EXPECT_FALSE(OpenAndWalk({}));
  EXPECT_FALSE(OpenAndWalk({'h', 'e', 'l', 'l', 'o'}));
  std::vector<uint8_t> junk(10000);
  std::mt19937 rng(5);
  for (auto& b : junk) b = uint8_t(rng());
  EXPECT_FALSE(OpenAndWalk(junk));
  EXPECT_EQ(MP4Read("/nonexistent/file.mp4"), nullptr);
  EXPECT_TRUE(log.Contains("MP4Read: cannot open", MP4_LOG_ERROR));
  EXPECT_EQ(MP4Read("/tmp"), nullptr);
}

}  // namespace
