#ifndef TESTS_UNIT_CONVERSION_SUPPORT_H
#define TESTS_UNIT_CONVERSION_SUPPORT_H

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

inline std::string TempPath(const std::string& name) {
    return testing::TempDir() + "conv_" + std::to_string(getpid()) + "_" + name;
}

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and error together
};

// Standard output, then standard error, through the shared runner.
inline CommandResult RunCommand(const std::string& command) {
    const mctest::RunResult run = mctest::Run(command);
    return {run.status, run.out + run.err};
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) { return mctest::ReadFileBytes(path); }

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What the two independent judges say of a file: ffprobe's complaints while reading every
// packet, and ffmpeg's while decoding every stream (or the streams `map` selects).
// decodeOptions are output options of the ffmpeg run.
inline std::string JudgeErrors(const std::string& path, const std::string& map = "", const std::string& decodeOptions = "") {
    CommandResult probe = RunCommand("ffprobe -v error -show_packets -of compact '" + path + "' > /dev/null");
    CommandResult decode = RunCommand("ffmpeg -nostdin -v error -xerror -i '" + path + "' " +
                                      (map.empty() ? "" : "-map " + map + " ") + decodeOptions + " -f null -");
    std::string errors;
    if (probe.status != 0 || !probe.output.empty()) errors += "ffprobe: " + probe.output + "\n";
    if (decode.status != 0 || !decode.output.empty()) errors += "ffmpeg: " + decode.output + "\n";
    return errors;
}

// A converted file shows each picture for as long as its source picture showed, which may be
// shorter than the period of the frame rate ffmpeg guesses for the stream; each decoded picture
// keeps the file's own timestamp (ffmpeg's default would round it to that frame rate, putting a
// short picture on its neighbour's instant).
inline std::string JudgeConvertedErrors(const std::string& path) {
    return JudgeErrors(path, "", "-fps_mode passthrough -enc_time_base -1");
}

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

inline std::vector<Picture> DecodePictures(const std::string& path, int width, int height) {
    const std::string raw = path + ".rgb";
    CommandResult decoded = RunCommand("ffmpeg -nostdin -v error -y -i '" + path + "' -map 0:v:0 -fps_mode passthrough -enc_time_base -1 -vf scale=" +
                                       std::to_string(width) + ":" + std::to_string(height) +
                                       " -pix_fmt rgb24 -f rawvideo '" + raw + "'");
    EXPECT_EQ(decoded.status, 0) << decoded.output;
    const std::vector<uint8_t> bytes = ReadBytes(raw);
    std::remove(raw.c_str());
    std::vector<Picture> pictures;
    const size_t size = size_t(width) * size_t(height) * 3;
    for (size_t pos = 0; pos + size <= bytes.size(); pos += size)
        pictures.push_back({width, height, std::vector<uint8_t>(bytes.begin() + long(pos), bytes.begin() + long(pos + size))});
    return pictures;
}

inline bool Near(const std::array<int, 3>& got, const std::array<int, 3>& want, int tolerance = 48) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[size_t(i)] - want[size_t(i)]) > tolerance) return false;
    return true;
}

inline std::string Describe(const std::array<int, 3>& c) {
    return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

// ---------------------------------------------------------------- H.264 made by ffmpeg

struct AccessUnit {
    std::vector<std::vector<uint8_t>> nals;
    bool idr = false;
};

// Splits an Annex-B stream of single-slice pictures into access units: NAL units gather until
// a slice closes the picture.
inline std::vector<AccessUnit> SplitAccessUnits(const std::vector<uint8_t>& annexB) {
    std::vector<size_t> starts;  // first byte after each start code
    for (size_t i = 0; i + 3 <= annexB.size(); ++i)
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<AccessUnit> units;
    AccessUnit current;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : annexB.size();
        while (end > starts[k] && annexB[end - 1] == 0) --end;  // the zero of a 4-byte start code
        if (end <= starts[k]) continue;
        std::vector<uint8_t> nal(end - starts[k]);
        std::memcpy(nal.data(), annexB.data() + starts[k], nal.size());
        const int type = nal[0] & 0x1f;
        current.nals.push_back(std::move(nal));
        if (type == 5) current.idr = true;
        if (type == 1 || type == 5) {
            units.push_back(std::move(current));
            current = AccessUnit{};
        }
    }
    return units;
}

// Pictures of one solid colour (an ffmpeg colour name or 0xRRGGBB), encoded by libx264 without
// B-frames, a keyframe every `gop` pictures.
inline std::vector<AccessUnit> SolidH264(const std::string& colour, int width, int height, int frames, int gop = 30) {
    const std::string path = TempPath(colour + "_" + std::to_string(width) + "x" + std::to_string(height) + ".h264");
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i color=c=" + colour + ":s=" +
                                std::to_string(width) + "x" + std::to_string(height) + ":r=30 -frames:v " +
                                std::to_string(frames) + " -c:v libx264 -preset ultrafast -bf 0 -g " +
                                std::to_string(gop) + " -pix_fmt yuv420p -x264-params repeat-headers=1 -f h264 '" +
                                path + "'";
    CommandResult made = RunCommand(command);
    EXPECT_EQ(made.status, 0) << command << "\n" << made.output;
    std::vector<AccessUnit> units = SplitAccessUnits(ReadBytes(path));
    std::remove(path.c_str());
    return units;
}

inline std::vector<uint8_t> LengthPrefixed(const AccessUnit& unit) {
    std::vector<uint8_t> sample;
    for (const auto& nal : unit.nals) {
        const uint32_t n = static_cast<uint32_t>(nal.size());
        const uint8_t prefix[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        sample.insert(sample.end(), prefix, prefix + 4);
        sample.insert(sample.end(), nal.begin(), nal.end());
    }
    return sample;
}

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
inline void AddStartEdits(MP4FileHandle file, MP4TrackId id, int64_t delay, uint64_t mediaStart) {
    if (delay < 0) return;
    if (delay > 0) MP4AddTrackEdit(file, id, MP4_INVALID_EDIT_ID, MP4_INVALID_TIMESTAMP, uint64_t(delay));
    MP4AddTrackEdit(file, id, MP4_INVALID_EDIT_ID, mediaStart, 0);
}

// Samples of equal duration, a sync sample every `gop`.
inline std::vector<SampleSpec> EvenSamples(int count, uint32_t duration, int gop = 1000) {
    std::vector<SampleSpec> samples(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) samples[static_cast<size_t>(i)] = {duration, i % gop == 0, {}};
    return samples;
}

// The pictures of ffmpeg-made H.264 as samples of the given durations.
inline VideoTrackSpec RealTrack(const std::string& name, uint64_t creation, const std::vector<AccessUnit>& units,
                                uint16_t width, uint16_t height, const std::vector<uint32_t>& durations) {
    VideoTrackSpec track{name, creation, width, height, {}, {}, {}};
    for (size_t i = 0; i < durations.size() && i < units.size(); ++i) {
        track.samples.push_back({durations[i], units[i].idr, LengthPrefixed(units[i])});
        for (const auto& nal : units[i].nals) {
            if ((nal[0] & 0x1f) == 7 && track.sps.empty()) track.sps = nal;
            if ((nal[0] & 0x1f) == 8 && track.pps.empty()) track.pps = nal;
        }
    }
    return track;
}

inline MP4TrackId AddVideoTrack(MP4FileHandle file, const VideoTrackSpec& spec) {
    const uint8_t profile = spec.sps.size() > 3 ? spec.sps[1] : 66;
    const uint8_t compatibility = spec.sps.size() > 3 ? spec.sps[2] : 0xC0;
    const uint8_t level = spec.sps.size() > 3 ? spec.sps[3] : 30;
    MP4TrackId id = MP4AddH264VideoTrack(file, 1000, 1000, spec.width, spec.height, profile, compatibility, level, 3);
    MP4SetTrackName(file, id, spec.name.c_str());
    if (!spec.sps.empty()) MP4AddH264SequenceParameterSet(file, id, spec.sps.data(), uint16_t(spec.sps.size()));
    if (!spec.pps.empty()) MP4AddH264PictureParameterSet(file, id, spec.pps.data(), uint16_t(spec.pps.size()));
    MP4SetTrackIntegerProperty(file, id, "mdia.mdhd.creationTime", int64_t(spec.creation));
    for (size_t i = 0; i < spec.samples.size(); ++i) {
        const SampleSpec& s = spec.samples[i];
        // A slice whose first byte tells the sample apart in a dump.
        std::vector<uint8_t> bytes = s.bytes;
        if (bytes.empty()) bytes = {0, 0, 0, 3, uint8_t(s.sync ? 0x65 : 0x41), uint8_t(i >> 8), uint8_t(i)};
        MP4WriteSample(file, id, bytes.data(), uint32_t(bytes.size()), s.duration, 0, s.sync);
    }
    AddStartEdits(file, id, spec.editDelay, 0);
    return id;
}

// `extraVideoTracks` unnamed video tracks come first, pushing the named ones to higher ids.
inline void WriteRecording(const std::string& path, const std::vector<VideoTrackSpec>& video,
                           const AudioTrackSpec& audio = {}, int extraVideoTracks = 0) {
    MP4FileHandle file = MP4Create(path.c_str(), 0);
    ASSERT_NE(file, nullptr);
    MP4SetTimeScale(file, 1000);
    for (int i = 0; i < extraVideoTracks; ++i) {
        MP4TrackId id = MP4AddVideoTrack(file, 1000, 1000, 16, 16, MP4_PRIVATE_VIDEO_TYPE);
        MP4SetTrackName(file, id, "data");
        const uint8_t byte = 0;
        MP4WriteSample(file, id, &byte, 1, 1000, 0, true);
    }
    for (const VideoTrackSpec& spec : video) AddVideoTrack(file, spec);
    if (audio.present) {
        MP4TrackId id = MP4AddAudioTrack(file, audio.timeScale, audio.frameSamples, audio.objectType);
        if (!audio.config.empty())
            MP4SetTrackESConfiguration(file, id, audio.config.data(), uint32_t(audio.config.size()));
        MP4SetTrackIntegerProperty(file, id, "mdia.mdhd.creationTime", int64_t(audio.creation));
        for (const auto& frame : audio.frames)
            MP4WriteSample(file, id, frame.data(), uint32_t(frame.size()), MP4_INVALID_DURATION, 0, true);
        AddStartEdits(file, id, audio.editDelay, audio.editMediaStart);
    }
    MP4Close(file, 0);
}

// A tone at 48 kHz encoded by ffmpeg (AAC mono, or MP3 stereo as the recorder writes it) and
// read back from its MP4.
inline AudioTrackSpec FfmpegAudio(const std::string& codec, int seconds, uint64_t creation) {
    const std::string path = TempPath(codec + ".mp4");
    CommandResult made = RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:r=48000:d=" +
                                    std::to_string(seconds) + (codec == "aac" ? " -ac 1" : " -ac 2") + " -c:a " + codec + " -b:a 64k '" + path + "'");
    EXPECT_EQ(made.status, 0) << made.output;
    AudioTrackSpec audio;
    audio.present = true;
    audio.creation = creation;
    audio.objectType = codec == "aac" ? MP4_MPEG4_AUDIO_TYPE : codec == "ac3" ? 0xA5 : MP4_MP3_AUDIO_TYPE;
    audio.frameSamples = codec == "aac" ? 1024 : codec == "ac3" ? 1536 : 1152;
    MP4FileHandle file = MP4Read(path.c_str());
    EXPECT_NE(file, nullptr);
    if (!file) return audio;
    MP4TrackId track = MP4FindTrackId(file, 0, MP4_AUDIO_TRACK_TYPE, 0);
    audio.timeScale = MP4GetTrackTimeScale(file, track);
    if (codec == "aac") audio.config = {0x11, 0x88};  // AAC LC, 48 kHz, mono
    for (MP4SampleId i = 1; i <= MP4GetTrackNumberOfSamples(file, track); ++i) {
        uint8_t* bytes = nullptr;
        uint32_t size = 0;
        if (MP4ReadSample(file, track, i, &bytes, &size)) audio.frames.emplace_back(bytes, bytes + size);
        MP4Free(bytes);
    }
    MP4Close(file, 0);
    std::remove(path.c_str());
    return audio;
}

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

inline TrackEdits ReadEdits(MP4FileHandle file, MP4TrackId track) {
    TrackEdits edits;
    for (MP4EditId id = 1; id <= MP4GetTrackNumberOfEdits(file, track); ++id) {
        edits.any = true;
        const MP4Timestamp start = MP4GetTrackEditMediaStart(file, track, id);
        if (start == MP4_INVALID_TIMESTAMP) {
            edits.delayed = true;
            edits.delay += MP4GetTrackEditDuration(file, track, id) * 1000 / MP4GetTimeScale(file);
            continue;
        }
        edits.skip = start * 1000 / MP4GetTrackTimeScale(file, track);
        break;
    }
    return edits;
}

// Sample times on the shared axis: by the edit lists when a video track has edits or a track
// begins with an empty one (to the millisecond, from the movie's start), else by the creation
// times (whole seconds). The audio starts where its edit lets its sound begin.
inline Timeline ReadTimeline(const std::string& path) {
    constexpr uint64_t kMovieStart = uint64_t{1} << 40;
    Timeline timeline;
    MP4FileHandle file = MP4Read(path.c_str());
    EXPECT_NE(file, nullptr) << path;
    if (!file) return timeline;
    timeline.total = MP4GetDuration(file);
    MP4TrackId ids[6] = {};
    const uint32_t videoTracks = MP4GetNumberOfTracks(file, MP4_VIDEO_TRACK_TYPE, 0);
    for (int type = 0; type < 6; ++type) {
        for (uint32_t i = 0; i < videoTracks && !ids[type]; ++i) {
            MP4TrackId id = MP4FindTrackId(file, uint16_t(i), MP4_VIDEO_TRACK_TYPE, 0);
            char* name = nullptr;
            if (MP4GetTrackName(file, id, &name) && name && std::string(name) == kTypeNames[type]) ids[type] = id;
            MP4Free(name);
        }
    }
    MP4TrackId audio = MP4FindTrackId(file, 0, MP4_AUDIO_TRACK_TYPE, 0);
    bool byEdits = false;
    for (MP4TrackId id : ids)
        if (id) byEdits = byEdits || ReadEdits(file, id).any || ReadEdits(file, id).delayed;
    if (audio) byEdits = byEdits || ReadEdits(file, audio).delayed;
    auto firstSample = [&](MP4TrackId id) {
        const TrackEdits edits = ReadEdits(file, id);
        uint64_t creation = 0;
        MP4GetTrackIntegerProperty(file, id, "mdia.mdhd.creationTime", &creation);
        return byEdits ? kMovieStart + edits.delay - edits.skip : creation * 1000;
    };
    for (int type = 0; type < 6; ++type) {
        if (!ids[type]) continue;
        timeline.present[type] = true;
        const uint64_t start = firstSample(ids[type]);
        for (MP4SampleId s = 1; s <= MP4GetTrackNumberOfSamples(file, ids[type]); ++s)
            timeline.tracks[type].push_back({start + MP4GetSampleTime(file, ids[type], s),
                                             MP4GetSampleDuration(file, ids[type], s),
                                             MP4GetSampleSync(file, ids[type], s) == 1});
    }
    if (audio && MP4GetTrackNumberOfSamples(file, audio) > 0)
        timeline.audioStart = firstSample(audio) + ReadEdits(file, audio).skip;
    MP4Close(file, 0);
    return timeline;
}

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

inline std::ostream& operator<<(std::ostream& out, const Push& p) {
    return out << "{in " << p.input << " #" << p.sample << " f" << p.flags << "}";
}
inline std::ostream& operator<<(std::ostream& out, const Render& r) {
    return out << "{t " << r.timestamp << " main " << r.main << " comp " << r.companion << " mode " << r.mode << "}";
}

// The selection, feeding and rendering rules as the plain scans they are defined by: each
// search walks a track from its first sample.
class ReferenceRun {
public:
    explicit ReferenceRun(const Timeline& timeline) : tl_(timeline) {}

    ExpectedRun Run() {
        int type = 6;
        uint32_t id = 1;
        bool first = true;
        while (Best(type, id)) {
            main_ = type;
            const uint64_t t = At(type, id).start;
            if (first) {
                out_.videoStart = t;
                const bool black = tl_.audioStart != kNone && t > tl_.audioStart;
                SetOrigin(black ? tl_.audioStart : t);  // before anything is pushed
                if (black) {
                    out_.black = true;
                    SetOrigin(tl_.audioStart);
                    last_ = uint32_t(tl_.audioStart - out_.origin);
                    out_.firstBase = last_;
                    out_.pushes.push_back({type, 0, 1});
                    RenderAt(t, t, 1);
                }
                first = false;
            }
            Pass(type, id, t);
            ++id;
        }
        return out_;
    }

private:
    size_t Count(int type) const { return tl_.tracks[size_t(type)].size(); }
    const TimedSample& At(int type, uint32_t n) const { return tl_.tracks[size_t(type)][n - 1]; }

    uint32_t FindAfter(int type, uint64_t time) const {
        if (!tl_.present[type] || Count(type) == 0) return 0;
        if (time == kNone) return 1;
        for (uint32_t i = 1; i <= Count(type); ++i)
            if (At(type, i).start > time) return i;
        return 0;
    }

    bool Best(int& type, uint32_t& id) const {
        if (type < 6 && id != 0 && tl_.present[type] && id <= Count(type)) {
            const uint64_t T = At(type, id).start, D = At(type, id).duration;
            for (int j = 0; j < type; ++j) {
                // The first sample that starts with or after the current one.
                uint32_t s = 0;
                for (uint32_t i = 1; i <= Count(j) && !s; ++i)
                    if (At(j, i).start >= T) s = i;
                if (s && At(j, s).start < T + D) {
                    type = j;
                    id = s;
                    return true;
                }
            }
            if (D < 8000) return true;
            uint64_t limit = T + D;
            int chosen = type;
            uint32_t chosenId = id;
            for (int k = type + 1; k < 6; ++k) {
                const uint32_t s = FindAfter(k, T);
                if (!s) continue;
                const uint64_t u = At(k, s).start;
                if (u <= limit && limit - u >= 1000) {
                    chosen = k;
                    chosenId = s;
                    limit = u;
                }
            }
            type = chosen;
            id = chosenId;
            return true;
        }
        uint64_t T = kNone, D = kNone;
        if (type < 6 && id != 0 && tl_.present[type] && Count(type) > 0) {
            T = At(type, uint32_t(Count(type))).start;
            D = At(type, uint32_t(Count(type))).duration;
        }
        uint64_t best = kNone;
        bool found = false;
        for (int i = 0; i < 6; ++i) {
            if (!tl_.present[i]) continue;
            uint32_t s;
            if (T != kNone) {
                const uint64_t E = T + D;
                if (i > type && FindAfter(i, E + 1000) == 0) continue;
                s = FindAfter(i, E);
            } else {
                s = FindAfter(i, kNone);
            }
            if (!s) continue;
            const uint64_t u = At(i, s).start, e = At(i, s).duration;
            if (best == kNone || (int64_t(best) - int64_t(u) >= 1000 && e < 8000)) {
                type = i;
                id = s;
                best = u;
                found = true;
            }
        }
        return found;
    }

    void SetOrigin(uint64_t base) {
        if (originSet_) return;
        out_.origin = base - 1;
        originSet_ = true;
    }

    void RenderAt(uint64_t x, uint64_t base, int mode) {
        SetOrigin(base);
        if (last_ == 0) {
            last_ = uint32_t(base - out_.origin);
            out_.firstBase = last_;
        }
        const uint32_t stamp = uint32_t(x - out_.origin);
        if (stamp > last_) {  // a picture shows for at least a millisecond
            out_.renders.push_back({stamp, main_, companion_, mode});
            last_ = stamp;
        }
    }

    uint64_t Feed(int type, uint32_t n, bool decodeOnly) {
        out_.pushes.push_back({type, n, decodeOnly ? 12u : 4u});
        return At(type, n).duration;
    }

    uint64_t CatchUp(int type, uint32_t n, uint32_t lastFed) {
        if (!(lastFed != 0 && lastFed >= n - 1) && !At(type, n).sync) {
            uint32_t k = 0;
            for (uint32_t m = n - 1; m >= 1; --m)
                if (At(type, m).sync) {
                    k = m;
                    break;
                }
            for (uint32_t m = k; k && m < n; ++m) Feed(type, m, true);
        }
        return Feed(type, n, false);
    }

    // Every main picture ends where it ends; a companion boundary inside it makes a picture of
    // its own unless the piece before it (since the last picture) or after it (to the main
    // picture's end) is shorter than the main picture, at most 33 ms.
    void Pass(int type, uint32_t id, uint64_t t) {
        const uint64_t d = CatchUp(type, id, lastFed_[type]);
        lastFed_[type] = id;
        const uint64_t end = t + d;
        const int c = type <= 3 ? 4 : type == 4 ? 5 : 6;
        if (c == 6 || !tl_.present[c]) return RenderAt(end, t, 1);
        const uint64_t D = d;
        uint64_t offset = kNone;
        uint32_t cs = 0;
        for (uint32_t i = 1; i <= Count(c); ++i) {
            const uint64_t U = At(c, i).start, E = At(c, i).duration;
            if (U >= t) {
                offset = U - t;
                cs = U - t < D ? i : 0;
                break;
            }
            if (U + E > t) {
                cs = i;
                break;
            }
        }
        const int modeSoFar = companion_ != 6 ? 2 : 1;
        const uint64_t sliver = std::min<uint64_t>(d, 33);
        if (cs == 0 || (offset != kNone && D - offset < sliver)) return RenderAt(end, t, modeSoFar);
        if (offset != kNone && offset >= 30) RenderAt(t + offset, t, modeSoFar);
        companion_ = c;
        for (; cs <= Count(c); ++cs) {
            const uint64_t U = At(c, cs).start, E = At(c, cs).duration;
            const uint64_t pieceEnd = std::min(end, U + E), begin = std::max(t, U);
            if (pieceEnd <= begin) break;
            if (lastFed_[c] < cs) {
                CatchUp(c, cs, lastFed_[c]);
                lastFed_[c] = cs;
            }
            if (pieceEnd >= end || end - pieceEnd < sliver) break;
            if (pieceEnd >= out_.origin + last_ + sliver) RenderAt(pieceEnd, begin, 2);
        }
        RenderAt(end, t, 2);
    }

    const Timeline& tl_;
    ExpectedRun out_;
    uint32_t lastFed_[6] = {};
    int main_ = 6, companion_ = 6;
    uint32_t last_ = 0;
    bool originSet_ = false;
};

inline ExpectedRun Expect(const Timeline& timeline) { return ReferenceRun(timeline).Run(); }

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
    int Configure(const TranscoderSettings* s, ostrel::IZelTranscoderSink* sink) override {
        settings = *s;
        sink_ = sink;
        ++configured;
        return 0;
    }
    int GetSettings(TranscoderSettings* out) override {
        *out = settings;
        return 0;
    }
    int SetInputFormat(int input, int format) override {
        formats.push_back({input, format});
        return 0;
    }
    int GetInputFormat(int) override { return 0; }
    int PushInput(int input, const InputFrameDesc* desc, const uint8_t* data, uint32_t length, uint32_t flags) override {
        pushes.push_back({input, *desc, length, flags, std::vector<uint8_t>(data, data + std::min<uint32_t>(length, 8))});
        return 0;
    }
    int RenderOutput(uint32_t timestamp, const OutputLayout* layout, int mode) override {
        renders.push_back({timestamp, layout->mainInput, layout->companionInput, mode});
        static const uint8_t kIdr[2] = {0x65, 0x88};
        if (sink_) sink_->OnOutputData(0, FORMAT_H264, uint32_t(settings.width), uint32_t(settings.height), 1,
                                       timestamp, 0, kIdr, 2, OUTPUT_END_OF_ACCESS_UNIT);
        return 0;
    }
    int RequestKeyFrame() override { return 0; }
    int ResetInput(int) override { return 0; }
    int GetOutputSize(int32_t*, int32_t*) override { return 0; }
    int GetInputPictureSize(int, int32_t*, int32_t*) override { return 0; }
    int GetOption(int, void*) override { return 0; }
    int SetOption(int id, const void* value) override {
        options.push_back({id, id == OPTION_HW_ACCELERATION ? *static_cast<const uint8_t*>(value)
                                                           : *static_cast<const int32_t*>(value)});
        return 0;
    }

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
    int CreateTranscoder(IZelTranscoder** out) override {
        *out = giveTranscoder ? &transcoder : nullptr;
        return 0;
    }
    FakeTranscoder transcoder;
    bool giveTranscoder = true;
    bool disposed = false;
};

// Installs a fresh fake engine as the conversion's engine while it lives.
class FakeEngineScope {
public:
    FakeEngineScope() {
        current() = &engine;
        vyr::g_conversionEngineFactory = [](IZelTranscoderEngine** out) {
            *out = current();
            return 0;
        };
    }
    ~FakeEngineScope() {
        vyr::g_conversionEngineFactory = ZelCreateTranscoderEngine;
        current() = nullptr;
    }
    FakeEngine engine;

private:
    static FakeEngine*& current() {
        static FakeEngine* engine = nullptr;
        return engine;
    }
};

// ---------------------------------------------------------------- running a conversion

class WaitingSink : public IConvertSink {
public:
    void OnProgress(float percent) override {
        if (onProgress) onProgress(percent);
        std::lock_guard lock(mutex_);
        progress.push_back(percent);
        if (percent == 100.0f) done_ = true;
        wake_.notify_all();
    }
    void OnError(int32_t result) override {
        std::lock_guard lock(mutex_);
        errors.push_back(result);
        done_ = true;
        wake_.notify_all();
    }
    // The guard only stops a hung run from hanging the test binary.
    bool Wait() {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, std::chrono::minutes(3), [&] { return done_; });
    }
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
inline void Convert(const std::string& src, const std::string& dst, WaitingSink& sink, int minR = 3, int maxR = 3) {
    auto* converter = new vyr::CMediaConverter(&sink);
    converter->AddReference();
    ASSERT_EQ(converter->ProcessConvert(src.c_str(), dst.c_str(), minR, maxR), RC_OK);
    EXPECT_TRUE(sink.Wait());
    converter->ReleaseReference();
}

// Samples of one track of a written file.
inline std::vector<TimedSample> TrackSamples(const std::string& path, const char* handler, uint32_t* count = nullptr) {
    std::vector<TimedSample> samples;
    MP4FileHandle file = MP4Read(path.c_str());
    if (!file) return samples;
    if (count) *count = MP4GetNumberOfTracks(file, handler, 0);
    MP4TrackId track = MP4FindTrackId(file, 0, handler, 0);
    for (MP4SampleId s = 1; track && s <= MP4GetTrackNumberOfSamples(file, track); ++s)
        samples.push_back({MP4GetSampleTime(file, track, s), MP4GetSampleDuration(file, track, s),
                           MP4GetSampleSync(file, track, s) == 1});
    MP4Close(file, 0);
    return samples;
}

// The converted track the expected renders make: one sample per picture, each lasting from the
// previous picture (or the track's start) to its own timestamp.
inline std::vector<TimedSample> ExpectedConvertedSamples(const ExpectedRun& run) {
    std::vector<TimedSample> samples;
    uint64_t previous = run.firstBase;
    for (const Render& r : run.renders) {
        samples.push_back({previous - run.firstBase, r.timestamp - previous, false});
        previous = r.timestamp;
    }
    return samples;
}

}  // namespace convtest

#endif
