#ifndef TESTS_UNIT_RAW_RECORDING_SUPPORT_H
#define TESTS_UNIT_RAW_RECORDING_SUPPORT_H

// What the video recording tests share: a recorder object, files in a fresh directory, the
// tracks of a finished file read back with mp4file, and FFmpeg as the judge of what we wrote.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "media_converter.h"
#include "mp4file/mp4file.h"
#include "queued_samples_test_access.h"
#include "test_support.h"

namespace rawtest {

using mctest::CommandResult;
using mctest::RunCommand;

// A directory of its own for each test, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mc_video_XXXXXX").string();
        if (mkdtemp(pattern.data())) m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    bool Valid() const { return !m_path.empty(); }

private:
    std::string m_path;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path) { return mctest::ReadFileBytes(path); }

// The component itself, holding one reference for the test.
class Recorder {
public:
    Recorder() : m_object(new vyr::CMediaConverter(nullptr)) { m_object->AddReference(); }
    ~Recorder() { m_object->ReleaseReference(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    vyr::CMediaConverter* operator->() const { return m_object; }
    vyr::CMediaConverter* get() const { return m_object; }

private:
    vyr::CMediaConverter* m_object;
};

// Puts a raw picture as a camera would, no faster than the worker takes pictures: a host
// that outruns the encoder has its older waiting pictures replaced by newer ones.
inline int32_t PutRawPaced(Recorder& recorder, uint32_t timestamp, const RawVideoInfo& info, const uint8_t* data,
                           uint32_t length, int stream) {
    const int32_t result = recorder->PutRawVideoSample(timestamp, &info, data, length, stream);
    vyr::QueuedSamplesTestAccess::WaitForRawPictures(recorder.get());
    return result;
}

struct Sample {
    uint64_t time = 0;
    uint64_t duration = 0;
    bool sync = false;
    std::vector<uint8_t> bytes;
};

struct Track {
    MP4TrackId id = 0;
    std::string name;
    uint32_t timeScale = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t profile = 0;
    uint8_t level = 0;
    uint64_t duration = 0;
    std::vector<Sample> samples;
};

// Every video track of a finished file, with all its samples.
inline std::vector<Track> ReadVideoTracks(const std::string& path) {
    std::vector<Track> tracks;
    MP4FileHandle file = MP4Read(path.c_str());
    if (!file) return tracks;
    const uint32_t count = MP4GetNumberOfTracks(file, MP4_VIDEO_TRACK_TYPE);
    for (uint32_t i = 0; i < count; ++i) {
        Track track;
        track.id = MP4FindTrackId(file, static_cast<uint16_t>(i), MP4_VIDEO_TRACK_TYPE);
        char* name = nullptr;
        if (MP4GetTrackName(file, track.id, &name) && name) {
            track.name = name;
            MP4Free(name);
        }
        track.timeScale = MP4GetTrackTimeScale(file, track.id);
        track.width = MP4GetTrackVideoWidth(file, track.id);
        track.height = MP4GetTrackVideoHeight(file, track.id);
        MP4GetTrackH264ProfileLevel(file, track.id, &track.profile, &track.level);
        track.duration = MP4GetTrackDuration(file, track.id);
        const MP4SampleId samples = MP4GetTrackNumberOfSamples(file, track.id);
        for (MP4SampleId id = 1; id <= samples; ++id) {
            Sample sample;
            uint8_t* bytes = nullptr;
            uint32_t length = 0;
            MP4ReadSample(file, track.id, id, &bytes, &length, &sample.time, &sample.duration, nullptr, &sample.sync);
            if (bytes) sample.bytes.assign(bytes, bytes + length);
            MP4Free(bytes);
            track.samples.push_back(std::move(sample));
        }
        tracks.push_back(std::move(track));
    }
    MP4Close(file, 0);
    return tracks;
}

inline const Track* FindTrack(const std::vector<Track>& tracks, const std::string& name) {
    for (const Track& track : tracks)
        if (track.name == name) return &track;
    return nullptr;
}

// The NAL units of a sample in 4-byte length form; an empty result when the lengths do not
// add up to the sample.
inline std::vector<std::vector<uint8_t>> SampleNals(const std::vector<uint8_t>& sample) {
    std::vector<std::vector<uint8_t>> nals;
    size_t pos = 0;
    while (pos + 4 <= sample.size()) {
        const size_t length = (size_t{sample[pos]} << 24) | (size_t{sample[pos + 1]} << 16) |
                              (size_t{sample[pos + 2]} << 8) | sample[pos + 3];
        pos += 4;
        if (length > sample.size() - pos) return {};
        nals.emplace_back(sample.begin() + static_cast<std::ptrdiff_t>(pos),
                          sample.begin() + static_cast<std::ptrdiff_t>(pos + length));
        pos += length;
    }
    if (pos != sample.size()) return {};
    return nals;
}

inline std::vector<int> NalTypes(const std::vector<uint8_t>& sample) {
    std::vector<int> types;
    for (const auto& nal : SampleNals(sample)) types.push_back(nal.empty() ? -1 : nal[0] & 0x1f);
    return types;
}

// The parameter sets of the first avcC box of a file, read from its bytes.
struct AvcConfig {
    bool found = false;
    std::vector<std::vector<uint8_t>> sps;
    std::vector<std::vector<uint8_t>> pps;
};

inline AvcConfig ReadAvcConfig(const std::string& path) {
    AvcConfig config;
    const std::vector<uint8_t> file = ReadBytes(path);
    const std::string tag = "avcC";
    auto at = std::search(file.begin(), file.end(), tag.begin(), tag.end());
    if (at == file.end()) return config;
    size_t pos = static_cast<size_t>(at - file.begin()) + 4 + 5;  // version, profile, compatibility, level, length size
    auto readSets = [&](uint8_t mask, std::vector<std::vector<uint8_t>>& out) {
        if (pos >= file.size()) return false;
        const int count = file[pos++] & mask;
        for (int i = 0; i < count; ++i) {
            if (pos + 2 > file.size()) return false;
            const size_t length = (size_t{file[pos]} << 8) | file[pos + 1];
            pos += 2;
            if (pos + length > file.size()) return false;
            out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(pos),
                             file.begin() + static_cast<std::ptrdiff_t>(pos + length));
            pos += length;
        }
        return true;
    };
    config.found = readSets(0x1f, config.sps) && readSets(0xff, config.pps);
    return config;
}

// FFmpeg's complaints while decoding one stream (as FFmpeg names it: "v:0", "i:2") in full; empty
// when it decodes cleanly. Every picture at its own time, in the stream's time base: the default
// output grid of the guessed frame rate would put two pictures 33 ms apart on one slot when a
// pause has shifted them off it, and complain of the grid's own doing.
inline std::string DecodeStreamErrors(const std::string& path, const std::string& stream) {
    const CommandResult result = RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -map 0:" + stream +
                                            " -fps_mode passthrough -enc_time_base -1 -f null -");
    if (result.status != 0 && result.output.empty())
        return "ffmpeg failed with status " + std::to_string(result.status);
    return result.output;
}

// The same for one track of an MP4 file, by track id.
inline std::string DecodeErrors(const std::string& path, MP4TrackId track) {
    return DecodeStreamErrors(path, "i:" + std::to_string(track));
}

// Decodes one track to raw I420, every picture as it is stored (no frame rate conversion).
inline bool DecodeToI420(const std::string& path, MP4TrackId track, const std::string& out) {
    return RunCommand("ffmpeg -nostdin -v error -y -i '" + path + "' -map 0:i:" + std::to_string(track) +
                      " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" + out + "'")
               .status == 0;
}

// FFmpeg's average PSNR of two raw I420 files of the same size, picture by picture; -1 when
// it cannot say.
inline double PsnrI420(const std::string& a, const std::string& b, int width, int height) {
    const std::string input =
        " -f rawvideo -pix_fmt yuv420p -s " + std::to_string(width) + "x" + std::to_string(height) + " -i ";
    const CommandResult result = RunCommand("ffmpeg -nostdin -hide_banner" + input + "'" + a + "'" + input + "'" + b +
                                            "' -lavfi psnr -f null -");
    std::smatch match;
    static const std::regex average(R"(PSNR y:\S+ u:\S+ v:\S+ average:([0-9.]+|inf))");
    if (!std::regex_search(result.output, match, average)) return -1;
    return match[1] == "inf" ? 1000.0 : std::stod(match[1]);
}

// What ffprobe says of each stream of a file: key=value pairs, one map per stream.
inline std::vector<std::map<std::string, std::string>> ProbeStreams(const std::string& path) {
    const CommandResult result = RunCommand(
        "ffprobe -v error -show_entries stream=id,codec_name,profile,level,width,height,time_base -of default '" +
        path + "'");
    std::vector<std::map<std::string, std::string>> streams;
    size_t start = 0;
    while (start < result.output.size()) {
        size_t end = result.output.find('\n', start);
        if (end == std::string::npos) end = result.output.size();
        const std::string line = result.output.substr(start, end - start);
        start = end + 1;
        if (line == "[STREAM]") {
            streams.emplace_back();
        } else if (const size_t eq = line.find('='); eq != std::string::npos && !streams.empty()) {
            streams.back()[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return streams;
}

// FFmpeg's moving test pattern, as tightly packed I420 pictures.
inline std::vector<uint8_t> TestPatternI420(const std::string& path, int width, int height, int pictures) {
    const CommandResult result =
        RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                   std::to_string(height) + ":rate=30 -frames:v " + std::to_string(pictures) +
                   " -pix_fmt yuv420p -f rawvideo '" + path + "'");
    if (result.status != 0) return {};
    return ReadBytes(path);
}

// NAL units of an Annex-B stream, without their start codes.
inline std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& stream) {
    std::vector<std::vector<uint8_t>> nals;
    size_t start = std::string::npos;
    size_t i = 0;
    while (i + 3 <= stream.size()) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                if (end > start && stream[end - 1] == 0) --end;  // the first zero of a 4-byte start code
                nals.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(start),
                                  stream.begin() + static_cast<std::ptrdiff_t>(end));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos && start < stream.size())
        nals.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(start), stream.end());
    return nals;
}

// One picture of FFmpeg's pattern encoded by libx264 with the given options, as an Annex-B
// frame; empty when FFmpeg fails.
inline std::vector<uint8_t> EncodedFrame(const std::string& path, int width, int height, const std::string& options) {
    const CommandResult result =
        RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                   std::to_string(height) + ":rate=30 -frames:v 1 -c:v libx264 " + options + " -f h264 '" + path + "'");
    if (result.status != 0) return {};
    return ReadBytes(path);
}

// A short Baseline stream made by FFmpeg, cut into access units of NAL units (one slice per
// picture, parameter sets before every IDR).
inline std::vector<std::vector<std::vector<uint8_t>>> EncodedAccessUnits(const std::string& path, int width, int height,
                                                                         int pictures, int keyint) {
    const CommandResult result =
        RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                   std::to_string(height) + ":rate=30 -frames:v " + std::to_string(pictures) +
                   " -c:v libx264 -profile:v baseline -x264-params keyint=" + std::to_string(keyint) +
                   ":min-keyint=" + std::to_string(keyint) + ":scenecut=0:threads=1 -f h264 '" + path + "'");
    std::vector<std::vector<std::vector<uint8_t>>> units;
    if (result.status != 0) return units;
    std::vector<std::vector<uint8_t>> unit;
    for (auto& nal : SplitAnnexB(ReadBytes(path))) {
        if (nal.empty()) continue;
        const int type = nal[0] & 0x1f;
        unit.push_back(std::move(nal));
        if (type == 1 || type == 5) units.push_back(std::move(unit)), unit.clear();
    }
    return units;
}

}  // namespace rawtest

#endif
