#ifndef MC_TESTS_SUPPORT_CONVERSION_SUPPORT_H
#define MC_TESTS_SUPPORT_CONVERSION_SUPPORT_H

// Helpers of the conversion tests: recordings written with mp4file, a transcoder engine that
// records what the conversion asks of it, a sink that waits for the end of a run, and an
// independent model of which samples a conversion pushes and which pictures it renders,
// written as plain linear scans over the recording's sample tables.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "media_converter.h"
#include "mp4file/mp4file.h"
#include "test_support.h"

namespace convtest {

constexpr uint64_t kNone = ~uint64_t{0};
constexpr const char* kTypeNames[6] = {"share_send", "share_recv", "share_legacy",
                                       "share_file", "video_recv", "video_send"};

// ---------------------------------------------------------------- files and tools

std::string TempPath(const std::string& name);

using mctest::CommandResult;
using mctest::RunCommand;

std::vector<uint8_t> ReadBytes(const std::string& path);

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// What the two independent judges say of a file: ffprobe's complaints while reading every
// packet, and ffmpeg's while decoding every stream (or the streams `map` selects).
// decodeOptions are output options of the ffmpeg run.
std::string JudgeErrors(const std::string& path, const std::string& map = "", const std::string& decodeOptions = "");

// A converted file shows each picture for as long as its source picture showed, which may be
// shorter than the period of the frame rate ffmpeg guesses for the stream; each decoded picture
// keeps the file's own timestamp (ffmpeg's default would round it to that frame rate, putting a
// short picture on its neighbour's instant).
std::string JudgeConvertedErrors(const std::string& path);

// Every picture of the file's video as ffmpeg decodes it, one per sample, scaled to
// width x height RGB.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    std::array<int, 3> At(int x, int y) const {
        const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

std::vector<Picture> DecodePictures(const std::string& path, int width, int height);

bool Near(const std::array<int, 3>& got, const std::array<int, 3>& want, int tolerance = 48);

std::string Describe(const std::array<int, 3>& c);

// ---------------------------------------------------------------- H.264 made by ffmpeg

struct AccessUnit {
    std::vector<std::vector<uint8_t>> nals;
    bool idr = false;
};

// Splits an Annex-B stream of single-slice pictures into access units: NAL units gather until
// a slice closes the picture.
std::vector<AccessUnit> SplitAccessUnits(const std::vector<uint8_t>& annexB);

// Pictures of one solid colour (an ffmpeg colour name or 0xRRGGBB), encoded by libx264 without
// B-frames, a keyframe every `gop` pictures.
std::vector<AccessUnit> SolidH264(const std::string& colour, int width, int height, int frames, int gop = 30);

std::vector<uint8_t> LengthPrefixed(const AccessUnit& unit);

// ---------------------------------------------------------------- synthetic recordings

struct SampleSpec {
    uint32_t duration = 33;
    bool sync = false;
    std::vector<uint8_t> bytes;  // empty: one small slice NAL unit
};

struct VideoTrackSpec {
    std::string name;
    uint64_t creation = 0;  // whole seconds: the track's first sample on the shared time axis
    uint16_t width = 640, height = 360;
    std::vector<SampleSpec> samples;
    std::vector<uint8_t> sps, pps;
    int64_t editDelay = -1;  // ms of empty edit before the media; -1: no edit list
};

struct AudioTrackSpec {
    bool present = false;
    uint64_t creation = 0;
    uint32_t timeScale = 48000;
    uint8_t objectType = MP4_MPEG4_AUDIO_TYPE;
    uint32_t frameSamples = 1024;
    std::vector<uint8_t> config;
    std::vector<std::vector<uint8_t>> frames;
    int64_t editDelay = -1;       // ms of empty edit before the media; -1: no edit list
    uint64_t editMediaStart = 0;  // of the media edit: the encoder's priming, in samples
};

// An empty edit of delay ms (none for 0), then the media from mediaStart.
void AddStartEdits(MP4FileHandle file, MP4TrackId id, int64_t delay, uint64_t mediaStart);

// Samples of equal duration, a sync sample every `gop`.
std::vector<SampleSpec> EvenSamples(int count, uint32_t duration, int gop = 1000);

// The pictures of ffmpeg-made H.264 as samples of the given durations.
VideoTrackSpec RealTrack(const std::string& name, uint64_t creation, const std::vector<AccessUnit>& units,
                         uint16_t width, uint16_t height, const std::vector<uint32_t>& durations);

MP4TrackId AddVideoTrack(MP4FileHandle file, const VideoTrackSpec& spec);

// `extraVideoTracks` unnamed video tracks come first, pushing the named ones to higher ids.
void WriteRecording(const std::string& path, const std::vector<VideoTrackSpec>& video, const AudioTrackSpec& audio = {},
                    int extraVideoTracks = 0);

// A tone at 48 kHz encoded by ffmpeg (AAC mono, or MP3 stereo as the recorder writes it) and
// read back from its MP4.
AudioTrackSpec FfmpegAudio(const std::string& codec, int seconds, uint64_t creation);

// ---------------------------------------------------------------- the recorded timeline

struct TimedSample {
    uint64_t start = 0, duration = 0;
    bool sync = false;
};

// The six source tracks as the conversion finds them (by name, first in track order), with
// absolute sample times from creation time x 1000 + sample time.
struct Timeline {
    bool present[6] = {};
    std::array<std::vector<TimedSample>, 6> tracks;
    uint64_t audioStart = kNone;
    uint64_t total = 0;
};

// Where a track's edit list puts it: ms of leading empty edits, and ms of media the first media
// edit skips (an audio encoder's priming).
struct TrackEdits {
    bool any = false, delayed = false;
    uint64_t delay = 0, skip = 0;
};

TrackEdits ReadEdits(MP4FileHandle file, MP4TrackId track);

// Sample times on the shared axis: by the edit lists when a video track has edits or a track
// begins with an empty one (to the millisecond, from the movie's start), else by the creation
// times (whole seconds). The audio starts where its edit lets its sound begin.
Timeline ReadTimeline(const std::string& path);

// ---------------------------------------------------------------- what a run should do

struct Push {
    int input;
    uint32_t sample;  // 1-based sample of the input's track; 0 for the black picture
    uint32_t flags;   // of the sample's last NAL unit
    bool operator==(const Push&) const = default;
};

struct Render {
    uint32_t timestamp;  // stream time: absolute time minus the run's origin
    int main, companion, mode;
    bool operator==(const Render&) const = default;
};

struct ExpectedRun {
    std::vector<Push> pushes;
    std::vector<Render> renders;
    uint64_t origin = 0;
    uint64_t firstBase = 0;  // stream time the converted track starts from
    uint64_t videoStart = kNone;
    bool black = false;
};

std::ostream& operator<<(std::ostream& out, const Push& p);
std::ostream& operator<<(std::ostream& out, const Render& r);

// The selection, feeding and rendering rules as the plain scans they are defined by: each
// search walks a track from its first sample.

ExpectedRun Expect(const Timeline& timeline);

// ---------------------------------------------------------------- a recording transcoder

// Records every call; each render hands one IDR access unit with the render's timestamp to
// the sink, as the real engine does with its encoded picture.
class FakeTranscoder final : public IZelTranscoder {
public:
    struct PushCall {
        int input;
        InputFrameDesc desc;
        uint32_t length;
        uint32_t flags;
        std::vector<uint8_t> head;  // first bytes of the data (up to 8)
    };

    int GetStatistics(TranscoderStatistics*) override { return 0; }
    void Dispose() override { disposed = true; }
    int Reset() override { return 0; }
    int Configure(const TranscoderSettings* s, ostrel::IZelTranscoderSink* sink) override;
    int GetSettings(TranscoderSettings* out) override {
        *out = settings;
        return 0;
    }
    int SetInputFormat(int input, int format) override {
        formats.push_back({input, format});
        return 0;
    }
    int GetInputFormat(int) override { return 0; }
    int PushInput(int input, const InputFrameDesc* desc, const uint8_t* data, uint32_t length, uint32_t flags) override;
    int RenderOutput(uint32_t timestamp, const OutputLayout* layout, int mode) override;
    int RequestKeyFrame() override { return 0; }
    int ResetInput(int) override { return 0; }
    int GetOutputSize(int32_t*, int32_t*) override { return 0; }
    int GetInputPictureSize(int, int32_t*, int32_t*) override { return 0; }
    int GetOption(int, void*) override { return 0; }
    int SetOption(int id, const void* value) override;

    // The pushes per sample: the flags of each access unit's last NAL unit, the sample told
    // by the timestamp (its end) of the push.
    TranscoderSettings settings{};
    int configured = 0;
    bool disposed = false;
    std::vector<std::pair<int, int>> formats, options;
    std::vector<PushCall> pushes;
    std::vector<Render> renders;

private:
    ostrel::IZelTranscoderSink* sink_ = nullptr;
};

class FakeEngine final : public IZelTranscoderEngine {
public:
    uint32_t GetVersion() override { return 1; }
    void Dispose() override { disposed = true; }
    int IsFormatSupported(int) override { return 1; }
    int HasHardwareEncoder() override { return 0; }
    int CreateTranscoder(IZelTranscoder** out) override;
    FakeTranscoder transcoder;
    bool giveTranscoder = true;
    bool disposed = false;
};

// Installs a fresh fake engine as the conversion's engine while it lives.
class FakeEngineScope {
public:
    FakeEngineScope();
    ~FakeEngineScope();
    FakeEngineScope(const FakeEngineScope&) = delete;
    FakeEngineScope& operator=(const FakeEngineScope&) = delete;
    FakeEngine engine;

private:
    static FakeEngine*& current();
};

// ---------------------------------------------------------------- running a conversion

class WaitingSink : public IConvertSink {
public:
    void OnProgress(float percent) override;
    void OnError(int32_t result) override;
    // The guard only stops a hung run from hanging the test binary.
    bool Wait();
    std::function<void(float)> onProgress;
    std::vector<float> progress;
    std::vector<int32_t> errors;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
};

// One conversion on a fresh component; returns once the sink has heard the end and the
// component is gone, so every call of the run has happened.
void Convert(const std::string& src, const std::string& dst, WaitingSink& sink, int minR = 3, int maxR = 3);

// Samples of one track of a written file.
std::vector<TimedSample> TrackSamples(const std::string& path, const char* handler, uint32_t* count = nullptr);

// The converted track the expected renders make: one sample per picture, each lasting from the
// previous picture (or the track's start) to its own timestamp.
std::vector<TimedSample> ExpectedConvertedSamples(const ExpectedRun& run);

}  // namespace convtest

#endif
