/*
 * Gives the tests their surroundings: captured library log lines, shell commands with their
 * output, temporary directories, generated clips and independent views of MP4 files. RunCommand is
 * the base for the ffmpeg and ffprobe helpers and for removing scratch directories; it returns
 * exit status, stdout and stderr together. ffprobe's compact output is split into key/value maps,
 * from which packets are filled. Captured log lines sit in one process-wide list behind a mutex,
 * because the C callback carries no user pointer. Box lookup walks raw bytes without using the MP4
 * library.
 */
#include "test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace mp4test {
namespace {

std::mutex g_mu;
std::vector<LogLine> g_lines;

void Callback(int level, const char* fmt, va_list ap) {
  // Longer messages are cut to 2047 characters plus the terminator. Formatting happens before the
  // lock, so the mutex covers only the append.
  char buf[2048];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.push_back({level, buf});
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The list and the callback are global, so captures must not overlap: a second one would empty the
// first one's lines, and whichever is destroyed first stops recording for both.
LogCapture::LogCapture() {
  Clear();
  MP4LogSetLevel(4);
  MP4SetLogCallback(Callback);
}
LogCapture::~LogCapture() {
  MP4SetLogCallback(nullptr);
  MP4LogSetLevel(1);
}
std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_lines;
}
bool LogCapture::Contains(const std::string& text, int level) const {
  // Lines() returns a copy, so the mutex is not held during the search. Level 0 matches every
  // level.
  for (const LogLine& l : Lines())
    if ((level == 0 || l.level == level) && l.text.find(text) != std::string::npos) return true;
  return false;
}
void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.clear();
}

RunResult RunCommand(const std::string& command) {
  // A writable array, since mkstemp replaces the X's in place. Stderr goes to a file rather than a
  // second pipe, so a chatty command cannot block on it while stdout is being drained.
  char errPath[] = "/tmp/mp4test_err_XXXXXX";
  int fd = mkstemp(errPath);
  close(fd);
  RunResult r;
  std::string cmd = command + " 2>" + errPath;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  // A shell ended by a signal gives -1, the same value a failed popen leaves.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = Slurp(errPath);
  unlink(errPath);
  return r;
}

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/mp4file_test_XXXXXX";
  dir_ = mkdtemp(tmpl);
}
ScratchDir::~ScratchDir() { RunCommand("rm -rf '" + dir_ + "'"); }

std::string Media(const std::string& name) {
  static const std::map<std::string, std::string> kRecipes = {
      {"h264.mp4",
       "-f lavfi -i testsrc2=size=320x240:rate=30 -t 2 -c:v libx264 -preset veryfast -profile:v main "
       "-bf 0 -g 15 -pix_fmt yuv420p"},
      {"h264_bf.mp4",
       "-f lavfi -i testsrc2=size=320x240:rate=30 -t 2 -c:v libx264 -preset veryfast -profile:v high "
       "-bf 2 -g 30 -pix_fmt yuv420p"},
      {"aac.mp4", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -ac 1 -c:a aac -b:a 64k"},
      {"mp3.mp4", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -ac 2 -c:a libmp3lame -b:a 128k"},
      {"av.mp4",
       "-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
       "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 1"},
      {"av_faststart.mp4",
       "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 1 "
       "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 -movflags +faststart"},
  };
  std::string dir = MP4FILE_TEST_MEDIA_DIR;
  std::string path = dir + "/" + name;
  struct stat st;
  // An empty file counts as absent and is made again. A file already present is returned even if
  // its name has no recipe.
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  mkdir(dir.c_str(), 0755);
  auto it = kRecipes.find(name);
  if (it == kRecipes.end()) return "";
  // Made under a private name and renamed, so parallel test processes never see half a file.
  std::string tmp = path + ".tmp" + std::to_string(getpid()) + ".mp4";
  RunResult r = RunCommand("ffmpeg -nostdin -y -v error " + it->second + " '" + tmp + "'");
  if (r.status != 0) {
    fprintf(stderr, "ffmpeg failed for %s: %s\n", name.c_str(), r.err.c_str());
    return "";
  }
  rename(tmp.c_str(), path.c_str());
  return path;
}

namespace {
std::map<std::string, std::string> ParseCompact(const std::string& line) {
  std::map<std::string, std::string> kv;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, '|')) {
    size_t eq = item.find('=');
    // Splits at the first '=' only, so "a=b=c" gives key "a" and value "b=c". Items without '='
    // are dropped.
    if (eq != std::string::npos) kv[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return kv;
}
// Missing and "N/A" values become 0, so callers cannot tell them from a real zero.
int64_t ToInt(const std::string& s) { return s.empty() || s == "N/A" ? 0 : std::strtoll(s.c_str(), nullptr, 10); }
}  // namespace

std::vector<Packet> ProbePackets(const std::string& file, int streamIndex) {
  RunResult r = RunCommand("ffprobe -v error -select_streams " + std::to_string(streamIndex) +
                           " -show_entries packet=pts,dts,duration,size,flags -of compact=p=0 '" + file + "'");
  std::vector<Packet> out;
  std::stringstream ss(r.out);
  std::string line;
  while (std::getline(ss, line)) {
    auto kv = ParseCompact(line);
    if (kv.empty()) continue;
    Packet p;
    p.dts = ToInt(kv["dts"]);
    p.pts = ToInt(kv["pts"]);
    p.duration = ToInt(kv["duration"]);
    p.size = ToInt(kv["size"]);
    p.key = kv["flags"].find('K') != std::string::npos;
    out.push_back(p);
  }
  return out;
}

std::map<std::string, std::string> ProbeStream(const std::string& file, int streamIndex) {
  RunResult r = RunCommand("ffprobe -v error -select_streams " + std::to_string(streamIndex) +
                           " -show_streams -of compact=p=0 '" + file + "'");
  std::string first = r.out.substr(0, r.out.find('\n'));
  return ParseCompact(first);
}

std::vector<Sample> ReadAllSamples(MP4FileHandle file, MP4TrackId track) {
  std::vector<Sample> out;
  uint32_t n = MP4GetTrackNumberOfSamples(file, track);
  // Sample ids start at 1. A failed read ends the loop, so a result shorter than the track's count
  // means a sample could not be read.
  for (uint32_t i = 1; i <= n; ++i) {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    Sample s;
    MP4Duration offset = 0;
    if (!MP4ReadSample(file, track, i, &bytes, &size, &s.time, &s.duration, &offset, &s.sync)) break;
    s.bytes.assign(bytes, bytes + size);
    // The offset arrives unsigned; the cast restores negative ones, so 2^64 - 1 becomes -1.
    s.renderingOffset = int64_t(offset);
    MP4Free(bytes);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::string s = Slurp(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

namespace {
// Only these types are descended into. A box outside the set, such as stsd, can still be the last
// part of a path.
const std::set<std::string> kContainers = {"moov", "trak", "mdia", "minf", "stbl", "udta", "dinf", "edts"};

// Looks among sibling boxes for parts[depth] and recurses for the rest. If one match lacks the
// remainder, the scan goes on, so a path may be satisfied by the second trak.
bool Find(const uint8_t* p, uint64_t n, const std::vector<std::string>& parts, size_t depth) {
  uint64_t pos = 0;
  while (pos + 8 <= n) {
    uint64_t size = (uint64_t(p[pos]) << 24) | (uint64_t(p[pos + 1]) << 16) | (uint64_t(p[pos + 2]) << 8) | p[pos + 3];
    std::string type(reinterpret_cast<const char*>(p + pos + 4), 4);
    uint64_t header = 8;
    // Size 1 means the real size is in the 8 bytes after the type; size 0 means the box runs to
    // the end of its parent.
    if (size == 1) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | p[pos + 8 + i];
      header = 16;
    } else if (size == 0) {
      size = n - pos;
    }
    // Keeps size - header from wrapping and pos moving forward within n. A box claiming 4 bytes,
    // or more than remain, ends the search at this level.
    if (size < header || size > n - pos) return false;
    if (type == parts[depth]) {
      if (depth + 1 == parts.size()) return true;
      if (kContainers.count(type) && Find(p + pos + header, size - header, parts, depth + 1)) return true;
    }
    pos += size;
  }
  return false;
}
}  // namespace

bool HasBoxPath(const std::vector<uint8_t>& file, const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream ss(path);
  std::string item;
  while (std::getline(ss, item, '/')) parts.push_back(item);
  return Find(file.data(), file.size(), parts, 0);
}

}  // namespace mp4test
