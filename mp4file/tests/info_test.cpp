// MP4Info: the exact header and line forms the recording summary parses.

#include <gtest/gtest.h>

#include <clocale>

#include "mp4file/mp4file.h"
#include "test_support.h"

using namespace mp4test;

namespace {

// 61.4 s of 15 fps H.264 Main@3.1 at 812 kbit/s and 61.44 s of 48 kHz AAC LC at 64 kbit/s:
// the worked example of the recording summary.
TEST(Info, ExactListingOfARecording) {
  ScratchDir dir;
  std::string out = dir.Path("info.mp4");
  MP4FileHandle f = MP4Create(out.c_str());
  MP4SetTimeScale(f, 1000);
  MP4TrackId v = MP4AddH264VideoTrack(f, 1000, 1000, 1280, 720, 77, 0x40, 31, 3);
  std::vector<uint8_t> big(6767, 0);
  const uint32_t frames = 921;
  for (uint32_t i = 0; i < frames; ++i) {
    // Differences of a running total, so rounding never accumulates: the first durations are 66,
    // 67 and 67 ms, and the sum is exactly 61400, which gives 921 / 61.4 = 15 fps.
    uint64_t d = uint64_t(i + 1) * 61400 / frames - uint64_t(i) * 61400 / frames;
    // The last sample makes up the total: 6232100 - 6767 * 920 = 6460 bytes, and 6232100 * 8 /
    // 61.4 s is exactly 812 kbit/s.
    uint32_t size = i + 1 < frames ? 6767 : 6232100 - 6767 * (frames - 1);
    ASSERT_TRUE(MP4WriteSample(f, v, big.data(), size, d, 0, i % 30 == 0));
  }
  MP4TrackId a = MP4AddAudioTrack(f, 48000, 1024, MP4_MPEG4_AUDIO_TYPE);
  const uint8_t asc[2] = {0x11, 0x88};
  MP4SetTrackESConfiguration(f, a, asc, 2);
  // No duration is passed, so the track's 1024 applies: 2880 * 1024 / 48000 = 61.44 s. The sizes
  // add up to 491520 bytes, which is 64 kbit/s over that time.
  for (uint32_t i = 0; i < 2880; ++i) ASSERT_TRUE(MP4WriteSample(f, a, big.data(), i < 1920 ? 171 : 170));
  MP4TrackId m = MP4AddAudioTrack(f, 44100, 1152, MP4_MP3_AUDIO_TYPE);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(MP4WriteSample(f, m, big.data(), 418));
  // 0xD0 is the 208 in the listing. Two samples of 100 bytes over 40 + 60 ms give 16 kbit/s and 20
  // fps.
  MP4TrackId d = MP4AddVideoTrack(f, 1000, 1000, 1920, 1080, 0xD0);
  ASSERT_TRUE(MP4WriteSample(f, d, big.data(), 100, 40));
  ASSERT_TRUE(MP4WriteSample(f, d, big.data(), 100, 60));

  const std::string expected =
      "Track\tType\tInfo\n"
      "1\tvideo\tH264 Main@3.1, 61.400 secs, 812 kbps, 1280x720 @ 15.000000 fps\n"
      "2\taudio\tMPEG-4 AAC LC, 61.440 secs, 64 kbps, 48000 Hz\n"
      "3\taudio\tMP3, 2.612 secs, 128 kbps, 44100 Hz\n"
      "4\tvideo\tmp4v(208), 0.100 secs, 16 kbps, 1920x1080 @ 20.000000 fps\n";
  // Before close, as the recorder asks for it.
  char* text = MP4Info(f, 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), expected);
  MP4Free(text);
  // Asking for one track leaves the header line out; asking for an id the file lacks returns null.
  text = MP4Info(f, a);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "2\taudio\tMPEG-4 AAC LC, 61.440 secs, 64 kbps, 48000 Hz\n");
  MP4Free(text);
  EXPECT_EQ(MP4Info(f, 99), nullptr);
  MP4Close(f);

  // And the same after reading the file back.
  MP4FileHandle r = MP4Read(out.c_str());
  ASSERT_NE(r, nullptr);
  text = MP4Info(r);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), expected);
  MP4Free(text);
  MP4Close(r);
}

TEST(Info, EmptyFileHasOnlyTheHeader) {
  ScratchDir dir;
  MP4FileHandle f = MP4Create(dir.Path("e.mp4").c_str());
  char* text = MP4Info(f, 0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Track\tType\tInfo\n");
  MP4Free(text);
  MP4Close(f);
  MP4FileHandle r = MP4Read(dir.Path("e.mp4").c_str());
  ASSERT_NE(r, nullptr);  // a recording with no data is still a valid file
  EXPECT_EQ(MP4GetNumberOfTracks(r), 0u);
  MP4Close(r);
  EXPECT_EQ(RunCommand("ffprobe -v warning '" + dir.Path("e.mp4") + "'").err, "");
}

// With no samples the duration is zero, so the bit rate and frame rate, both divided by it, must
// come out as 0.
TEST(Info, TrackWithoutSamples) {
  ScratchDir dir;
  MP4FileHandle f = MP4Create(dir.Path("z.mp4").c_str());
  MP4AddH264VideoTrack(f, 1000, 1000, 640, 360, 66, 0xC0, 30, 3);
  char* text = MP4Info(f, 0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Track\tType\tInfo\n1\tvideo\tH264 Baseline@3.0, 0.000 secs, 0 kbps, 640x360 @ 0.000000 fps\n");
  MP4Free(text);
  MP4Close(f);
}

}  // namespace
