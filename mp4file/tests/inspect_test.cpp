// The box listing (MP4Inspect, `mctool info --boxes`): exact for a small file, and whatever a
// file cut short still holds.

#include <gtest/gtest.h>

#include "clock.h"
#include "mp4file/mp4file.h"
#include "test_support.h"

using namespace mp4test;

namespace {

// Stands in for the real clock so that the dates in the listing can be compared as text.
uint64_t FixedClock() { return 3800000000ull; }

// Turns a null result into "(null)", which keeps a file that cannot be opened apart from an empty
// one, whose listing is an empty string.
std::string Inspected(const std::string& path) {
  char* text = MP4Inspect(path.c_str());
  if (!text) return "(null)";
  std::string s = text;
  MP4Free(text);
  return s;
}

// A named data track of three samples placed 500 ms late.
std::string SmallFile(const ScratchDir& dir) {
  std::string path = dir.Path("small.mp4");
  // The clock is fixed while the movie and the track are created, and put back before the samples
  // are written.
  mp4file::SetClockForTesting(FixedClock);
  MP4FileHandle f = MP4Create(path.c_str());
  MP4TrackId t = MP4AddVideoTrack(f, 1000, 40, 16, 16, MP4_PRIVATE_VIDEO_TYPE);
  mp4file::SetClockForTesting(nullptr);
  // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_NE(t, MP4_INVALID_TRACK_ID);
  MP4SetTrackName(f, t, "data");
  // Lists as "empty for 500". The edit added after it with default arguments lists as "media 0 for
  // 140", the full length of samples that are not written yet.
  MP4AddTrackEdit(f, t, 0, MP4_INVALID_TIMESTAMP, 500);
  MP4AddTrackEdit(f, t);
  const uint8_t b[3] = {1, 2, 3};
  MP4WriteSample(f, t, b, 3);
  MP4WriteSample(f, t, b, 2);
  MP4WriteSample(f, t, b, 1, 60);
  MP4Close(f);
  return path;
}

TEST(Inspect, ListsEveryBoxOfAFile) {
  ScratchDir dir;
  std::string path = SmallFile(dir);
  // The numbers depend on one another, so a change in one box's size moves the offsets and parent
  // sizes around it. The mdat holds 8 header bytes and 3 + 2 + 1 sample bytes, so its chunk starts
  // at 40 + 8 = 48 and moov at 54. The durations 40 + 40 + 60 make 140, and the 500 ms delay makes
  // the movie 640. The bit rate is 48 bits / 0.14 s, cut to 342.
  const std::string expected =
      "ftyp @0 32 bytes: major isom, minor 512, compatible isom iso2 avc1 mp41\n"
      "free @32 8 bytes\n"
      "mdat @40 14 bytes\n"
      "moov @54 711 bytes\n"
      "  mvhd @62 108 bytes: time scale 1000, duration 640, created 3800000000, modified 3800000000, next track 2\n"
      "  iods @170 21 bytes: audio profile 0xff, visual profile 0xff, 0 track ids\n"
      "  trak @191 574 bytes\n"
      "    tkhd @199 92 bytes: track 1, flags 0x3, duration 640, created 3800000000, 16x16, volume 0x0, layer 0, group "
      "0\n"
      "    edts @291 48 bytes\n"
      "      elst @299 40 bytes: 2 entries: empty for 500, media 0 for 140\n"
      "    mdia @339 406 bytes\n"
      "      mdhd @347 32 bytes: time scale 1000, duration 140, created 3800000000, language und\n"
      "      hdlr @379 45 bytes: vide \"VideoHandler\"\n"
      "      minf @424 321 bytes\n"
      "        vmhd @432 20 bytes\n"
      "        dinf @452 36 bytes\n"
      "          dref @460 28 bytes\n"
      "            url  @476 12 bytes\n"
      "        stbl @488 257 bytes\n"
      "          stsd @496 137 bytes: 1 entries\n"
      "            mp4v @512 121 bytes: 16x16, depth 24, compressor \"\"\n"
      "              esds: ES id 1, object type 0xd0, stream type 4, buffer 3, max 342 bit/s, average 342 bit/s\n"
      "          stts @633 32 bytes: 2 entries: 2 x 40, 1 x 60\n"
      "          stsc @665 28 bytes: 1 entries: chunk 1 on: 3 per chunk\n"
      "          stsz @693 32 bytes: 3 samples: 3, 2, 1\n"
      "          stco @725 20 bytes: 1 chunks: @48\n"
      "    udta @745 20 bytes\n"
      "      name @753 12 bytes: \"data\"\n";
  EXPECT_EQ(Inspected(path), expected);
}

// A recording cut short (a crash before the index was written, or a copy cut at any byte):
// the listing shows what is there and says where it ends.
TEST(Inspect, FileCutShort) {
  ScratchDir dir;
  std::vector<uint8_t> whole = ReadFileBytes(SmallFile(dir));
  std::string cut = dir.Path("cut.mp4");
  // Nothing, part of a box header, the exact end of free, the middle of mdat, the middle of moov,
  // and one byte short of the end.
  for (size_t keep : {size_t(0), size_t(5), size_t(40), size_t(50), size_t(300), whole.size() - 1}) {
    WriteFileBytes(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + ptrdiff_t(keep)));
    std::string got = Inspected(cut);
    // A box header takes 8 bytes, so shorter input can be reported just as trailing bytes.
    if (keep < 8) {
      EXPECT_EQ(got, keep ? std::to_string(keep) + " trailing bytes @0\n" : "") << keep;
      continue;
    }
    EXPECT_EQ(got.rfind("ftyp @0 32 bytes", 0), 0u) << keep << "\n" << got;
    // From here the moov header survives and still gives its full size: 300 bytes kept means 246
    // of 711.
    if (keep > 54) {
      EXPECT_NE(got.find("moov @54 711 bytes\n"), std::string::npos) << got;
      EXPECT_NE(got.find("cut short: " + std::to_string(keep - 54) + " of 711 bytes in the file"), std::string::npos)
          << got;
    }
  }
  EXPECT_EQ(Inspected(dir.Path("missing.mp4")), "(null)");
}

}  // namespace

namespace {

// A crash-safe file while it is written: the moov kept in front and the fragments after it.
TEST(Inspect, FragmentsOfAFileBeingWritten) {
  ScratchDir dir;
  std::string path = dir.Path("live.mp4");
  MP4FileHandle f = MP4Create(path.c_str(), MP4_CREATE_CRASH_SAFE);
  ASSERT_NE(f, nullptr);
  MP4TrackId t = MP4AddVideoTrack(f, 1000, 40, 16, 16, MP4_PRIVATE_VIDEO_TYPE);
  const uint8_t b[5] = {1, 2, 3, 4, 5};
  for (uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(MP4WriteSample(f, t, b, n));
  ASSERT_TRUE(MP4Flush(f));
  // Listed between the flush and the close, while the file still has its fragments.
  std::string got = Inspected(path);
  MP4Close(f);
  // Looks for pieces of text, not a full listing, since the clock is not fixed here. The order of
  // the pieces is not checked.
  for (const char* line : {"moov @", "  mvex @", "    trex @", ": track 1, default duration", "moof @", "  mfhd @",
                           ": sequence 1\n", "  traf @", "    tfhd @", "    trun @",
                           ", 3 samples: 1 bytes for 40, 2 bytes for 40, 3 bytes for 40\n", "mdat @"})
    EXPECT_NE(got.find(line), std::string::npos) << line << "\n" << got;
}

}  // namespace
