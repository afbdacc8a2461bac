#include "h264_decoder.h"

#include <cstring>
#include <new>

#include "nal_unit_input.h"

bool H264Decoder::open() {
    if (context_) return true;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return false;
    AvCodecContextPtr context(avcodec_alloc_context3(codec));
    AvPacketPtr packet(av_packet_alloc());
    AvFramePtr picture(av_frame_alloc());
    if (!context || !packet || !picture) return false;
    // One thread and low delay: a picture comes out of the access unit that carries it, in the
    // call that pushes it, which is what a render at that access unit's end time expects.
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return false;
    context_ = std::move(context);
    packet_ = std::move(packet);
    picture_ = std::move(picture);
    return true;
}

bool H264Decoder::append(const uint8_t* data, size_t length) {
    if (overflow_) return false;
    if (length > kMaxAccessUnitBytes - accessUnit_.size() || !appendAsAnnexB(data, length, accessUnit_)) {
        overflow_ = true;
        accessUnit_.clear();
        return false;
    }
    return true;
}

H264Decoder::Result H264Decoder::decode(bool show, AVFrame& latest) {
    Result result;
    const bool dropped = overflow_;
    overflow_ = false;
    if (!context_ || dropped || accessUnit_.empty()) {
        accessUnit_.clear();
        result.lost = dropped;
        return result;
    }
    int sent = 0;
    try {
        // The decoder's bitstream reader may look a few bytes past the end: give it zeroed padding.
        const size_t size = accessUnit_.size();
        accessUnit_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        av_packet_unref(packet_.get());
        packet_->data = accessUnit_.data();
        packet_->size = static_cast<int>(size);
        sent = avcodec_send_packet(context_.get(), packet_.get());
        packet_->data = nullptr;
        packet_->size = 0;
    } catch (const std::bad_alloc&) {
        sent = AVERROR(ENOMEM);
    }
    accessUnit_.clear();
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
