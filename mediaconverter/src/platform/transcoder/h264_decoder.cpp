#include "h264_decoder.h"

#include <cstring>
#include <new>

#include "libav_log_bridge.h"
#include "nal_unit_input.h"

bool H264Decoder::open() {
    if (context_) return true;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return false;
    AvCodecContextPtr context(avcodec_alloc_context3(codec));
    AvPacketPtr packet(av_packet_alloc());
    AvFramePtr picture(av_frame_alloc());
    if (!context || !packet || !picture) return false;
    LibavLogAdoptCodec(context.get());
    // One thread and low delay: a picture comes out of the access unit that carries it, which is
    // what a render at that access unit's end time expects. Inputs decode side by side on
    // threads of their own instead (input_decoder.h).
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return false;
    context_ = std::move(context);
    packet_ = std::move(packet);
    picture_ = std::move(picture);
    return true;
}

bool H264Decoder::append(const uint8_t* data, size_t length, std::vector<uint8_t>& unit) {
    return length <= kMaxAccessUnitBytes - unit.size() && appendAsAnnexB(data, length, unit);
}

H264Decoder::Result H264Decoder::decode(std::vector<uint8_t>& unit, bool show, AVFrame& latest) {
    Result result;
    if (!context_ || unit.empty()) return result;
    int sent = 0;
    try {
        // The decoder's bitstream reader may look a few bytes past the end: give it zeroed padding.
        const size_t size = unit.size();
        unit.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        av_packet_unref(packet_.get());
        packet_->data = unit.data();
        packet_->size = static_cast<int>(size);
        sent = avcodec_send_packet(context_.get(), packet_.get());
        packet_->data = nullptr;
        packet_->size = 0;
    } catch (const std::bad_alloc&) {
        sent = AVERROR(ENOMEM);
    }
    while (avcodec_receive_frame(context_.get(), picture_.get()) >= 0) {
        ++result.pictures;
        if (show) {
            av_frame_unref(&latest);
            av_frame_move_ref(&latest, picture_.get());
        } else {
            av_frame_unref(picture_.get());
        }
    }
    result.lost = sent < 0 && result.pictures == 0;
    return result;
}
