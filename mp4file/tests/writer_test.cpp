// The writing side: failed writes are reported, the 64-bit switch, the layout of a written file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "file_writer.h"
#include "large_file_policy.h"
#include "mp4file/mp4file.h"
#include "test_support.h"

using namespace mp4test;

namespace {

bool HasWriteFailedLine(const LogCapture& log) {
  for (const LogLine& l : log.Lines()) {
    if (l.level != MP4_LOG_ERROR) continue;
    // The host's bridge looks at the first 200 characters only.
    if (l.text.find("write failed") != std::string::npos) {
      EXPECT_LE(l.text.find("write failed") + 12, 200u);
    }
    // "<routine>: write failed (<reason>)": a name, a colon, then the words, near the start.
    size_t colon = l.text.find(": write failed (");
    if (colon != std::string::npos && colon > 0 && colon < 20) return true;
  }
  return false;
}

TEST(DiskFull, SampleWritesReportWriteFailed) {
  LogCapture log;
  MP4FileHandle f = MP4Create("/dev/full");
  ASSERT_NE(f, nullptr);  // the header sits in the buffer until the first flush
  MP4TrackId t = MP4AddVideoTrack(f, 1000, 1000, 16, 16, 0xD0);
  std::vector<uint8_t> sample(200 * 1024, 0x55);  // the sample that completes a buffer block goes out with it
  bool failed = false;
  for (int i = 0; i < 10 && !failed; ++i) failed = !MP4WriteSample(f, t, sample.data(), uint32_t(sample.size()), 40);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(HasWriteFailedLine(log));
  EXPECT_TRUE(log.Contains("write failed (No space left on device)", MP4_LOG_ERROR));
  // Later writes keep failing, and say so: the file can no longer be trusted.
  log.Clear();
  EXPECT_FALSE(MP4WriteSample(f, t, sample.data(), 10, 40));
  EXPECT_TRUE(HasWriteFailedLine(log));
  MP4Close(f);
}

TEST(DiskFull, BufferedFlushReportsWriteFailed) {
  LogCapture log;
  MP4FileHandle f = MP4Create("/dev/full");
  ASSERT_NE(f, nullptr);
  MP4TrackId t = MP4AddAudioTrack(f, 48000, 1024);
  std::vector<uint8_t> frame(300, 1);
  bool failed = false;
  // Small samples are buffered; the flush when the buffer fills is what fails.
  for (int i = 0; i < 10000 && !failed; ++i) failed = !MP4WriteSample(f, t, frame.data(), uint32_t(frame.size()));
  EXPECT_TRUE(failed);
  EXPECT_TRUE(log.Contains("FlushBuffer: write failed (No space left on device)", MP4_LOG_ERROR));
  MP4Close(f);
}

TEST(DiskFull, CloseReportsWriteFailed) {
  LogCapture log;
  MP4FileHandle f = MP4Create("/dev/full");
  ASSERT_NE(f, nullptr);
  MP4TrackId t = MP4AddAudioTrack(f, 48000, 1024);
  uint8_t frame[4] = {0x00, 0xD0, 0x00, 0x07};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(MP4WriteSample(f, t, frame, 4));  // all still in the buffer
  EXPECT_FALSE(HasWriteFailedLine(log));
  MP4Close(f);
  EXPECT_TRUE(HasWriteFailedLine(log));
}

TEST(DiskFull, OtherFailuresDoNotSayWriteFailed) {
  LogCapture log;
  EXPECT_EQ(MP4Create("/nonexistent/dir/x.mp4"), nullptr);
  EXPECT_TRUE(log.Contains("MP4Create: cannot create", MP4_LOG_ERROR));
  EXPECT_FALSE(log.Contains("write failed"));
}

TEST(FileWriter, EveryPathReachesTheFile) {
  ScratchDir dir;
  std::string path = dir.Path("w.bin");
  auto w = mp4file::FileWriter::Create(path.c_str());
  ASSERT_NE(w, nullptr);
  std::vector<uint8_t> expect;
  auto put = [&](size_t n, uint8_t v) {
    std::vector<uint8_t> b(n, v);
    ASSERT_TRUE(w->Write(b.data(), n));
    expect.insert(expect.end(), b.begin(), b.end());
  };
  const size_t B = mp4file::FileWriter::kBufferSize;
  auto onDisk = [&] {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : size_t(-1);
  };
  put(10, 1);
  put(B - 20, 2);  // still buffered
  EXPECT_EQ(onDisk(), 0u);
  put(30, 3);  // completes the block: out with the buffer, the tail stays
  EXPECT_EQ(onDisk(), B);
  put(3 * B + 7, 4);  // whole blocks of the sample go out with the buffer, uncopied
  EXPECT_EQ(onDisk(), 4 * B);
  uint8_t early[4];
  ASSERT_TRUE(w->ReadAt(B + 5, early, 4));  // flushes: the file ends off a block boundary
  EXPECT_EQ(onDisk(), expect.size());
  put(B, 5);  // the next write ends on a boundary again
  EXPECT_EQ(onDisk() % B, 0u);
  EXPECT_EQ(onDisk(), 5 * B);
  put(5, 6);
  EXPECT_EQ(w->Position(), expect.size());
  uint8_t patch[3] = {9, 9, 9};
  ASSERT_TRUE(w->Patch(2, patch, 3));                  // already on disk
  ASSERT_TRUE(w->Patch(expect.size() - 3, patch, 3));  // still in the buffer
  std::memcpy(expect.data() + 2, patch, 3);
  std::memcpy(expect.data() + expect.size() - 3, patch, 3);
  uint8_t back[3];
  ASSERT_TRUE(w->ReadAt(expect.size() - 3, back, 3));
  EXPECT_EQ(0, std::memcmp(back, patch, 3));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(ReadFileBytes(path), expect);
}

// Random sizes from random source alignments, now and then one of several blocks: every path of
// the buffer mixed.
TEST(FileWriter, RandomWritesKeepEveryByte) {
  ScratchDir dir;
  std::string path = dir.Path("r.bin");
  auto w = mp4file::FileWriter::Create(path.c_str());
  ASSERT_NE(w, nullptr);
  std::vector<uint8_t> pool(4 << 20);
  for (size_t i = 0; i < pool.size(); ++i) pool[i] = uint8_t(i * 131 + (i >> 9));
  std::vector<uint8_t> expect;
  uint32_t x = 12345;
  for (int i = 0; i < 3000; ++i) {
    x = x * 1664525u + 1013904223u;
    size_t n = i % 200 == 0 ? (x >> 4) % (3 << 20) : (x >> 8) % 70000;
    size_t at = (x >> 3) % (pool.size() - n);
    ASSERT_TRUE(w->Write(pool.data() + at, n));
    expect.insert(expect.end(), pool.begin() + long(at), pool.begin() + long(at + n));
  }
  ASSERT_TRUE(w->Close());
  EXPECT_TRUE(ReadFileBytes(path) == expect);
}

// Whether the file's pages in [from, to) are all out of the page cache.
bool NoPageCached(const std::string& path, uint64_t from, uint64_t to) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, size_t(to), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return false;
  std::vector<unsigned char> resident((size_t(to) + page - 1) / page);
  const bool ok = ::mincore(map, size_t(to), resident.data()) == 0;
  ::munmap(map, size_t(to));
  for (size_t i = size_t(from / page); ok && i < size_t(to / page); ++i)
    if (resident[i] & 1) return false;
  return ok;
}

// The file system takes direct writes, as the jobs then make them.
bool TakesDirectWrites(const std::string& path) {
  struct statx st;
  return ::statx(AT_FDCWD, path.c_str(), 0, STATX_DIOALIGN, &st) == 0 && (st.stx_mask & STATX_DIOALIGN) &&
         st.stx_dio_offset_align != 0 && 4096 % st.stx_dio_offset_align == 0;
}

// The jobs a fragmented file is written with: pieces appended from any offset, then overwrites
// (one inside the appended bytes, as a fragment's index is), the writer's own writes between.
// Each job's whole pages that nothing overwrites go to the disk without the page cache where the
// file system allows it; every byte lands where it belongs either way.
TEST(FileWriter, AppendedJobsKeepEveryByte) {
  ScratchDir dir;
  const std::string path = dir.Path("jobs.bin");
  auto w = mp4file::FileWriter::Create(path.c_str());
  ASSERT_NE(w, nullptr);
  const bool direct = TakesDirectWrites(path);
  std::vector<uint8_t> source(6 << 20);
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7 + (i >> 11));
  std::vector<uint8_t> expect;
  constexpr size_t kToPage = ~size_t(0);  // as many as reach the next page boundary
  struct Case {
    size_t before;      // written by the writer itself first
    size_t pieces;      // the job's pieces, of sizes varying around size / pieces
    size_t size;        // bytes appended
    size_t overwrite;   // bytes overwritten at the job's start
  };
  const Case cases[] = {
      {1000, 40, (5 << 20) + 123, 3000},  // off a page boundary, the index over its first page
      {0, 1, 4096 * 300, 5000},           // from where the writer left off, the index over two pages
      {kToPage, 7, 4096 * 64, 8},        // a job that starts on a page boundary
      {17, 3, 2000, 100},                 // smaller than a page
      {5, 200, 3 << 20, 4096},            // many pieces
  };
  size_t at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("a job of " + std::to_string(c.size) + " bytes after " + std::to_string(expect.size()));
    const size_t before = c.before == kToPage ? (4096 - w->Position() % 4096) % 4096 : c.before;
    ASSERT_TRUE(w->Write(source.data(), before));
    expect.insert(expect.end(), source.begin(), source.begin() + long(before));
    const uint64_t start = w->Position();
    std::vector<mp4file::FileWriter::Piece> pieces;
    for (size_t done = 0, i = 0; done < c.size; ++i) {
      const size_t n = std::min(c.size - done, c.size / c.pieces + (i % 3) * 97);
      pieces.push_back({source.data() + (at + done) % (source.size() - n), n});
      expect.insert(expect.end(), pieces.back().bytes, pieces.back().bytes + n);
      done += n;
    }
    at += 4099;
    mp4file::FileWriter::Overwrite overwrites[2];
    overwrites[0] = {0, std::vector<uint8_t>(64, 0xEE), true};  // the file's first bytes
    overwrites[1] = {start, std::vector<uint8_t>(c.overwrite, 0xAB), false};
    std::fill(expect.begin(), expect.begin() + 64, 0xEE);
    std::fill(expect.begin() + long(start), expect.begin() + long(start + c.overwrite), 0xAB);
    ASSERT_TRUE(w->AppendSyncThenOverwrite(std::move(pieces), overwrites, 2));
    ASSERT_EQ(w->Settle(), mp4file::FileWriter::Settled::kDone);
    const uint64_t wholeFrom = (start + c.overwrite + 4095) / 4096 * 4096, wholeTo = (start + c.size) / 4096 * 4096;
    if (direct && wholeFrom < wholeTo) EXPECT_TRUE(NoPageCached(path, wholeFrom, wholeTo));
  }
  uint8_t back[64];
  ASSERT_TRUE(w->ReadAt(expect.size() - 64, back, 64));  // what is on the disk reads back
  EXPECT_EQ(0, std::memcmp(back, expect.data() + expect.size() - 64, 64));
  ASSERT_TRUE(w->Write(source.data(), 10));
  expect.insert(expect.end(), source.begin(), source.begin() + 10);
  ASSERT_TRUE(w->Close());
  EXPECT_TRUE(ReadFileBytes(path) == expect);
}

// What the writer's direct writes meet in the failure cases below, and how many it made.
std::atomic<int> g_directCalls{0};
ssize_t DirectRefused(int, const void*, size_t, off_t) {
  ++g_directCalls;
  errno = EINVAL;  // a file system that reports direct I/O and then refuses it
  return -1;
}
ssize_t DirectFullOnce(int fd, const void* data, size_t size, off_t at) {
  if (g_directCalls++ == 0) {
    errno = ENOSPC;  // fails whole, as near a full disk
    return -1;
  }
  return ::pwrite(fd, data, size, at);
}
ssize_t DirectShort(int fd, const void* data, size_t size, off_t at) {
  ++g_directCalls;
  return ::pwrite(fd, data, size > 8192 ? size / 2 : size, at);  // half of it, as a full disk may
}

// A direct write refused, failed or cut short loses nothing: its bytes take the page cache's
// way. Only a refusal stops the direct writes for the file; after a failure the next job tries
// them again.
TEST(FileWriter, FailedDirectWritesGoThroughThePageCache) {
  struct Case {
    const char* name;
    mp4file::DirectWriteFunction write;
    bool directAfter;  // the second job writes directly again
  };
  const Case cases[] = {
      {"refused", DirectRefused, false},
      {"disk full once", DirectFullOnce, true},
      {"stops short", DirectShort, true},
  };
  struct Restore {
    ~Restore() { mp4file::SetDirectWriteFunctionForTesting(nullptr); }
  } restore;
  std::vector<uint8_t> source(4 << 20);
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 13 + (i >> 12));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.Path("failing.bin");
    auto w = mp4file::FileWriter::Create(path.c_str());
    ASSERT_NE(w, nullptr);
    if (!TakesDirectWrites(path)) GTEST_SKIP() << "the scratch file system takes no direct writes";
    mp4file::SetDirectWriteFunctionForTesting(c.write);
    g_directCalls = 0;
    std::vector<uint8_t> expect;
    int callsInFirstJob = 0;
    for (int job = 0; job < 2; ++job) {
      ASSERT_TRUE(w->Write(source.data(), 777));
      expect.insert(expect.end(), source.begin(), source.begin() + 777);
      const size_t size = (3 << 20) + 123 * size_t(job + 1);
      std::vector<mp4file::FileWriter::Piece> pieces{{source.data() + 5, size / 3}, {source.data() + 9, size - size / 3}};
      for (const auto& piece : pieces) expect.insert(expect.end(), piece.bytes, piece.bytes + piece.size);
      ASSERT_TRUE(w->AppendSyncThenOverwrite(std::move(pieces), nullptr, 0));
      ASSERT_EQ(w->Settle(), mp4file::FileWriter::Settled::kDone);
      if (job == 0) callsInFirstJob = g_directCalls;
    }
    EXPECT_GT(callsInFirstJob, 0);
    EXPECT_EQ(g_directCalls > callsInFirstJob, c.directAfter);
    ASSERT_TRUE(w->Close());
    EXPECT_TRUE(ReadFileBytes(path) == expect);
  }
}

class LargeFile : public ::testing::Test {
 protected:
  void TearDown() override { mp4file::SetLargeFileThresholdForTesting(0); }
  ScratchDir dir_;
};

// With the threshold lowered to 64 KiB, a 300 KiB file is "large": the mdat header becomes
// 64-bit and the chunk offsets co64, without any create flag.
TEST_F(LargeFile, SwitchesTo64BitPastTheThreshold) {
  mp4file::SetLargeFileThresholdForTesting(64 * 1024);
  MP4FileHandle src = MP4Read(Media("aac.mp4").c_str());
  ASSERT_NE(src, nullptr);
  MP4TrackId sa = MP4FindTrackId(src, 0, "soun");
  std::string out = dir_.Path("big.mp4");
  MP4FileHandle dst = MP4Create(out.c_str(), 0);
  MP4TrackId t = MP4CloneTrack(src, sa, dst);
  uint32_t n = MP4GetTrackNumberOfSamples(src, sa);
  // The whole clip a few times over, so that later chunks lie past the threshold.
  MP4TrackId v = MP4AddVideoTrack(dst, 1000, 40, 8, 8, 0xD0);
  std::vector<uint8_t> filler(20000, 7);
  for (int round = 0; round < 4; ++round)
    for (uint32_t i = 1; i <= n; ++i) {
      ASSERT_TRUE(MP4CopySample(src, sa, i, dst, t));
      if (i % 50 == 0) {
        ASSERT_TRUE(MP4WriteSample(dst, v, filler.data(), uint32_t(filler.size())));
      }
    }
  MP4Close(dst);
  std::vector<uint8_t> bytes = ReadFileBytes(out);
  ASSERT_GT(bytes.size(), 2 * 64 * 1024u);
  EXPECT_TRUE(HasBoxPath(bytes, "moov/trak/mdia/minf/stbl/co64"));
  EXPECT_FALSE(HasBoxPath(bytes, "moov/trak/mdia/minf/stbl/stco"));
  EXPECT_FALSE(HasBoxPath(bytes, "free"));  // its 8 bytes became the 64-bit mdat size
  // The mdat header right after ftyp: size 1, "mdat", then the 64-bit size.
  size_t ftyp = (size_t(bytes[0]) << 24) | (size_t(bytes[1]) << 16) | (size_t(bytes[2]) << 8) | bytes[3];
  EXPECT_EQ(0, std::memcmp(&bytes[ftyp], "\0\0\0\1mdat", 8));

  RunResult probe = RunCommand("ffprobe -v warning -count_packets -show_streams '" + out + "'");
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(probe.err, "");
  EXPECT_NE(probe.out.find("nb_read_packets=" + std::to_string(4 * n)), std::string::npos);
  RunResult decode = RunCommand("ffmpeg -nostdin -v error -i '" + out + "' -map 0:a -f null -");
  EXPECT_EQ(decode.err, "");

  MP4FileHandle back = MP4Read(out.c_str());
  ASSERT_NE(back, nullptr);
  std::vector<Sample> a = ReadAllSamples(src, sa), b = ReadAllSamples(back, t);
  ASSERT_EQ(b.size(), 4 * a.size());
  for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i].bytes, a[i % a.size()].bytes) << i;
  MP4Close(back);
  MP4Close(src);
}

TEST_F(LargeFile, SmallFileKeeps32BitFields) {
  std::string out = dir_.Path("small.mp4");
  MP4FileHandle dst = MP4Create(out.c_str(), 0);
  MP4TrackId t = MP4AddVideoTrack(dst, 1000, 40, 8, 8, 0xD0);
  uint8_t b[100] = {};
  for (int i = 0; i < 10; ++i) MP4WriteSample(dst, t, b, 100);
  MP4Close(dst);
  std::vector<uint8_t> bytes = ReadFileBytes(out);
  EXPECT_TRUE(HasBoxPath(bytes, "moov/trak/mdia/minf/stbl/stco"));
  EXPECT_TRUE(HasBoxPath(bytes, "free"));
  EXPECT_TRUE(HasBoxPath(bytes, "mdat"));
  EXPECT_EQ(RunCommand("ffprobe -v warning '" + out + "'").err, "");
}

TEST_F(LargeFile, CreateFlagAsksFor64BitMdat) {
  std::string out = dir_.Path("flag.mp4");
  MP4FileHandle dst = MP4Create(out.c_str(), MP4_CREATE_64BIT_DATA);
  MP4TrackId t = MP4AddVideoTrack(dst, 1000, 40, 8, 8, 0xD0);
  uint8_t b[100] = {};
  for (int i = 0; i < 10; ++i) MP4WriteSample(dst, t, b, 100);
  MP4Close(dst);
  std::vector<uint8_t> bytes = ReadFileBytes(out);
  EXPECT_FALSE(HasBoxPath(bytes, "free"));
  MP4FileHandle back = MP4Read(out.c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(MP4GetTrackNumberOfSamples(back, t), 10u);
  MP4Close(back);
  EXPECT_EQ(RunCommand("ffprobe -v warning '" + out + "'").err, "");
}

// The box sequence of a written file, in order (what a muxer test checks first).
TEST(Layout, BoxSequence) {
  ScratchDir dir;
  std::string out = dir.Path("layout.mp4");
  MP4FileHandle f = MP4Create(out.c_str());
  MP4SetTimeScale(f, 1000);
  MP4TrackId t = MP4AddH264VideoTrack(f, 1000, 1000, 64, 64, 66, 0xC0, 30, 3);
  uint8_t sps[] = {0x67, 66, 0xC0, 30, 0xAA}, pps[] = {0x68, 0xCE};
  MP4AddH264SequenceParameterSet(f, t, sps, sizeof sps);
  MP4AddH264PictureParameterSet(f, t, pps, sizeof pps);
  MP4AddH264SequenceParameterSet(f, t, sps, sizeof sps);  // the same again is not stored twice
  MP4SetTrackName(f, t, "share_send");
  uint8_t s[8] = {0, 0, 0, 4, 0x65, 1, 2, 3};
  MP4WriteSample(f, t, s, 8, 33, 0, true);
  s[4] = 0x41;
  MP4WriteSample(f, t, s, 8, 34, 0, false);
  MP4Close(f);
  std::vector<uint8_t> b = ReadFileBytes(out);
  for (const char* path : {"ftyp", "free", "mdat", "moov/mvhd", "moov/iods", "moov/trak/tkhd", "moov/trak/mdia/mdhd",
                           "moov/trak/mdia/hdlr", "moov/trak/mdia/minf/vmhd", "moov/trak/mdia/minf/dinf/dref",
                           "moov/trak/mdia/minf/stbl/stsd", "moov/trak/mdia/minf/stbl/stts",
                           "moov/trak/mdia/minf/stbl/stss", "moov/trak/mdia/minf/stbl/stsc",
                           "moov/trak/mdia/minf/stbl/stsz", "moov/trak/mdia/minf/stbl/stco", "moov/trak/udta/name"})
    EXPECT_TRUE(HasBoxPath(b, path)) << path;
  EXPECT_FALSE(HasBoxPath(b, "moov/trak/mdia/minf/stbl/ctts"));
  // ftyp first, then free + mdat, moov last.
  EXPECT_EQ(0, std::memcmp(&b[4], "ftyp", 4));
  MP4FileHandle back = MP4Read(out.c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(MP4GetSampleSync(back, t, 1), 1);
  EXPECT_EQ(MP4GetSampleSync(back, t, 2), 0);
  EXPECT_EQ(MP4GetSampleSync(back, t, 3), -1);
  EXPECT_EQ(MP4GetSampleTime(back, t, 2), 33u);
  EXPECT_EQ(MP4GetSampleDuration(back, t, 2), 34u);
  EXPECT_EQ(MP4GetTrackDuration(back, t), 67u);
  EXPECT_EQ(MP4GetDuration(back), 67u);
  MP4Close(back);
}

}  // namespace
