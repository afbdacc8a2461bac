#ifndef TRANSCODER_H264_DECODER_H
#define TRANSCODER_H264_DECODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "av_handles.h"

// Decodes one H.264 input an access unit at a time with libavcodec, with no output delay.
class H264Decoder {
public:
    // An access unit larger than this is dropped: far beyond any picture a camera or screen sends.
    static constexpr size_t kMaxAccessUnitBytes = 16u << 20;

    struct Result {
        int pictures = 0;   // pictures the decoder gave for this access unit
        bool lost = false;  // the access unit was refused as corrupt and gave no picture
    };

    bool open();

    // Adds the NAL units of one push (single unit, Annex-B or length-prefixed) to the access
    // unit being gathered. False when they do not fit; the whole access unit is then dropped.
    bool append(const uint8_t* data, size_t length);

    // Decodes the gathered access unit. When show is set, the last picture it gives replaces
    // latest; otherwise pictures only keep the decoder's references up to date.
    Result decode(bool show, AVFrame& latest);

private:
    AvCodecContextPtr context_;
    AvPacketPtr packet_;
    AvFramePtr picture_;
    std::vector<uint8_t> accessUnit_;
    bool overflow_ = false;  // the access unit being gathered is already dropped
};

#endif
