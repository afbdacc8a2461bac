#ifndef MEDIACONVERTER_LIVE_VIDEO_STREAM_H
#define MEDIACONVERTER_LIVE_VIDEO_STREAM_H

#include "avc_sample_assembler.h"
#include "zel_transcoder.h"

namespace vyr {

// One recorded video stream: its track, the assembly of its access units and the encoder of
// its raw pictures.
struct LiveVideoStream {
    Mp4AvcTrackOutput track;
    AvcSampleAssembler assembly;
    IZelTranscoder* encoder = nullptr;

    explicit LiveVideoStream(const void* tracer) : assembly(track, tracer) {}
    LiveVideoStream(const LiveVideoStream&) = delete;
    LiveVideoStream& operator=(const LiveVideoStream&) = delete;
    ~LiveVideoStream() { Reset(); }

    // Ends the stream's part of a recording; whether an SPS was seen survives.
    void Reset() {
        assembly.Reset();
        track.Point(nullptr, 0);
        if (encoder) encoder->Dispose();
        encoder = nullptr;
    }
};

}  // namespace vyr

#endif
