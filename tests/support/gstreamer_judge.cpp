#include "gstreamer_judge.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "test_support.h"

namespace mctest {

namespace {

// Element warnings every well-formed MP4 gives in this GStreamer: the file source's pad is
// activated after its start, qtdemux names boxes it does not model (iods, sgpd, ...) and looks
// for fragment defaults in every movie, fragmented or not.
const char* const kHarmless[] = {
    "pad not activated yet",
    "unknown QuickTime node type",
    "failed to find fragment defaults for stream",
};

// Errors and warnings at level 2, the plugin registry's own housekeeping left out.
const char kDebugLevels[] = "GST_DEBUG='*:2,GST_PLUGIN_LOADING:1,GST_REGISTRY:1' GST_DEBUG_NO_COLOR=1 ";

std::string Quote(const std::string& path) { return "'" + path + "'"; }

// Every pipeline ends within this (a hang is a complaint, exit status 124, not a stuck test),
// and gives way to the tests that record in real time beside it.
const char kLaunch[] = "nice -n 15 timeout 120 gst-launch-1.0";

// A queue in front of each decoder that never fills: with the default limits a stream whose
// pictures start late (a long first sample, the decoder's own delay) waits for a sink that has
// already prerolled on the other stream, and the pipeline stands still. Players queue in the
// same way (playbin's multiqueue grows a queue that starves the others).
const char kQueue[] = "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0";

// "0:00:01.250000000" in seconds; NaN for "none".
double ClockTime(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return NAN;
    unsigned hours = 0, minutes = 0;
    double seconds = 0;
    if (std::sscanf(line.c_str() + at + key.size(), "%u:%u:%lf", &hours, &minutes, &seconds) != 3) return NAN;
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

// A segment field "key=(guint64)N", in seconds.
double SegmentField(const std::string& line, const std::string& key) {
    const std::string needle = " " + key + "=(guint64)";
    const size_t at = line.find(needle);
    if (at == std::string::npos) return NAN;
    return std::strtod(line.c_str() + at + needle.size(), nullptr) / 1e9;
}

std::string Complaints(const RunResult& r, const std::string& command) {
    std::string complaints;
    std::istringstream lines(r.err + "\n" + r.out);
    for (std::string line; std::getline(lines, line);) {
        const bool debug = line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos;
        const bool bus = line.rfind("ERROR", 0) == 0 || line.rfind("WARNING", 0) == 0;
        if (!debug && !bus) continue;
        bool harmless = false;
        for (const char* text : kHarmless) harmless = harmless || line.find(text) != std::string::npos;
        if (!harmless) complaints += line + "\n";
    }
    if (r.status != 0) complaints += "gst-launch-1.0 exit status " + std::to_string(r.status) + "\n";
    if (!complaints.empty()) complaints = command + "\n" + complaints;
    return complaints;
}

// The running time (seconds) and duration of every buffer that reaches the fakesink behind
// qtdemux's pad `pad` and `decoder`, from gst-launch -v's last-message lines: each buffer placed
// on the running time of the segment it came in (base + pts - start at rate 1). One stream per
// pipeline: with several sinks at once, -v reports some buffers twice and others not at all.
struct Buffers {
    std::vector<double> starts, durations;
    std::string complaints;
};

Buffers StreamBuffers(const std::string& file, const std::string& pad, const std::string& decoder) {
    const std::string command = std::string(kLaunch) + " -v filesrc location=" + Quote(file) + " ! qtdemux name=d d." +
                                pad + " ! " + kQueue + " ! " + decoder + " ! fakesink name=s0 sync=false silent=false";
    const RunResult r = Run(kDebugLevels + command);
    Buffers buffers;
    buffers.complaints = Complaints(r, command);
    double base = 0, start = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("GstFakeSink:s0: last-message = ") == std::string::npos) continue;
        if (line.find("last-message = event") != std::string::npos && line.find("type: segment") != std::string::npos) {
            base = SegmentField(line, "base");
            start = SegmentField(line, "start");
            continue;
        }
        if (line.find("last-message = chain") == std::string::npos) continue;
        const double pts = ClockTime(line, "pts: "), duration = ClockTime(line, "duration: ");
        if (std::isnan(pts)) continue;
        buffers.starts.push_back(base + pts - start);
        buffers.durations.push_back(std::isnan(duration) ? 0.0 : duration);
    }
    return buffers;
}

const char kVideoDecoder[] = "avdec_h264";
const char kAudioDecoder[] = "decodebin";

int StreamCount(const std::string& file, const char* type) {
    const RunResult r = Run(std::string("ffprobe -v error -select_streams ") + type +
                            " -show_entries stream=index -of csv=p=0 " + Quote(file));
    int n = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) n += !line.empty();
    return n;
}

}  // namespace

const GstStreamReport* GstReport::Find(const std::string& pad) const {
    for (const GstStreamReport& s : streams)
        if (s.pad == pad) return &s;
    return nullptr;
}

std::string GstDecodeCommand(const std::string& file, int videoStreams, int audioStreams) {
    std::string command = std::string(kLaunch) + " -q filesrc location=" + Quote(file) + " ! qtdemux name=d";
    for (int i = 0; i < videoStreams; ++i)
        command += " d.video_" + std::to_string(i) + " ! " + kQueue + " ! " + kVideoDecoder + " ! fakesink sync=false";
    for (int i = 0; i < audioStreams; ++i)
        command += " d.audio_" + std::to_string(i) + " ! " + kQueue + " ! " + kAudioDecoder + " ! fakesink sync=false";
    return command;
}

GstReport GstDecode(const std::string& file) {
    GstReport report;
    const int video = StreamCount(file, "v"), audio = StreamCount(file, "a");
    if (video + audio == 0) {
        report.complaints = "ffprobe found no video or audio stream in " + file + "\n";
        return report;
    }
    // All streams at once, as a player demuxes them, for what GStreamer says; then each stream
    // on its own for what it presents.
    const std::string command = GstDecodeCommand(file, video, audio);
    report.complaints = Complaints(Run(kDebugLevels + command), command);
    for (int i = 0; i < video + audio; ++i) {
        GstStreamReport s;
        s.pad = i < video ? "video_" + std::to_string(i) : "audio_" + std::to_string(i - video);
        const Buffers b = StreamBuffers(file, s.pad, i < video ? kVideoDecoder : kAudioDecoder);
        report.complaints += b.complaints;
        s.buffers = b.starts.size();
        for (size_t k = 0; k < b.starts.size(); ++k) {
            if (k == 0) s.firstS = b.starts[k];
            s.durationS += b.durations[k];
            s.endS = b.starts[k] + b.durations[k];
        }
        report.streams.push_back(s);
    }
    return report;
}

std::vector<double> GstFlashOnsets(const std::string& file, int videoPad) {
    // The times of the pictures, then their brightness in the same order: one pixel of each picture
    // pixel in grey (nearest neighbour, 4 bytes a picture with the row padding) into a file.
    const std::string pad = "video_" + std::to_string(videoPad);
    const Buffers times = StreamBuffers(file, pad, kVideoDecoder);
    ScratchDir dir;
    const std::string grey = dir.Path("grey.raw");
    Run(std::string(kLaunch) + " -q filesrc location=" + Quote(file) + " ! qtdemux name=d d." + pad + " ! " + kQueue +
        " ! " + kVideoDecoder +
        " ! videoconvert ! video/x-raw,format=GRAY8 ! videoscale method=nearest-neighbour ! "
        "video/x-raw,width=1,height=1 ! filesink location=" +
        Quote(grey));
    const Bytes pixels = ReadFileBytes(grey);
    std::vector<double> onsets;
    if (pixels.size() != times.starts.size() * 4) return onsets;
    bool wasWhite = false;
    for (size_t i = 0; i < times.starts.size(); ++i) {
        const bool white = pixels[i * 4] > 128;
        if (white && !wasWhite) onsets.push_back(times.starts[i]);
        wasWhite = white;
    }
    return onsets;
}

std::vector<double> GstBeepOnsets(const std::string& file) {
    // The level element's peak every 5 ms; a beep starts where the peak first rises past -20 dB.
    const RunResult r =
        Run(std::string(kLaunch) + " -m filesrc location=" + Quote(file) + " ! qtdemux name=d d.audio_0 ! " + kQueue +
            " ! decodebin ! audioconvert ! "
            "level interval=5000000 ! fakesink sync=false");
    std::vector<double> onsets;
    bool wasLoud = false;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(element): level,") == std::string::npos) continue;
        const size_t peak = line.find("peak=(GValueArray)< ");
        const double running = SegmentField(line, "running-time");
        if (peak == std::string::npos || std::isnan(running)) continue;
        const bool loud = std::strtod(line.c_str() + peak + 20, nullptr) > -20.0;
        if (loud && !wasLoud) onsets.push_back(running);
        wasLoud = loud;
    }
    return onsets;
}

}  // namespace mctest
