/*
 * Holds ffprobe's reading of a file against what GStreamer and Chromium present, and gathers each
 * disagreement as a line of text. Probe turns ffprobe's output into one record per video or audio
 * stream, and PlayerComplaints splits these by kind, so that a stream's place within its kind
 * gives both its qtdemux pad name and its Chromium video track. GStreamer is judged first, from a
 * single GstDecode report; then Chromium plays the file once for each video track. ffprobe's
 * figures are the reference throughout, and an empty result means that the players agree with it.
 */
#include "player_judges.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "test_support.h"

namespace mctest {

namespace {

// Times are in seconds. A field that ffprobe leaves out or gives as "N/A" becomes 0, since atof
// and atol return 0 for such text.
struct ProbedStream {
    bool video = false;
    double start = 0, duration = 0;
    long frames = 0;
    std::string codec;
    double rate = 0;
};

// Each stream as ffprobe reads it, every packet decoded to count the pictures.
std::vector<ProbedStream> Probe(const std::string& file) {
    const RunResult r =
        Run("ffprobe -v error -count_frames -show_entries "
            "stream=codec_name,codec_type,sample_rate,start_time,duration,nb_read_frames -of compact=p=0 '" +
            file + "'");
    std::vector<ProbedStream> streams;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // key=value|key=value...
        const std::string fields = "|" + line + "|";
        // The bars added at both ends let a key match only as a whole field: "|duration=" cannot
        // match inside a longer key, and the last value also ends at a bar. For
        // "|start_time=0.04|" the value begins at 0 + 10 + 2 = 12.
        auto value = [&](const std::string& key) {
            const size_t at = fields.find("|" + key + "=");
            if (at == std::string::npos) return std::string();
            const size_t from = at + key.size() + 2;
            return fields.substr(from, fields.find('|', from) - from);
        };
        const std::string type = value("codec_type");
        if (type != "video" && type != "audio") continue;
        streams.push_back({type == "video", std::atof(value("start_time").c_str()),
                           std::atof(value("duration").c_str()), std::atol(value("nb_read_frames").c_str()),
                           value("codec_name"), std::atof(value("sample_rate").c_str())});
    }
    return streams;
}

bool Near(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f s", s);
    return text;
}

}  // namespace

std::string PlayerComplaints(const std::string& file) {
    constexpr double kMs = 0.0015;  // a millisecond, and the rounding of the players' figures
    std::string complaints;
    std::vector<ProbedStream> video, audio;
    // Both lists keep ffprobe's order, which the pad and track numbers below rely on.
    for (const ProbedStream& s : Probe(file)) (s.video ? video : audio).push_back(s);
    double end = 0;
    for (const auto* list : {&video, &audio})
        for (const ProbedStream& s : *list) end = std::max(end, s.start + s.duration);

    const GstReport gst = GstDecode(file);
    complaints += gst.complaints;
    auto judge = [&](const std::string& pad, const ProbedStream& probed) {
        const GstStreamReport* s = gst.Find(pad);
        // Without a buffer firstS and endS are still -1, so comparing them would only add
        // misleading lines.
        if (!s || s->buffers == 0) {
            complaints += "gstreamer: no buffer from " + pad + "\n";
            return;
        }
        if (probed.video && long(s->buffers) != probed.frames)
            complaints += "gstreamer: " + pad + " shows " + std::to_string(s->buffers) + " pictures, ffprobe reads " +
                          std::to_string(probed.frames) + "\n";
        // Where FFmpeg reads the edit that skips an AAC encoder's 1024 samples of priming as
        // samples for the decoder to skip (the unfinished crash-safe form), it starts the audio
        // that much early, before 0 when it starts the file; players start it after them.
        double start = probed.start;
        // At 48 kHz the priming lasts 1024 / 48000 = 0.0213 s, so an AAC start of -0.0213 s
        // becomes 0. Other codecs with a negative start are expected at 0.
        if (!probed.video && start < 0)
            start = probed.codec == "aac" && probed.rate > 0 ? start + 1024 / probed.rate : 0.0;
        if (!Near(s->firstS, start, kMs))
            complaints +=
                "gstreamer: " + pad + " starts at " + Seconds(s->firstS) + ", ffprobe at " + Seconds(start) + "\n";
        // The end uses the unshifted start, because skipping priming takes sound from the front
        // and leaves the end where it was.
        if (!probed.video && !Near(s->endS, probed.start + probed.duration, kMs))
            complaints += "gstreamer: " + pad + " ends at " + Seconds(s->endS) + ", ffprobe at " +
                          Seconds(probed.start + probed.duration) + "\n";
    };
    for (size_t i = 0; i < video.size(); ++i) judge("video_" + std::to_string(i), video[i]);
    for (size_t i = 0; i < audio.size(); ++i) judge("audio_" + std::to_string(i), audio[i]);
    if (!complaints.empty()) complaints += "(" + GstDecodeCommand(file, int(video.size()), int(audio.size())) + ")\n";

    // A file without video is still played once, with the video flag false and index 0, so that
    // its duration is checked.
    for (size_t i = 0; i < std::max<size_t>(video.size(), 1); ++i) {
        const ChromiumPlayback c = ChromiumPlay(file, !video.empty(), int(i));
        const std::string track = "chromium: video track " + std::to_string(i) + ": ";
        // A playback that failed or stopped early has no figures worth comparing, so the next
        // track follows.
        if (!c.error.empty() || !c.ended) {
            complaints += track + (c.error.empty() ? "did not end" : c.error) + " (" + c.line + ")\n";
            continue;
        }
        if (!Near(c.durationS, end, kMs))
            complaints +=
                track + "duration " + Seconds(c.durationS) + ", ffprobe's streams end at " + Seconds(end) + "\n";
        // The remaining checks index video[i], which does not exist in an audio-only file.
        if (video.empty()) continue;
        if (c.totalFrames != video[i].frames)
            complaints += track + std::to_string(c.totalFrames) + " pictures, ffprobe reads " +
                          std::to_string(video[i].frames) + "\n";
        if (!Near(c.firstFrameS, video[i].start, kMs))
            complaints +=
                track + "first picture at " + Seconds(c.firstFrameS) + ", ffprobe at " + Seconds(video[i].start) + "\n";
    }
    return complaints;
}

}  // namespace mctest
