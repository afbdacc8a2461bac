// Crash-safe files: every prefix of a file being written is a file players read, holding its
// media up to the last whole fragment; a closed file is the plain one; a failing disk leaves
// the file at its last whole fragment.

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>

#include "file_writer.h"
#include "mp4file/mp4file.h"
#include "test_support.h"

using namespace mp4test;

namespace {

struct Source {
  MP4FileHandle file = nullptr;
  MP4TrackId video = 0, audio = 0;
  std::vector<Sample> videoSamples, audioSamples;
  Source() {
    file = MP4Read(Media("av.mp4").c_str());
    video = MP4FindTrackId(file, 0, MP4_VIDEO_TRACK_TYPE);
    audio = MP4FindTrackId(file, 0, MP4_AUDIO_TRACK_TYPE);
    videoSamples = ReadAllSamples(file, video);
    audioSamples = ReadAllSamples(file, audio);
  }
  ~Source() { MP4Close(file); }
};

// What a recording does: the video of the source played `rounds` times and its audio joining
// at audioFrom seconds (its track created then), written in time order; the handle stays open.
struct Recording {
  MP4FileHandle file = nullptr;
  MP4TrackId video = 0, audio = 0;
  std::vector<Sample> video_written, audio_written;
  // The file's first 64 KiB after each flush (the region of the moov), by fragments written.
  std::map<size_t, std::vector<uint8_t>> headAfter;
};

size_t CountMoofs(const std::vector<uint8_t>& f);

void KeepHead(Recording& r, const std::string& path) {
  std::vector<uint8_t> f = ReadFileBytes(path);
  f.resize(std::min<size_t>(f.size(), 65568));
  r.headAfter[CountMoofs(ReadFileBytes(path))] = f;
}

Recording Record(const Source& src, const std::string& path, uint32_t flags, int rounds, double audioFrom,
                 bool edits = false, bool flushEachSecond = true) {
  Recording r;
  r.file = MP4Create(path.c_str(), flags);
  if (!r.file) return r;
  KeepHead(r, path);
  MP4SetTimeScale(r.file, 1000);
  r.video = MP4CloneTrack(src.file, src.video, r.file);
  if (edits) {
    MP4AddTrackEdit(r.file, r.video, MP4_INVALID_EDIT_ID, MP4_INVALID_TIMESTAMP, 250);
    MP4AddTrackEdit(r.file, r.video, MP4_INVALID_EDIT_ID, MP4Timestamp(src.videoSamples[0].renderingOffset), 0);
  }
  uint32_t vScale = MP4GetTrackTimeScale(src.file, src.video);
  uint32_t aScale = MP4GetTrackTimeScale(src.file, src.audio);
  double vTime = 0, aTime = 0, flushed = 0;
  size_t vi = 0, ai = 0;
  size_t vTotal = src.videoSamples.size() * size_t(rounds), aTotal = src.audioSamples.size() * size_t(rounds);
  while (vi < vTotal || ai < aTotal) {
    bool takeVideo = ai >= aTotal || (vi < vTotal && vTime <= aTime);
    if (takeVideo) {
      const Sample& s = src.videoSamples[vi % src.videoSamples.size()];
      if (!MP4WriteSample(r.file, r.video, s.bytes.data(), uint32_t(s.bytes.size()), s.duration,
                          MP4Duration(s.renderingOffset), s.sync))
        break;
      r.video_written.push_back(s);
      vTime += double(s.duration) / vScale;
      ++vi;
      // A recorder's timer, once a second of media (this writes faster than real time).
      if (flushEachSecond && vTime - flushed >= 1.0) {
        MP4Flush(r.file);
        KeepHead(r, path);
        flushed = vTime;
      }
      continue;
    }
    const Sample& s = src.audioSamples[ai % src.audioSamples.size()];
    if (aTime >= audioFrom) {
      if (!r.audio) r.audio = MP4CloneTrack(src.file, src.audio, r.file);
      if (!MP4WriteSample(r.file, r.audio, s.bytes.data(), uint32_t(s.bytes.size()), s.duration, 0, true)) break;
      r.audio_written.push_back(s);
    }
    aTime += double(s.duration) / aScale;
    ++ai;
  }
  return r;
}

void ExpectProbeClean(const std::string& file) {
  RunResult r = RunCommand("ffprobe -v warning -show_streams -show_format '" + file + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "") << "ffprobe complained about " << file;
}

void ExpectDecodeClean(const std::string& file) {
  RunResult r = RunCommand("ffmpeg -nostdin -v error -i '" + file + "' -map 0 -f null -");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "") << "ffmpeg decode errors for " << file;
}

// The samples read are the first ones written, byte for byte.
void ExpectPrefixOf(const std::vector<Sample>& read, const std::vector<Sample>& written) {
  ASSERT_LE(read.size(), written.size());
  uint64_t time = 0;
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i + 1));
    EXPECT_EQ(read[i].bytes, written[i].bytes);
    EXPECT_EQ(read[i].time, time);
    EXPECT_EQ(read[i].duration, written[i].duration);
    EXPECT_EQ(read[i].renderingOffset, written[i].renderingOffset);
    EXPECT_EQ(read[i].sync, written[i].sync);
    time += written[i].duration;
  }
}

struct TopBox {
  std::string type;
  uint64_t start, size;
};

std::vector<TopBox> TopLevel(const std::vector<uint8_t>& f) {
  std::vector<TopBox> out;
  uint64_t pos = 0;
  while (f.size() - pos >= 8) {
    uint64_t size = (uint64_t(f[pos]) << 24) | (uint64_t(f[pos + 1]) << 16) | (uint64_t(f[pos + 2]) << 8) | f[pos + 3];
    if (size < 8) break;
    out.push_back({std::string(f.begin() + long(pos) + 4, f.begin() + long(pos) + 8), pos, size});
    pos += size;
  }
  return out;
}

size_t CountMoofs(const std::vector<uint8_t>& f) {
  size_t n = 0;
  for (const TopBox& b : TopLevel(f)) n += b.type == "moof";
  return n;
}

std::string Types(const std::vector<TopBox>& boxes) {
  std::string s;
  for (const TopBox& b : boxes) s += (s.empty() ? "" : " ") + b.type;
  return s;
}

TEST(CrashSafe, ClosedFileIsThePlainFile) {
  Source src;
  ScratchDir dir;
  Recording plain = Record(src, dir.Path("plain.mp4"), 0, 3, 0.0, true);
  Recording safe = Record(src, dir.Path("safe.mp4"), MP4_CREATE_CRASH_SAFE, 3, 0.0, true);
  ASSERT_NE(safe.file, nullptr);
  EXPECT_EQ(MP4CloseWithError(plain.file), 0);
  EXPECT_EQ(MP4CloseWithError(safe.file), 0);

  std::vector<uint8_t> bytes = ReadFileBytes(dir.Path("safe.mp4"));
  std::string types = Types(TopLevel(bytes));
  // The region's moov and every moof are free space now; one moov at the end indexes all.
  EXPECT_EQ(types.find("moof"), std::string::npos) << types;
  EXPECT_EQ(types.rfind("moov"), types.size() - 4) << types;
  EXPECT_EQ(types.find("moov"), types.rfind("moov")) << types;
  EXPECT_FALSE(HasBoxPath(bytes, "moov/mvex"));

  MP4FileHandle a = MP4Read(dir.Path("plain.mp4").c_str());
  MP4FileHandle b = MP4Read(dir.Path("safe.mp4").c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(MP4GetDuration(a), MP4GetDuration(b));
  char* infoA = MP4Info(a);
  char* infoB = MP4Info(b);
  EXPECT_STREQ(infoA, infoB);
  MP4Free(infoA);
  MP4Free(infoB);
  for (uint16_t i = 0; i < 2; ++i) {
    MP4TrackId ta = MP4FindTrackId(a, i), tb = MP4FindTrackId(b, i);
    SCOPED_TRACE("track " + std::to_string(ta));
    std::vector<Sample> sa = ReadAllSamples(a, ta), sb = ReadAllSamples(b, tb);
    ExpectPrefixOf(sb, sa);
    EXPECT_EQ(sa.size(), sb.size());
    EXPECT_EQ(MP4GetTrackNumberOfEdits(a, ta), MP4GetTrackNumberOfEdits(b, tb));
    EXPECT_EQ(MP4GetTrackDuration(a, ta), MP4GetTrackDuration(b, tb));
  }
  MP4Close(a);
  MP4Close(b);
  ExpectProbeClean(dir.Path("safe.mp4"));
  ExpectDecodeClean(dir.Path("safe.mp4"));
}

// What the disk holds when the writing stops at byte cut of the file: the bytes before it, the
// moov as it was before the fragment the cut falls into, and that fragment's moof still the
// free box it is written over last.
std::vector<uint8_t> CutInWriteOrder(const Recording& rec, const std::vector<uint8_t>& file,
                                     const std::vector<TopBox>& boxes, uint64_t cut) {
  std::vector<uint8_t> out(file.begin(), file.begin() + long(cut));
  size_t whole = 0;
  for (size_t i = 0; i + 1 < boxes.size(); ++i)
    whole += boxes[i].type == "moof" && boxes[i + 1].start + boxes[i + 1].size <= cut;
  auto head = rec.headAfter.upper_bound(whole);
  const std::vector<uint8_t>& region = (--head)->second;
  std::copy_n(region.begin(), std::min(region.size(), out.size()), out.begin());
  for (size_t i = 0; i + 1 < boxes.size(); ++i) {
    const TopBox& moof = boxes[i];
    const TopBox& mdat = boxes[i + 1];
    if (moof.type != "moof" || cut <= moof.start || cut >= mdat.start + mdat.size) continue;
    size_t end = size_t(std::min(cut, moof.start + moof.size));
    std::fill(out.begin() + long(moof.start) + 8, out.begin() + long(end), 0);
    if (cut >= moof.start + 8) std::copy_n("free", 4, out.begin() + long(moof.start) + 4);
  }
  return out;
}

// The file as it stands while written, cut at the ends of its boxes and at random bytes: every
// cut is read by ffprobe, ffmpeg and us, with the media of every fragment it holds whole.
TEST(CrashSafe, EveryCutOfAFileBeingWrittenIsReadable) {
  Source src;
  ScratchDir dir;
  // The audio track joins after 2.5 s, when fragments are already on the disk.
  Recording rec = Record(src, dir.Path("live.mp4"), MP4_CREATE_CRASH_SAFE, 3, 2.5, true);
  ASSERT_NE(rec.file, nullptr);
  ASSERT_NE(rec.audio, 0u);
  std::vector<uint8_t> live = ReadFileBytes(dir.Path("live.mp4"));
  MP4Close(rec.file);

  std::vector<TopBox> boxes = TopLevel(live);
  ASSERT_GE(boxes.size(), 6u) << Types(boxes);
  EXPECT_EQ(Types(boxes).substr(0, 29), "ftyp moov free moof mdat moof") << Types(boxes);

  // Cuts: right after the region, at each fragment's end, inside its moof, inside its mdat,
  // and at random bytes.
  std::vector<uint64_t> cuts = {boxes[2].start + boxes[2].size};
  for (size_t i = 3; i < boxes.size(); ++i) {
    cuts.push_back(boxes[i].start + boxes[i].size);
    cuts.push_back(boxes[i].start + boxes[i].size / 2);
  }
  std::mt19937 rng(1234);
  for (int i = 0; i < 6; ++i) cuts.push_back(boxes[2].start + rng() % (live.size() - boxes[2].start));

  size_t lastVideo = 0;
  std::sort(cuts.begin(), cuts.end());
  for (uint64_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(live.size()));
    std::string path = dir.Path("cut.mp4");
    WriteFileBytes(path, CutInWriteOrder(rec, live, boxes, cut));
    ExpectProbeClean(path);
    MP4FileHandle f = MP4Read(path.c_str());
    ASSERT_NE(f, nullptr);
    if (MP4GetNumberOfTracks(f) == 0) {  // cut before the first fragment: no media yet
      MP4Close(f);
      continue;
    }
    ExpectDecodeClean(path);
    MP4TrackId v = MP4FindTrackId(f, 0, MP4_VIDEO_TRACK_TYPE);
    std::vector<Sample> video = ReadAllSamples(f, v);
    ExpectPrefixOf(video, rec.video_written);
    EXPECT_GE(video.size(), lastVideo);  // a longer cut never holds less
    lastVideo = video.size();
    EXPECT_EQ(MP4GetTrackNumberOfEdits(f, v), 2u);
    if (MP4TrackId a = MP4FindTrackId(f, 0, MP4_AUDIO_TRACK_TYPE)) {
      ExpectPrefixOf(ReadAllSamples(f, a), rec.audio_written);
    }
    MP4Close(f);
  }
  // All of the file but the fragment still in memory: at most about a second of each track.
  WriteFileBytes(dir.Path("cut.mp4"), live);
  MP4FileHandle f = MP4Read(dir.Path("cut.mp4").c_str());
  ASSERT_NE(f, nullptr);
  uint64_t videoMs = 0;
  for (const Sample& s : ReadAllSamples(f, MP4FindTrackId(f, 0, MP4_VIDEO_TRACK_TYPE))) videoMs += s.duration;
  uint64_t writtenMs = 0;
  for (const Sample& s : rec.video_written) writtenMs += s.duration;
  uint32_t scale = MP4GetTrackTimeScale(f, MP4FindTrackId(f, 0, MP4_VIDEO_TRACK_TYPE));
  EXPECT_LE(writtenMs - videoMs, scale * 11 / 10);
  EXPECT_EQ(MP4GetNumberOfTracks(f), 2u);
  MP4Close(f);
}

// A child process writes under a file size limit (what a full disk looks like to a writer) and
// exits with the error its close returned.
int RecordUnderLimit(const Source& src, const std::string& path, rlim_t limit) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    Recording rec = Record(src, path, MP4_CREATE_CRASH_SAFE, 3, 0.0);
    int err = MP4CloseWithError(rec.file);
    _exit(err > 255 ? 255 : err);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CrashSafe, FullDiskLeavesTheFileAtItsLastFragment) {
  Source src;
  ScratchDir dir;
  Recording full = Record(src, dir.Path("full.mp4"), MP4_CREATE_CRASH_SAFE, 3, 0.0);
  std::vector<uint8_t> live = ReadFileBytes(dir.Path("full.mp4"));  // the fragments so far
  MP4Close(full.file);
  std::vector<TopBox> closed = TopLevel(ReadFileBytes(dir.Path("full.mp4")));
  ASSERT_EQ(closed.back().type, "moov");
  const uint64_t moovStart = closed.back().start;

  struct Case {
    const char* name;
    uint64_t limit;
    bool allMedia;  // the disk fills only when the full index is written
  } cases[] = {
      {"during the media", live.size() / 2, false},
      {"during close", moovStart + closed.back().size / 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Path("limited.mp4");
    EXPECT_EQ(RecordUnderLimit(src, path, c.limit), EFBIG);
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    EXPECT_LE(bytes.size(), c.limit);
    std::string types = Types(TopLevel(bytes));
    EXPECT_EQ(types.substr(types.size() - 9), "moof mdat") << types;  // cut back to a whole fragment
    ExpectProbeClean(path);
    ExpectDecodeClean(path);
    MP4FileHandle f = MP4Read(path.c_str());
    ASSERT_NE(f, nullptr);
    std::vector<Sample> video = ReadAllSamples(f, MP4FindTrackId(f, 0, MP4_VIDEO_TRACK_TYPE));
    ExpectPrefixOf(video, full.video_written);
    EXPECT_GT(video.size(), 0u);
    if (c.allMedia) {
      EXPECT_EQ(video.size(), full.video_written.size());
    }
    MP4Close(f);
  }
}

// A small file system of the test's own, mounted on dir: a tmpfs, or an ext4 image on a loop
// device (where the writer reserves blocks ahead of the file's end); not mounted when it cannot be had.
struct SmallDisk {
  std::string dir, image;
  bool mounted = false;
  SmallDisk(const ScratchDir& scratch, bool ext4) : dir(scratch.Path("disk")), image(scratch.Path("disk.img")) {
    if (mkdir(dir.c_str(), 0755) != 0) return;
    if (!ext4) {
      mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") == 0;
      return;
    }
    // 2 MiB of 1 KiB blocks; both paths are the scratch directory's.
    const std::string make = "mkfs.ext4 -q -F -b 1024 '" + image + "' 2048 >/dev/null 2>&1";
    const std::string attach = "mount -o loop '" + image + "' '" + dir + "' >/dev/null 2>&1";
    mounted = std::system(make.c_str()) == 0 && std::system(attach.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
  }
};

// Blocks the file system holds for a file: its data's and any reserved past its end.
uint64_t HeldBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

// What one file can take on the file system at dir before it is full (less than its free
// blocks where the file system keeps some for its own bookkeeping).
uint64_t FillableBytes(const std::string& dir) {
  const std::string path = dir + "/fill";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  const std::vector<uint8_t> chunk(4096, 0);
  uint64_t filled = 0;
  for (ssize_t n; (n = write(fd, chunk.data(), chunk.size())) > 0;) filled += uint64_t(n);
  close(fd);
  unlink(path.c_str());
  return filled;
}

// A real file system too small for one fragment (a recording written faster than real time
// holds many seconds in its first one): the samples that reached the disk stay in the file,
// indexed, instead of the fragment going whole. Also where blocks are reserved ahead of the
// writes, so that the reserve that fails near the end of the room neither loses bytes nor
// leaves the room taken.
TEST(CrashSafe, FragmentLargerThanTheDiskKeepsWhatReachedIt) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  for (const bool ext4 : {false, true}) {
    SCOPED_TRACE(ext4 ? "ext4 on a loop device" : "tmpfs");
    ScratchDir dir;
    SmallDisk disk(dir, ext4);
    if (!disk.mounted) {
      std::printf("skipped: cannot mount a small %s here\n", ext4 ? "ext4" : "tmpfs");
      continue;
    }
    const uint64_t room = FillableBytes(disk.dir);

    Source src;
    uint64_t roundBytes = 0;
    for (const Sample& s : src.videoSamples) roundBytes += s.bytes.size();
    for (const Sample& s : src.audioSamples) roundBytes += s.bytes.size();
    const int rounds = int(std::max<uint64_t>(6, 2 * room / roundBytes + 1));
    const std::string path = disk.dir + "/full.mp4";
    Recording rec = Record(src, path, MP4_CREATE_CRASH_SAFE, rounds, 0.0, true, false);
    ASSERT_NE(rec.file, nullptr);
    EXPECT_EQ(MP4CloseWithError(rec.file), ENOSPC);

    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    EXPECT_EQ(Types(TopLevel(bytes)), "ftyp moov free moof mdat");
    // All but the samples that were cut by the end of the room; on ext4 also less what the file
    // system books for the extents of a file written in pieces and synced as it grows.
    uint32_t largest = 0;
    for (const Sample& s : rec.video_written) largest = std::max(largest, uint32_t(s.bytes.size()));
    EXPECT_GE(bytes.size() + 2 * largest + 4096 + (ext4 ? room / 8 : 0), room) << "room " << room;
    // Nothing stays reserved past the end once the file is closed.
    EXPECT_LE(HeldBytes(path), bytes.size() + 64 * 1024);
    ExpectProbeClean(path);
    ExpectDecodeClean(path);
    MP4FileHandle f = MP4Read(path.c_str());
    ASSERT_NE(f, nullptr);
    MP4TrackId v = MP4FindTrackId(f, 0, MP4_VIDEO_TRACK_TYPE), a = MP4FindTrackId(f, 0, MP4_AUDIO_TRACK_TYPE);
    std::vector<Sample> video = ReadAllSamples(f, v), audio = ReadAllSamples(f, a);
    EXPECT_GT(video.size(), 30u);
    EXPECT_GT(audio.size(), 30u);
    ExpectPrefixOf(video, rec.video_written);
    ExpectPrefixOf(audio, rec.audio_written);
    EXPECT_LT(video.size(), rec.video_written.size());
    EXPECT_EQ(MP4GetTrackNumberOfEdits(f, v), 2u);
    MP4Close(f);
  }
}

// Where the file system allows it, the writer reserves blocks ahead of the end while it writes
// and gives back what it did not use when it closes; a writer killed before then leaves at most
// its largest reserve behind, the file itself as written.
TEST(CrashSafe, BlocksReservedAheadOfTheWritesAreGivenBackAtCloseAndBoundedWhenKilled) {
  ScratchDir dir;
  const std::vector<uint8_t> chunk(64 << 10, 0x5A);
  constexpr uint64_t kWritten = 40 * (64 << 10);  // 2.5 MiB
  auto write = [&](const std::string& path) {
    std::unique_ptr<mp4file::FileWriter> w = mp4file::FileWriter::Create(path.c_str());
    if (!w) return w;
    for (uint64_t at = 0; at < kWritten; at += chunk.size()) EXPECT_TRUE(w->Write(chunk.data(), chunk.size()));
    EXPECT_TRUE(w->Flush());
    return w;
  };
  const std::string closed = dir.Path("closed.bin");
  std::unique_ptr<mp4file::FileWriter> w = write(closed);
  ASSERT_NE(w, nullptr);
  const uint64_t whileWriting = HeldBytes(closed);
  EXPECT_TRUE(w->Close());
  w.reset();
  EXPECT_LE(HeldBytes(closed), kWritten + 64 * 1024);
  struct statfs fs {};
  ASSERT_EQ(statfs(closed.c_str(), &fs), 0);
  if (fs.f_type == EXT4_SUPER_MAGIC) {
    EXPECT_GT(whileWriting, kWritten);
  }

  const std::string killed = dir.Path("killed.bin");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<mp4file::FileWriter> k = write(killed);
    _exit(k ? 0 : 1);  // no close, no destructor: as a process killed
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<uint8_t> bytes = ReadFileBytes(killed);
  EXPECT_EQ(bytes.size(), kWritten);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x5A), std::ptrdiff_t(kWritten));
  EXPECT_LE(HeldBytes(killed), kWritten + mp4file::FileWriter::kMaxPreallocation + 64 * 1024);
}

// A sync that fails on the file's own thread, while the recording goes on with later
// samples: the failure reaches the writes after it and the close, and the file ends at the
// last fragment synced before it, read clean.
TEST(CrashSafe, FailedSyncEndsTheFileAtTheFragmentBefore) {
  static std::atomic<int> syncs;
  syncs = 0;
  // The region at the start, then the first two fragments (the first also rewrites the region).
  mp4file::SetSyncFunctionForTesting([](int fd) {
    if (++syncs <= 4) return ::fdatasync(fd);
    errno = EIO;
    return -1;
  });
  struct Restore {
    ~Restore() { mp4file::SetSyncFunctionForTesting(nullptr); }
  } restore;
  Source src;
  ScratchDir dir;
  const std::string path = dir.Path("failed.mp4");
  LogCapture log;
  Recording rec = Record(src, path, MP4_CREATE_CRASH_SAFE, 3, 0.0);
  ASSERT_NE(rec.file, nullptr);
  EXPECT_EQ(MP4CloseWithError(rec.file), EIO);
  EXPECT_TRUE(log.Contains("SyncFile: write failed (Input/output error)"));

  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  const std::vector<TopBox> boxes = TopLevel(bytes);
  EXPECT_EQ(Types(boxes), "ftyp moov free moof mdat moof mdat");
  EXPECT_EQ(boxes.back().start + boxes.back().size, bytes.size());
  ExpectProbeClean(path);
  ExpectDecodeClean(path);
  MP4FileHandle f = MP4Read(path.c_str());
  ASSERT_NE(f, nullptr);
  std::vector<Sample> video = ReadAllSamples(f, MP4FindTrackId(f, 0, MP4_VIDEO_TRACK_TYPE));
  EXPECT_GT(video.size(), 0u);
  EXPECT_LT(video.size(), rec.video_written.size());
  ExpectPrefixOf(video, rec.video_written);
  MP4Close(f);
}

TEST(CrashSafe, FlushWritesThePendingFragment) {
  Source src;
  ScratchDir dir;
  MP4FileHandle f = MP4Create(dir.Path("flush.mp4").c_str(), MP4_CREATE_CRASH_SAFE);
  ASSERT_NE(f, nullptr);
  MP4TrackId v = MP4CloneTrack(src.file, src.video, f);
  for (int i = 0; i < 3; ++i) {
    const Sample& s = src.videoSamples[size_t(i)];
    ASSERT_TRUE(MP4WriteSample(f, v, s.bytes.data(), uint32_t(s.bytes.size()), s.duration, 0, s.sync));
  }
  EXPECT_EQ(Types(TopLevel(ReadFileBytes(dir.Path("flush.mp4")))), "ftyp moov free");
  EXPECT_TRUE(MP4Flush(f));
  EXPECT_EQ(Types(TopLevel(ReadFileBytes(dir.Path("flush.mp4")))), "ftyp moov free moof mdat");
  MP4FileHandle r = MP4Read(dir.Path("flush.mp4").c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(MP4GetTrackNumberOfSamples(r, MP4FindTrackId(r, 0)), 3u);
  MP4Close(r);
  MP4Close(f);
}

}  // namespace
