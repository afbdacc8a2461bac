#ifndef MP4FILE_TESTS_TEST_SUPPORT_H
#define MP4FILE_TESTS_TEST_SUPPORT_H

// Helpers of the mp4file tests: a log capture, a scratch directory, running ffmpeg/ffprobe,
// test media made by ffmpeg once per build tree, and the packets ffprobe sees.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mp4file/mp4file.h"

namespace mp4test {

struct LogLine {
  int level;
  std::string text;
};

// Installs a callback that records every message (level set to 4) for the lifetime of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogLine> Lines() const;
  bool Contains(const std::string& text, int level = 0) const;
  void Clear();
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult RunCommand(const std::string& command);

// A fresh directory, removed with its content at destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Media made by ffmpeg, cached in the build tree (made once, shared by the test processes).
//   "h264.mp4"     320x240 30 fps Main, no B-frames, 2 s
//   "h264_bf.mp4"  320x240 30 fps High with B-frames, 2 s
//   "aac.mp4"      48 kHz mono AAC LC, 2 s
//   "mp3.mp4"      48 kHz stereo MP3, 2 s
//   "av.mp4"       H.264 + AAC, 2 s
//   "av_faststart.mp4"  H.264 + stereo 44.1 kHz AAC, moov before mdat, 1 s
std::string Media(const std::string& name);

struct Packet {
  int64_t dts = 0;
  int64_t pts = 0;
  int64_t duration = 0;
  int64_t size = 0;
  bool key = false;
};
std::vector<Packet> ProbePackets(const std::string& file, int streamIndex);
// ffprobe -show_streams of one stream as key=value.
std::map<std::string, std::string> ProbeStream(const std::string& file, int streamIndex);

// Samples of one track as read through the C surface.
struct Sample {
  std::vector<uint8_t> bytes;
  uint64_t time = 0;
  uint64_t duration = 0;
  int64_t renderingOffset = 0;
  bool sync = false;
};
std::vector<Sample> ReadAllSamples(MP4FileHandle file, MP4TrackId track);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// The top-level and nested box types of a file in order, e.g. "ftyp free mdat moov/mvhd ...".
bool HasBoxPath(const std::vector<uint8_t>& file, const std::string& path);

}  // namespace mp4test

#endif
