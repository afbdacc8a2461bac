#ifndef MC_TESTS_SUPPORT_TEST_SUPPORT_H
#define MC_TESTS_SUPPORT_TEST_SUPPORT_H

// Helpers shared by the component's tests: running ffmpeg and ffprobe, H.264 fixtures made by
// ffmpeg once per build tree, Annex-B parsing, reading recorded files back with mp4file, and
// capturing the library's trace lines.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mediaconverter/mediaconverter.h"

namespace mctest {

using Bytes = std::vector<uint8_t>;

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
// Runs a shell command; stdout and stderr are collected separately.
RunResult Run(const std::string& command);
// The exit status and standard output followed by standard error, for callers that judge or
// show what a command said as one text.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult RunCommand(const std::string& command);

// A fresh directory, removed with its content at destruction (kept when MCTEST_KEEP is set).
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

Bytes ReadFileBytes(const std::string& path);

// Raw H.264 byte streams made by ffmpeg/libx264, cached in the build tree (made once, safe
// for test processes running at the same time). No B-frames, as real-time encoders send.
//   "camera_720p.h264"  1280x720 30 fps Baseline, 2 s, keyframe every 15 frames
//   "screen_1080p.h264" 1920x1080 15 fps High, 2 s, 4 slices per picture, detailed content
//                       whose keyframes exceed 622080 bytes
//   "small_240p.h264"   320x240 30 fps Baseline, 12 frames, keyframe every 6 frames
// Returns "" when ffmpeg failed (the reason goes to stderr).
std::string Fixture(const std::string& name);
// The file at path, made first with "ffmpeg <ffmpegArguments> <path>" when it is missing.
std::string CachedMedia(const std::string& path, const std::string& ffmpegArguments);

// One access unit of an Annex-B stream: its bytes as they stand in the stream (start codes
// included) and its NAL units without start codes.
struct AccessUnit {
    Bytes frame;
    std::vector<Bytes> nals;
};
inline uint8_t NalType(const Bytes& nal) { return nal.empty() ? 0 : nal[0] & 0x1f; }
// Where the NAL units and access units of an Annex-B stream lie in it, found in one pass that
// copies nothing, with the recorder's own start-code scan; the splitters below are built on it.
struct NalSpan {
    size_t codeStart;  // where its start code begins
    size_t start;      // its first byte
    size_t end;        // past its last byte; trailing zeros belong to the next start code
};
struct AccessUnitSpan {
    size_t frameStart, frameEnd;  // its bytes as they stand in the stream, start codes included
    size_t firstNal, nalCount;    // its NAL units in AnnexBIndex::nals
};
struct AnnexBIndex {
    std::vector<NalSpan> nals;
    std::vector<AccessUnitSpan> units;
};
// Fills index (keeping its capacity) from the size bytes at data.
void IndexAnnexB(const uint8_t* data, size_t size, AnnexBIndex& index);
// NAL units without their start codes, in order.
std::vector<Bytes> SplitNalUnits(const Bytes& stream);
// Groups the NAL units into access units: a new one starts at an access unit delimiter, SEI,
// SPS or PPS after a slice, or at a slice whose first_mb_in_slice is 0 after a slice.
std::vector<AccessUnit> SplitAccessUnits(const Bytes& stream);
// The MP4 sample a recording makes of an access unit: its NAL units but the SEI ones, behind
// 4-byte lengths; and whether it is a sync sample (it holds an IDR slice).
Bytes RecordedSample(const AccessUnit& unit);
bool IsKeyframe(const AccessUnit& unit);
// The first NAL unit of the given type in the stream's first access unit, empty when none.
Bytes FirstNal(const std::vector<AccessUnit>& units, uint8_t type);
// NAL units joined behind 4-byte start codes.
Bytes AnnexB(const std::vector<Bytes>& nals);
// NAL units joined behind 4-byte big-endian lengths, as an MP4 sample holds them.
Bytes LengthPrefixed(const std::vector<Bytes>& nals);

// The MD5 of every decoded picture of one stream of a file, in output order
// (ffmpeg -f framemd5). Empty when ffmpeg failed.
std::vector<std::string> FrameMd5(const std::string& file, int streamIndex = 0);
// What ffprobe -v warning says while reading every packet of the file (empty when all is well).
std::string ProbeComplaints(const std::string& file);
// What ffmpeg -v error says while decoding every video stream of the file given by index;
// a non-zero exit status is reported too. Each picture keeps its own time in the file's time
// base, as a player presents it: ffmpeg's default would put pictures on a grid of the frame rate
// it guesses, and two real pictures less than a grid step apart would then collide there.
std::string DecodeComplaints(const std::string& file, const std::vector<int>& videoStreams);

// A recorded file read back through mp4file.
struct SampleRecord {
    Bytes bytes;
    uint64_t time = 0;
    uint64_t duration = 0;
    bool sync = false;
};
struct TrackRecord {
    uint32_t id = 0;
    std::string name;
    std::string handler;  // "vide", "soun"
    uint32_t timeScale = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t objectType = 0;  // esds object type indication, 0 when the track has none
    bool avc = false;        // the sample entry carries an avcC
    uint8_t profile = 0, compatibility = 0, level = 0;
    uint32_t lengthSize = 0;
    std::vector<Bytes> sps, pps;
    std::vector<SampleRecord> samples;
};
struct FileRecord {
    bool opened = false;
    uint32_t timeScale = 0;
    std::string listing;  // MP4Info of all tracks
    std::vector<TrackRecord> tracks;
    const TrackRecord* Find(const std::string& name) const;
};
FileRecord ReadRecording(const std::string& path);

// A strict RFC 8259 check (UTF-8 included), independent of the library's JSON writer.
bool IsJson(std::string_view text);

// The library's trace controls: called directly by tests linked to the component, looked
// up with dlsym by host tests.
struct TraceApi {
    void (*setMask)(int) = nullptr;
    void (*setSink)(util_trace_sink_fn, void*) = nullptr;
};

struct TraceLine {
    int level;
    std::string module;  // "(null)" for lines without a module
    std::string text;
};

// Collects the library's trace lines while it lives; restores the default mask and sink.
class TraceCapture {
public:
    TraceCapture(const TraceApi& api, int mask);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    std::vector<TraceLine> Lines();
    void Clear();
    // Lines whose text equals text, or starts with it when prefix is set.
    size_t Count(const std::string& text, bool prefix = false);
    // The lines starting with prefix.
    std::vector<TraceLine> Starting(const std::string& prefix);

private:
    static void Sink(void* ctx, int level, const char* module, const char* text, int length);
    TraceApi api_;
    std::mutex mutex_;
    std::vector<TraceLine> lines_;
};

// An address as the library prints it ("0x7f...").
std::string Ptr(const void* p);

// The info record of a NAL unit or frame.
VideoSampleInfo VideoInfo(uint32_t width, uint32_t height, bool endOfSample);

// The library's tick clock in milliseconds (CLOCK_MONOTONIC, low 32 bits), read as a host can.
uint32_t NowMs();

// The library built as hosts load it, opened once with dlopen (host tests only).
struct HostLibrary {
    int32_t (*createRecord)(IVyrMediaRecord**) = nullptr;
    int32_t (*createConverter)(IVyrMediaConverter**, IConvertSink*) = nullptr;
    int (*getMask)() = nullptr;
    TraceApi trace;
    bool ok = false;
    std::string error;
};
const HostLibrary& LoadHostLibrary(const char* path);

}  // namespace mctest

#endif
