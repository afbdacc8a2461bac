/*
 * Ties libav frames, codec contexts and packets to unique_ptr owners, so an early return frees
 * whatever was already allocated.
 */
#ifndef TRANSCODER_AV_HANDLES_H
#define TRANSCODER_AV_HANDLES_H

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

// Owners for the libav objects this layer keeps.
struct AvFrameDeleter {
    // The free call takes the pointer's address to null it, which here clears only the by-value
    // parameter.
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct AvCodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct AvPacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

using AvFramePtr = std::unique_ptr<AVFrame, AvFrameDeleter>;
using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextDeleter>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketDeleter>;

#endif
