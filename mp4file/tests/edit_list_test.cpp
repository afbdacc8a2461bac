// Edit lists (written, read back, honoured by ffmpeg) and the per-handle write error.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "mp4file/mp4file.h"
#include "test_support.h"

using namespace mp4test;

namespace {

struct Edit {
  MP4Timestamp start;
  MP4Duration duration;
};

std::vector<Edit> EditsOf(MP4FileHandle f, MP4TrackId t) {
  std::vector<Edit> out;
  uint32_t n = MP4GetTrackNumberOfEdits(f, t);
  for (MP4EditId e = 1; e <= n; ++e)
    out.push_back({MP4GetTrackEditMediaStart(f, t, e), MP4GetTrackEditDuration(f, t, e)});
  return out;
}

// The first n values ffprobe lists for entry (e.g. "frame=pts_time") of the streams sel selects.
std::vector<std::string> ProbeValues(const std::string& file, const std::string& sel, const std::string& entry,
                                     size_t n) {
  RunResult r =
      RunCommand("ffprobe -v error -select_streams " + sel + " -show_entries " + entry + " -of csv=p=0 '" + file + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  size_t pos = 0;
  while (out.size() < n && pos < r.out.size()) {
    size_t end = r.out.find('\n', pos);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(pos, end - pos);
    pos = end + 1;
    line = line.substr(0, line.find(','));  // side data follows the value
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

bool operator==(const Edit& a, const Edit& b) { return a.start == b.start && a.duration == b.duration; }

void PrintTo(const Edit& e, std::ostream* os) { *os << "{" << e.start << ", " << e.duration << "}"; }

// Writes a file with one 0xD0 track of n 40 ms samples at time scale 1000 (movie 1000 too).
MP4TrackId DataTrack(MP4FileHandle f, int n) {
  MP4TrackId t = MP4AddVideoTrack(f, 1000, 40, 16, 16, MP4_PRIVATE_VIDEO_TYPE);
  uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < n; ++i) EXPECT_TRUE(MP4WriteSample(f, t, b, sizeof b));
  return t;
}

TEST(EditList, WrittenAndReadBack) {
  ScratchDir dir;
  std::string path = dir.Path("e.mp4");
  MP4FileHandle f = MP4Create(path.c_str());
  ASSERT_NE(f, nullptr);
  MP4TrackId t = DataTrack(f, 50);  // 2000 ms of media
  MP4TrackId plain = DataTrack(f, 10);
  // Appends, then an insert in front: ids are positions.
  EXPECT_EQ(MP4AddTrackEdit(f, t, MP4_INVALID_EDIT_ID, 200), 1u);           // media edit, duration at close
  EXPECT_EQ(MP4AddTrackEdit(f, t, 1, MP4_INVALID_TIMESTAMP, 2500), 1u);     // empty edit before it
  EXPECT_EQ(MP4AddTrackEdit(f, t, MP4_INVALID_EDIT_ID, 0, 300, true), 3u);  // a dwell at the end
  EXPECT_EQ(MP4AddTrackEdit(f, t, 5, 0, 10), MP4_INVALID_EDIT_ID);          // no such position
  EXPECT_EQ(MP4GetTrackNumberOfEdits(f, t), 3u);
  EXPECT_EQ(MP4GetTrackEditDuration(f, t, 2), 0u);  // resolved only when the file is finished
  ASSERT_TRUE(MP4SetTrackEditDuration(f, t, 3, 400));
  EXPECT_FALSE(MP4SetTrackEditDuration(f, t, 4, 400));
  EXPECT_FALSE(MP4SetTrackEditMediaStart(f, t, 0, 0));
  EXPECT_EQ(MP4GetTrackEditMediaStart(f, t, 9), MP4_INVALID_TIMESTAMP);
  EXPECT_EQ(MP4GetTrackEditDuration(f, t, 9), MP4_INVALID_DURATION);
  EXPECT_EQ(MP4GetTrackNumberOfEdits(f, plain), 0u);
  MP4Close(f);

  MP4FileHandle r = MP4Read(path.c_str());
  ASSERT_NE(r, nullptr);
  std::vector<Edit> expect = {{MP4_INVALID_TIMESTAMP, 2500}, {200, 1800}, {0, 400}};
  EXPECT_EQ(EditsOf(r, t), expect);
  EXPECT_EQ(MP4GetTrackNumberOfEdits(r, plain), 0u);
  // The track lasts as long as its edits; the sample table is as without them.
  EXPECT_EQ(MP4GetTrackDuration(r, t), 2000u);
  EXPECT_EQ(MP4GetDuration(r), 2500u + 1800 + 400);
  EXPECT_EQ(MP4AddTrackEdit(r, t), MP4_INVALID_EDIT_ID);  // read handles stay as read
  MP4Close(r);

  std::vector<uint8_t> bytes = ReadFileBytes(path);
  EXPECT_TRUE(HasBoxPath(bytes, "moov/trak/edts/elst"));
}

TEST(EditList, SixtyFourBitValuesUseVersion1) {
  ScratchDir dir;
  std::string path = dir.Path("v1.mp4");
  MP4FileHandle f = MP4Create(path.c_str());
  MP4TrackId t = DataTrack(f, 3);
  MP4AddTrackEdit(f, t, 0, MP4_INVALID_TIMESTAMP, 5000000000ull);  // 58 days at 1000/s
  MP4AddTrackEdit(f, t, 0, 0, 120);
  MP4Close(f);
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  const uint8_t elst[4] = {'e', 'l', 's', 't'};
  auto at = std::search(bytes.begin(), bytes.end(), elst, elst + 4);
  ASSERT_NE(at, bytes.end());
  EXPECT_EQ(at[4], 1);  // version
  MP4FileHandle r = MP4Read(path.c_str());
  ASSERT_NE(r, nullptr);
  std::vector<Edit> expect = {{MP4_INVALID_TIMESTAMP, 5000000000ull}, {0, 120}};
  EXPECT_EQ(EditsOf(r, t), expect);
  MP4Close(r);
}

// A damaged elst costs the track its edits only.
TEST(EditList, MalformedElstIsIgnored) {
  ScratchDir dir;
  std::string path = dir.Path("bad.mp4");
  MP4FileHandle f = MP4Create(path.c_str());
  MP4TrackId t = DataTrack(f, 3);
  MP4AddTrackEdit(f, t, 0, MP4_INVALID_TIMESTAMP, 100);
  MP4Close(f);
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  const uint8_t elst[4] = {'e', 'l', 's', 't'};
  auto at = std::search(bytes.begin(), bytes.end(), elst, elst + 4);
  ASSERT_NE(at, bytes.end());
  for (uint8_t version : {0, 7}) {
    at[4] = version;
    if (version == 0) std::memset(&at[8], 0xFF, 4);  // an entry count far past the box
    WriteFileBytes(path, bytes);
    LogCapture log;
    MP4FileHandle r = MP4Read(path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(MP4GetTrackNumberOfSamples(r, t), 3u);
    EXPECT_EQ(MP4GetTrackNumberOfEdits(r, t), 0u);
    EXPECT_TRUE(log.Contains("malformed elst", MP4_LOG_WARNING));
    MP4Close(r);
  }
}

// ffmpeg presents the tracks as the edits say: the video 2.5 s late, the audio's first frame
// (the encoder's priming) skipped, and nothing it decodes is in error.
TEST(EditList, HonouredByFfmpeg) {
  ScratchDir dir;
  std::string path = dir.Path("late.mp4");
  MP4FileHandle v = MP4Read(Media("h264.mp4").c_str());
  MP4FileHandle a = MP4Read(Media("aac.mp4").c_str());
  ASSERT_NE(v, nullptr);
  ASSERT_NE(a, nullptr);
  MP4FileHandle f = MP4Create(path.c_str());
  MP4SetTimeScale(f, 1000);
  MP4TrackId tv = MP4CopyTrack(v, MP4FindTrackId(v, 0, "vide"), f);
  MP4TrackId ta = MP4CopyTrack(a, MP4FindTrackId(a, 0, "soun"), f);
  ASSERT_EQ(MP4GetTrackNumberOfEdits(f, tv), 0u);  // copies carry no edits
  ASSERT_EQ(MP4AddTrackEdit(f, tv, 0, MP4_INVALID_TIMESTAMP, 2500), 1u);
  ASSERT_EQ(MP4AddTrackEdit(f, tv), 2u);
  ASSERT_EQ(MP4AddTrackEdit(f, ta, 0, 1024), 1u);
  MP4Close(f);
  MP4Close(v);
  MP4Close(a);

  EXPECT_EQ(ProbeValues(path, "v", "frame=pts_time", 2), (std::vector<std::string>{"2.500000", "2.533333"}));
  EXPECT_EQ(ProbeValues(path, "a", "packet=pts", 2), (std::vector<std::string>{"-1024", "0"}));
  EXPECT_EQ(ProbeValues(path, "a", "frame=pts", 1), (std::vector<std::string>{"0"}));
  RunResult decode = RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -map 0 -f null -");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.err, "");
}

TEST(FileError, IsTheHandlesOwn) {
  ScratchDir dir;
  std::string good = dir.Path("good.mp4");
  MP4FileHandle full = MP4Create("/dev/full");
  MP4FileHandle ok = MP4Create(good.c_str());
  ASSERT_NE(full, nullptr);
  ASSERT_NE(ok, nullptr);
  MP4TrackId tf = DataTrack(full, 0), to = DataTrack(ok, 0);
  EXPECT_EQ(MP4GetFileError(full), 0);  // nothing has reached the disk yet
  std::vector<uint8_t> big(200 * 1024, 7);
  bool failed = false;
  for (int i = 0; i < 10 && !failed; ++i) {  // the first write that reaches the kernel fails
    failed = !MP4WriteSample(full, tf, big.data(), uint32_t(big.size()));
    EXPECT_TRUE(MP4WriteSample(ok, to, big.data(), uint32_t(big.size())));
    EXPECT_EQ(MP4GetFileError(full), failed ? ENOSPC : 0);
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(MP4GetFileError(ok), 0);
  EXPECT_FALSE(MP4WriteSample(full, tf, big.data(), 10));
  EXPECT_EQ(MP4GetFileError(full), ENOSPC);  // sticky
  EXPECT_EQ(MP4CloseWithError(full), ENOSPC);
  EXPECT_EQ(MP4CloseWithError(ok), 0);
  EXPECT_EQ(MP4GetFileError(nullptr), EBADF);
  MP4FileHandle r = MP4Read(good.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(MP4GetFileError(r), 0);
  EXPECT_EQ(MP4CloseWithError(r), 0);
}

// Everything still buffered when the close comes: only the close can say the file is lost.
TEST(FileError, FailureDuringCloseIsReturned) {
  LogCapture log;  // the failure is logged at error level; keep it out of the test output
  MP4FileHandle f = MP4Create("/dev/full");
  ASSERT_NE(f, nullptr);
  DataTrack(f, 10);
  EXPECT_EQ(MP4GetFileError(f), 0);
  EXPECT_EQ(MP4CloseWithError(f), ENOSPC);
}

}  // namespace
