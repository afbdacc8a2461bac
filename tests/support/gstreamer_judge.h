#ifndef MC_TESTS_SUPPORT_GSTREAMER_JUDGE_H
#define MC_TESTS_SUPPORT_GSTREAMER_JUDGE_H

// GStreamer as a second player next to ffmpeg: qtdemux (which applies the edit lists) feeds every
// video and audio stream of a file to libav's decoders and a fakesink, and the judge reports what
// GStreamer said and what it presented, stream by stream, on the pipeline's running time (the
// time a player shows a buffer at, empty edits and skipped priming included).

#include <string>
#include <vector>

namespace mctest {

struct GstStreamReport {
    std::string pad;       // qtdemux's pad: "video_0", "audio_0", ...
    size_t buffers = 0;    // decoded pictures, or decoded audio buffers
    double firstS = -1;    // running time of the first decoded buffer, -1 when none came
    double endS = -1;      // running time of the end of the last decoded buffer
    double durationS = 0;  // the decoded buffers' durations added up
};

struct GstReport {
    // Errors and warnings of the pipeline and of its elements (GST_DEBUG level 2) but the few
    // harmless ones every MP4 gives, and a non-zero exit status; empty when all is well.
    std::string complaints;
    std::vector<GstStreamReport> streams;  // every video stream, then every audio stream
    const GstStreamReport* Find(const std::string& pad) const;
};

// Decodes every video and audio stream of the file (as ffprobe counts them) in one pipeline.
GstReport GstDecode(const std::string& file);

// The pipeline's command line for those streams, for messages.
std::string GstDecodeCommand(const std::string& file, int videoStreams, int audioStreams);

// Onsets in seconds of running time, as GStreamer presents the file: pictures of qtdemux's video
// pad `videoPad` turning white, and the first audio stream's sound rising out of silence.
std::vector<double> GstFlashOnsets(const std::string& file, int videoPad);
std::vector<double> GstBeepOnsets(const std::string& file);

}  // namespace mctest

#endif
