/*
 * Builds MP4 recordings for conversion tests, runs them through the converter and works out what
 * the result should be. Test input comes either from ffmpeg-encoded pictures and sound or from
 * tiny stub samples, written track by track with mp4v2. ReadTimeline turns a written recording
 * back into sample times in milliseconds, and ReferenceRun scans these to predict each push,
 * render and output time. The fakes further down stand in for the transcoder engine and record the
 * calls they get, so a test can set them beside the prediction. ffprobe and ffmpeg serve as
 * independent judges of the finished files.
 */
#include "conversion_support.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace convtest {

// The process id keeps test processes running side by side apart; within one process the same name
// gives the same path again.
std::string TempPath(const std::string& name) {
    return testing::TempDir() + "conv_" + std::to_string(getpid()) + "_" + name;
}

std::vector<uint8_t> ReadBytes(const std::string& path) { return mctest::ReadFileBytes(path); }

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An empty result means that both tools exited with 0 and printed nothing. The packet listing goes
// to /dev/null, so what is left of ffprobe's output is its complaints. -xerror makes ffmpeg stop
// with a failing status at an error instead of decoding on. The path stands in single quotes and
// so must not contain one.
std::string JudgeErrors(const std::string& path, const std::string& map, const std::string& decodeOptions) {
    CommandResult probe = RunCommand("ffprobe -v error -show_packets -of compact '" + path + "' > /dev/null");
    CommandResult decode = RunCommand("ffmpeg -nostdin -v error -xerror -i '" + path + "' " +
                                      (map.empty() ? "" : "-map " + map + " ") + decodeOptions + " -f null -");
    std::string errors;
    if (probe.status != 0 || !probe.output.empty()) errors += "ffprobe: " + probe.output + "\n";
    if (decode.status != 0 || !decode.output.empty()) errors += "ffmpeg: " + decode.output + "\n";
    return errors;
}

// Passthrough hands each picture on once with its own time; a constant output rate would duplicate
// or drop pictures in a file whose picture lengths vary.
std::string JudgeConvertedErrors(const std::string& path) {
    return JudgeErrors(path, "", "-fps_mode passthrough -enc_time_base -1");
}

// Has ffmpeg scale the first video track's pictures to width x height and write them as raw RGB
// beside the input, then cuts that file into pictures.
std::vector<Picture> DecodePictures(const std::string& path, int width, int height) {
    const std::string raw = path + ".rgb";
    CommandResult decoded =
        RunCommand("ffmpeg -nostdin -v error -y -i '" + path +
                   "' -map 0:v:0 -fps_mode passthrough -enc_time_base -1 -vf scale=" + std::to_string(width) + ":" +
                   std::to_string(height) + " -pix_fmt rgb24 -f rawvideo '" + raw + "'");
    EXPECT_EQ(decoded.status, 0) << decoded.output;
    const std::vector<uint8_t> bytes = ReadBytes(raw);
    std::remove(raw.c_str());
    std::vector<Picture> pictures;
    // Three bytes a pixel, so a 16x16 picture takes 768 bytes. It is also the loop's step, so both
    // dimensions must be above zero; a cut-off picture at the end is left out.
    const size_t size = size_t(width) * size_t(height) * 3;
    for (size_t pos = 0; pos + size <= bytes.size(); pos += size)
        pictures.push_back(
            {width, height, std::vector<uint8_t>(bytes.begin() + long(pos), bytes.begin() + long(pos + size))});
    return pictures;
}

// The tolerance is inclusive and holds for each channel by itself: with 10, a channel of 245
// matches 255 and 244 does not.
bool Near(const std::array<int, 3>& got, const std::array<int, 3>& want, int tolerance) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[size_t(i)] - want[size_t(i)]) > tolerance) return false;
    return true;
}

std::string Describe(const std::array<int, 3>& c) {
    return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

// Cuts an Annex B stream into NAL units and closes an access unit at each slice (type 1 or 5),
// which takes along the parameter sets gathered before it. This needs streams with one slice per
// picture; with more, each slice would count as a picture. NAL units after the last slice are
// dropped.
std::vector<AccessUnit> SplitAccessUnits(const std::vector<uint8_t>& annexB) {
    std::vector<size_t> starts;  // first byte after each start code
    for (size_t i = 0; i + 3 <= annexB.size(); ++i)
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
            starts.push_back(i + 3);
            // Together with the loop's own step this goes on at the byte after the start code.
            i += 2;
        }
    std::vector<AccessUnit> units;
    AccessUnit current;
    for (size_t k = 0; k < starts.size(); ++k) {
        // The next start code's three bytes don't belong to this unit. In 00 00 01 67 AA 00 00 00
        // 01 68 the starts are 3 and 9, so end is first 6, then 5 once the extra zero is gone,
        // which leaves 67 AA. A NAL unit never ends in a zero byte, so no payload is lost.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : annexB.size();
        while (end > starts[k] && annexB[end - 1] == 0) --end;  // the zero of a 4-byte start code
        // Two start codes in a row leave nothing between them, and nal[0] below needs a byte.
        if (end <= starts[k]) continue;
        std::vector<uint8_t> nal(end - starts[k]);
        std::memcpy(nal.data(), annexB.data() + starts[k], nal.size());
        const int type = nal[0] & 0x1f;
        current.nals.push_back(std::move(nal));
        if (type == 5) current.idr = true;
        if (type == 1 || type == 5) {
            units.push_back(std::move(current));
            // Moving from the unit leaves its idr flag as it was; without a fresh one, the
            // pictures after an IDR would count as IDR too.
            current = AccessUnit{};
        }
    }
    return units;
}

// Encodes one plain colour. Without B-frames the pictures are stored in the order they are shown,
// so durations can be given to them one after another, and repeat-headers puts the parameter sets
// before each keyframe, where RealTrack finds them.
std::vector<AccessUnit> SolidH264(const std::string& colour, int width, int height, int frames, int gop) {
    const std::string path = TempPath(colour + "_" + std::to_string(width) + "x" + std::to_string(height) + ".h264");
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i color=c=" + colour +
                                ":s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=30 -frames:v " +
                                std::to_string(frames) + " -c:v libx264 -preset ultrafast -bf 0 -g " +
                                std::to_string(gop) + " -pix_fmt yuv420p -x264-params repeat-headers=1 -f h264 '" +
                                path + "'";
    CommandResult made = RunCommand(command);
    EXPECT_EQ(made.status, 0) << command << "\n" << made.output;
    std::vector<AccessUnit> units = SplitAccessUnits(ReadBytes(path));
    std::remove(path.c_str());
    return units;
}

// MP4 samples carry a big-endian length before each NAL unit instead of a start code: 300 bytes
// give 00 00 01 2C. The four bytes agree with the length size of 3 (meaning size minus one) that
// AddVideoTrack declares.
std::vector<uint8_t> LengthPrefixed(const AccessUnit& unit) {
    std::vector<uint8_t> sample;
    for (const auto& nal : unit.nals) {
        const uint32_t n = static_cast<uint32_t>(nal.size());
        const uint8_t prefix[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        sample.insert(sample.end(), prefix, prefix + 4);
        sample.insert(sample.end(), nal.begin(), nal.end());
    }
    return sample;
}

// A negative delay writes no edit list at all, zero only the edit that starts the media at
// mediaStart. A positive delay first adds an empty edit, marked by the invalid media start; it
// must come before the media edit to push it back. The delay counts in the movie's time scale,
// mediaStart in the track's. ReadEdits reads both back.
void AddStartEdits(MP4FileHandle file, MP4TrackId id, int64_t delay, uint64_t mediaStart) {
    if (delay < 0) return;
    if (delay > 0) MP4AddTrackEdit(file, id, MP4_INVALID_EDIT_ID, MP4_INVALID_TIMESTAMP, uint64_t(delay));
    MP4AddTrackEdit(file, id, MP4_INVALID_EDIT_ID, mediaStart, 0);
}

// Every gop-th sample from the first is a sync sample: 5 samples with a gop of 2 have them at 0, 2
// and 4. gop must not be zero. The empty bytes make AddVideoTrack write its stub instead.
std::vector<SampleSpec> EvenSamples(int count, uint32_t duration, int gop) {
    std::vector<SampleSpec> samples(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) samples[static_cast<size_t>(i)] = {duration, i % gop == 0, {}};
    return samples;
}

// Pairs pictures with durations and stops at the shorter list. The first SPS and PPS are copied
// out for the track's configuration and stay in their samples as well.
VideoTrackSpec RealTrack(const std::string& name, uint64_t creation, const std::vector<AccessUnit>& units,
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

MP4TrackId AddVideoTrack(MP4FileHandle file, const VideoTrackSpec& spec) {
    // Bytes 1 to 3 of an SPS, after the NAL header, are profile, compatibility and level. A track
    // of stub samples has no SPS and gets fixed values.
    const uint8_t profile = spec.sps.size() > 3 ? spec.sps[1] : 66;
    const uint8_t compatibility = spec.sps.size() > 3 ? spec.sps[2] : 0xC0;
    const uint8_t level = spec.sps.size() > 3 ? spec.sps[3] : 30;
    // With a time scale of 1000, sample durations are milliseconds, which ReadTimeline counts on
    // when it adds sample times to a start.
    MP4TrackId id = MP4AddH264VideoTrack(file, 1000, 1000, spec.width, spec.height, profile, compatibility, level, 3);
    MP4SetTrackName(file, id, spec.name.c_str());
    if (!spec.sps.empty()) MP4AddH264SequenceParameterSet(file, id, spec.sps.data(), uint16_t(spec.sps.size()));
    if (!spec.pps.empty()) MP4AddH264PictureParameterSet(file, id, spec.pps.data(), uint16_t(spec.pps.size()));
    MP4SetTrackIntegerProperty(file, id, "mdia.mdhd.creationTime", int64_t(spec.creation));
    for (size_t i = 0; i < spec.samples.size(); ++i) {
        const SampleSpec& s = spec.samples[i];
        // A slice whose first byte tells the sample apart in a dump.
        std::vector<uint8_t> bytes = s.bytes;
        // A three-byte NAL unit after its length: a header for an IDR or a plain slice, then the
        // sample's index. Non-sync sample 258 becomes 00 00 00 03 41 01 02.
        if (bytes.empty()) bytes = {0, 0, 0, 3, uint8_t(s.sync ? 0x65 : 0x41), uint8_t(i >> 8), uint8_t(i)};
        MP4WriteSample(file, id, bytes.data(), uint32_t(bytes.size()), s.duration, 0, s.sync);
    }
    AddStartEdits(file, id, spec.editDelay, 0);
    return id;
}

void WriteRecording(const std::string& path, const std::vector<VideoTrackSpec>& video, const AudioTrackSpec& audio,
                    int extraVideoTracks) {
    MP4FileHandle file = MP4Create(path.c_str(), 0);
    ASSERT_NE(file, nullptr);
    // Edit delays are written in this scale, so it makes them milliseconds.
    MP4SetTimeScale(file, 1000);
    // These tracks come before the real ones, so a reader that takes the first video track for a
    // picture track gets the wrong one.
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
        // The invalid duration makes mp4v2 use the track's fixed one, frameSamples, given when the
        // track was added.
        for (const auto& frame : audio.frames)
            MP4WriteSample(file, id, frame.data(), uint32_t(frame.size()), MP4_INVALID_DURATION, 0, true);
        AddStartEdits(file, id, audio.editDelay, audio.editMediaStart);
    }
    MP4Close(file, 0);
}

// Encodes a 440 Hz tone into a temporary MP4 and lifts the frames out of it for WriteRecording.
// Any codec name but aac and ac3 is described as MP3, with 1152 samples a frame.
AudioTrackSpec FfmpegAudio(const std::string& codec, int seconds, uint64_t creation) {
    const std::string path = TempPath(codec + ".mp4");
    CommandResult made =
        RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:r=48000:d=" + std::to_string(seconds) +
                   (codec == "aac" ? " -ac 1" : " -ac 2") + " -c:a " + codec + " -b:a 64k '" + path + "'");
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
    // Must go on matching the 48000 Hz and the single channel asked of ffmpeg above.
    if (codec == "aac") audio.config = {0x11, 0x88};  // AAC LC, 48 kHz, mono
    for (MP4SampleId i = 1; i <= MP4GetTrackNumberOfSamples(file, track); ++i) {
        // A null pointer makes MP4ReadSample allocate the buffer, so it starts as null for each
        // sample and is freed after the copy.
        uint8_t* bytes = nullptr;
        uint32_t size = 0;
        if (MP4ReadSample(file, track, i, &bytes, &size)) audio.frames.emplace_back(bytes, bytes + size);
        MP4Free(bytes);
    }
    MP4Close(file, 0);
    std::remove(path.c_str());
    return audio;
}

// Sums the empty edits at the start into delay and takes skip from the first edit that shows
// media; later edits are not looked at. Both come out in milliseconds, though edit durations count
// in the movie's scale and media starts in the track's: a start of 2400 at 48000 Hz is a skip of
// 50.
TrackEdits ReadEdits(MP4FileHandle file, MP4TrackId track) {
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

Timeline ReadTimeline(const std::string& path) {
    // An arbitrary movie start for files timed by edits, large enough that taking a skip off it
    // cannot fall below zero.
    constexpr uint64_t kMovieStart = uint64_t{1} << 40;
    Timeline timeline;
    MP4FileHandle file = MP4Read(path.c_str());
    EXPECT_NE(file, nullptr) << path;
    if (!file) return timeline;
    timeline.total = MP4GetDuration(file);
    MP4TrackId ids[6] = {};
    const uint32_t videoTracks = MP4GetNumberOfTracks(file, MP4_VIDEO_TRACK_TYPE, 0);
    for (int type = 0; type < 6; ++type) {
        // Stops at the first track of the wanted name, so a second one of that name is ignored. An
        // id of 0 means not found.
        for (uint32_t i = 0; i < videoTracks && !ids[type]; ++i) {
            MP4TrackId id = MP4FindTrackId(file, uint16_t(i), MP4_VIDEO_TRACK_TYPE, 0);
            char* name = nullptr;
            if (MP4GetTrackName(file, id, &name) && name && std::string(name) == kTypeNames[type]) ids[type] = id;
            MP4Free(name);
        }
    }
    MP4TrackId audio = MP4FindTrackId(file, 0, MP4_AUDIO_TRACK_TYPE, 0);
    // One choice for the whole file, since times from edits and from creation dates cannot be
    // compared. Any edit on a named video track decides for edits, but on the audio track only a
    // delay does: a bare skip there says nothing about where the tracks lie.
    bool byEdits = false;
    for (MP4TrackId id : ids)
        if (id) byEdits = byEdits || ReadEdits(file, id).any || ReadEdits(file, id).delayed;
    if (audio) byEdits = byEdits || ReadEdits(file, audio).delayed;
    auto firstSample = [&](MP4TrackId id) {
        const TrackEdits edits = ReadEdits(file, id);
        uint64_t creation = 0;
        MP4GetTrackIntegerProperty(file, id, "mdia.mdhd.creationTime", &creation);
        // Gives the time of media time zero, not of the first part played: a delay of 250 and a
        // skip of 50 give the movie start plus 200. Creation times are in seconds.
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

std::ostream& operator<<(std::ostream& out, const Push& p) {
    return out << "{in " << p.input << " #" << p.sample << " f" << p.flags << "}";
}

std::ostream& operator<<(std::ostream& out, const Render& r) {
    return out << "{t " << r.timestamp << " main " << r.main << " comp " << r.companion << " mode " << r.mode << "}";
}

// The selection, feeding and rendering rules as plain scans over the timeline.
namespace {

// Types 0 to 5 are tracks in falling priority, and 6 stands for none. Sample numbers start at 1 as
// in mp4v2, with 0 for no sample. The timeline is held by reference and must outlive the run.
class ReferenceRun {
public:
    explicit ReferenceRun(const Timeline& timeline) : tl_(timeline) {}

    // Each round asks Best which sample comes next, fills the time up to a switch with
    // UntilSwitch, then shows the sample with Pass. After ++id the pair names the held track's
    // next sample, which may lie past its end; Best deals with that.
    ExpectedRun Run() {
        int type = 6;
        uint32_t id = 1;
        bool first = true;
        for (;;) {
            const int heldType = type;
            const uint32_t heldNext = id;
            if (!Best(type, id)) break;
            if (!first && (type != heldType || id != heldNext)) UntilSwitch(heldType, heldNext, type, id);
            main_ = type;
            const uint64_t t = At(type, id).start;
            if (first) {
                out_.videoStart = t;
                // Sound that starts before the first picture gets a black lead-in. With audio at
                // 5000 and a picture at 5400 the origin is 4999 and firstBase 1; a push of sample
                // 0 with flag 1 is noted, then a render stamped 401.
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

    // The first sample starting strictly after time, or 0; one starting exactly then is passed
    // over. kNone asks for the track's first sample.
    uint32_t FindAfter(int type, uint64_t time) const {
        if (!tl_.present[type] || Count(type) == 0) return 0;
        if (time == kNone) return 1;
        for (uint32_t i = 1; i <= Count(type); ++i)
            if (At(type, i).start > time) return i;
        return 0;
    }

    // Takes the held track's next sample and replaces it with the one to show, or returns false
    // when nothing is left. While the held track has samples, it can lose its turn to a higher
    // priority or, over a long sample, to a lower one; once it has run out, all tracks compete.
    bool Best(int& type, uint32_t& id) const {
        if (type < 6 && id != 0 && tl_.present[type] && id <= Count(type)) {
            const uint64_t T = At(type, id).start, D = At(type, id).duration;
            // Scanning from 0 lets the highest priority win, even if another starts sooner. A
            // current sample over [1000, 1040) yields to one at 1030 but not to one at 1040.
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
            // A sample of 8 seconds or more is treated as a gap that a lower priority may fill. It
            // must start at least a second before the limit, which then moves to its start: with T
            // 0 and D 10000, a sample at 6000 is taken, and a still lower track needs one at 5000
            // or earlier to replace it.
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
                // The search goes on from the end of the last sample. A lower priority is
                // considered only if it still has a sample starting more than a second after that
                // end.
                const uint64_t E = T + D;
                if (i > type && FindAfter(i, E + 1000) == 0) continue;
                s = FindAfter(i, E);
            } else {
                s = FindAfter(i, kNone);
            }
            if (!s) continue;
            const uint64_t u = At(i, s).start, e = At(i, s).duration;
            // The first candidate is taken as it is. A later one must start at least a second
            // earlier and last under 8 seconds: against 9000, a short sample at 8000 wins and one
            // at 8200 doesn't. The signed difference keeps a later start from wrapping round to a
            // huge lead.
            if (best == kNone || (int64_t(best) - int64_t(u) >= 1000 && e < 8000)) {
                type = i;
                id = s;
                best = u;
                found = true;
            }
        }
        return found;
    }

    // Only the first call counts. One less than the base makes the first stamp 1, which leaves 0
    // free to mean that last_ is not set yet.
    void SetOrigin(uint64_t base) {
        if (originSet_) return;
        out_.origin = base - 1;
        originSet_ = true;
    }

    // The stamp is the picture's end, x; its start is the stamp before it. For a first picture
    // over [1000, 1040) the origin is 999, firstBase 1 and the stamp 41.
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

    // Feeds sample n so that it can be decoded. If it neither follows the last fed sample nor is a
    // sync sample, feeding restarts at the nearest sync sample before it. With syncs at 1 and 11
    // and sample 3 fed last, sample 14 brings 11, 12 and 13 decode-only, then 14; had 12 been fed
    // last, 11 and 12 would go in again. The caller updates lastFed_.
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

    // The last sample of a track starting at or before x; 0 when none.
    uint32_t Current(int type, uint64_t x) const {
        uint32_t current = 0;
        for (uint32_t i = 1; i <= Count(type); ++i)
            if (At(type, i).start <= x) current = i;
        return current;
    }

    // Before the first picture of a switch: from the end of the last picture to its start, the
    // old input's picture when a higher priority takes over, else the new input's picture of
    // that instant, else the old input's last one.
    void UntilSwitch(int heldType, uint32_t heldNext, int type, uint32_t id) {
        // The last stamp is the end of what has been shown, so [shown, t) is the stretch to fill,
        // and without one there is nothing to do.
        const uint64_t shown = out_.origin + last_, t = At(type, id).start;
        if (t <= shown) return;
        const bool held = heldType < 6 && tl_.present[heldType];
        const bool preempted = held && type < heldType && heldNext <= Count(heldType);
        int showing = type;
        uint32_t current = preempted ? 0 : Current(type, shown);
        if (current == 0) {
            if (!held) return;
            showing = heldType;
            current = Current(heldType, shown);
            if (current == 0) return;
        }
        // When a higher priority cuts in, this is often the held track's own next sample, chosen
        // but not yet fed.
        if (lastFed_[showing] < current) {
            CatchUp(showing, current, lastFed_[showing]);
            lastFed_[showing] = current;
        }
        main_ = showing;
        Picture(showing, shown, t, At(showing, current).duration);
    }

    void Pass(int type, uint32_t id, uint64_t t) {
        const uint64_t d = CatchUp(type, id, lastFed_[type]);
        lastFed_[type] = id;
        Picture(type, t, t + d, d);
    }

    // A main picture shown over [from, to) ends there; a companion boundary inside it makes a
    // picture of its own unless the piece before it (since the last picture) or after it (to
    // the main picture's end) is shorter than the main picture's own length, at most 33 ms.
    void Picture(int type, uint64_t from, uint64_t end, uint64_t frame) {
        // Types 0 to 3 are accompanied by 4, type 4 by 5, and type 5 by nothing.
        const int c = type <= 3 ? 4 : type == 4 ? 5 : 6;
        if (c == 6 || !tl_.present[c]) return RenderAt(end, from, 1);
        const uint64_t D = end - from;
        uint64_t offset = kNone;
        uint32_t cs = 0;
        // Looks for the companion sample covering the picture's start, which leaves offset at
        // kNone, or else the first one starting within the picture, offset milliseconds in. One
        // starting at or after the end gives cs 0.
        for (uint32_t i = 1; i <= Count(c); ++i) {
            const uint64_t U = At(c, i).start, E = At(c, i).duration;
            if (U >= from) {
                offset = U - from;
                cs = U - from < D ? i : 0;
                break;
            }
            if (U + E > from) {
                cs = i;
                break;
            }
        }
        // companion_ is not cleared once set, so the time before a new companion sample still
        // counts as shown with a companion.
        const int modeSoFar = companion_ != 6 ? 2 : 1;
        const uint64_t sliver = std::min<uint64_t>(frame, 33);
        if (cs == 0 || (offset != kNone && D - offset < sliver)) return RenderAt(end, from, modeSoFar);
        // A companion starting less than 30 ms in gets no cut and is laid over the picture from
        // its start. In a 100 ms picture, an offset of 10 gives one render and an offset of 40
        // gives two.
        if (offset != kNone && offset >= 30) RenderAt(from + offset, from, modeSoFar);
        companion_ = c;
        // In a 200 ms picture with companion samples ending at 20, 100 and 180, the limit is 33
        // ms: 20 is too close to the start and 180 too close to the end, so renders fall at 100
        // and 200. Each sample is fed before these tests, as the last render needs it even when
        // its own cut is left out.
        for (; cs <= Count(c); ++cs) {
            const uint64_t U = At(c, cs).start, E = At(c, cs).duration;
            const uint64_t pieceEnd = std::min(end, U + E), begin = std::max(from, U);
            if (pieceEnd <= begin) break;
            if (lastFed_[c] < cs) {
                CatchUp(c, cs, lastFed_[c]);
                lastFed_[c] = cs;
            }
            if (pieceEnd >= end || end - pieceEnd < sliver) break;
            if (pieceEnd >= out_.origin + last_ + sliver) RenderAt(pieceEnd, begin, 2);
        }
        RenderAt(end, from, 2);
    }

    const Timeline& tl_;
    ExpectedRun out_;
    uint32_t lastFed_[6] = {};
    int main_ = 6, companion_ = 6;
    uint32_t last_ = 0;
    bool originSet_ = false;
};

}  // namespace

ExpectedRun Expect(const Timeline& timeline) { return ReferenceRun(timeline).Run(); }

// Holds its own reference until the sink has reported an end or Wait has given up, so the
// converter outlives the conversion it runs. ASSERT_EQ requires a function returning void.
void Convert(const std::string& src, const std::string& dst, WaitingSink& sink, int minR, int maxR) {
    auto* converter = new vyr::CMediaConverter(&sink);
    converter->AddReference();
    ASSERT_EQ(converter->ProcessConvert(src.c_str(), dst.c_str(), minR, maxR), RC_OK);
    EXPECT_TRUE(sink.Wait());
    converter->ReleaseReference();
}

// Reads the first track of the handler type, in that track's own time scale and not in
// milliseconds. A file that cannot be opened gives an empty list and leaves count untouched.
std::vector<TimedSample> TrackSamples(const std::string& path, const char* handler, uint32_t* count) {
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

// Render stamps are end times, so each sample lasts from the stamp before it: firstBase 1 with
// stamps 41 and 81 gives samples at 0 and 40, each 40 long. The sync flag is a mere filler here.
std::vector<TimedSample> ExpectedConvertedSamples(const ExpectedRun& run) {
    std::vector<TimedSample> samples;
    uint64_t previous = run.firstBase;
    for (const Render& r : run.renders) {
        samples.push_back({previous - run.firstBase, r.timestamp - previous, false});
        previous = r.timestamp;
    }
    return samples;
}

int FakeTranscoder::Configure(const TranscoderSettings* s, ostrel::IZelTranscoderSink* sink) {
    settings = *s;
    sink_ = sink;
    ++configured;
    return 0;
}

// Keeps the full length but only the first eight bytes, enough for the whole seven-byte stub that
// AddVideoTrack writes with the sample's index in it.
int FakeTranscoder::PushInput(int input, const InputFrameDesc* desc, const uint8_t* data, uint32_t length,
                              uint32_t flags) {
    pushes.push_back({input, *desc, length, flags, std::vector<uint8_t>(data, data + std::min<uint32_t>(length, 8))});
    return 0;
}

// Answers within the call itself with a two-byte IDR slice bearing the same timestamp, so each
// render yields one complete access unit at once.
int FakeTranscoder::RenderOutput(uint32_t timestamp, const OutputLayout* layout, int mode) {
    renders.push_back({timestamp, layout->mainInput, layout->companionInput, mode});
    static const uint8_t kIdr[2] = {0x65, 0x88};
    if (sink_)
        sink_->OnOutputData(0, FORMAT_H264, uint32_t(settings.width), uint32_t(settings.height), 1, timestamp, 0, kIdr,
                            2, OUTPUT_END_OF_ACCESS_UNIT);
    return 0;
}

// The value's width depends on the option: hardware acceleration is read as one byte, since four
// would run past it, and the others as 32-bit integers.
int FakeTranscoder::SetOption(int id, const void* value) {
    options.push_back(
        {id, id == OPTION_HW_ACCELERATION ? *static_cast<const uint8_t*>(value) : *static_cast<const int32_t*>(value)});
    return 0;
}

// With giveTranscoder off it reports success yet hands out null, which lets a test see how the
// converter takes that.
int FakeEngine::CreateTranscoder(IZelTranscoder** out) {
    *out = giveTranscoder ? &transcoder : nullptr;
    return 0;
}

// The lambda captures nothing and finds this scope's engine through the static slot in current().
FakeEngineScope::FakeEngineScope() {
    current() = &engine;
    vyr::g_conversionEngineFactory = [](IZelTranscoderEngine** out) {
        *out = current();
        return 0;
    };
}

// Puts back the real factory, not whichever was set before, so scopes must not be nested: the
// inner one's end would end the outer one too.
FakeEngineScope::~FakeEngineScope() {
    vyr::g_conversionEngineFactory = ZelCreateTranscoderEngine;
    current() = nullptr;
}

FakeEngine*& FakeEngineScope::current() {
    static FakeEngine* engine = nullptr;
    return engine;
}

// The callback runs before the lock is taken, so it may itself use what this mutex guards. Only a
// progress of exactly 100 counts as the end.
void WaitingSink::OnProgress(float percent) {
    if (onProgress) onProgress(percent);
    std::lock_guard lock(mutex_);
    progress.push_back(percent);
    if (percent == 100.0f) done_ = true;
    wake_.notify_all();
}

void WaitingSink::OnError(int32_t result) {
    std::lock_guard lock(mutex_);
    errors.push_back(result);
    done_ = true;
    wake_.notify_all();
}

// True means that the conversion ended, be it with an error, so the caller still has to look at
// errors; false means three minutes passed. The predicate lets it sleep on through mere progress
// and return at once if the end came before the call.
bool WaitingSink::Wait() {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, std::chrono::minutes(3), [&] { return done_; });
}

}  // namespace convtest
