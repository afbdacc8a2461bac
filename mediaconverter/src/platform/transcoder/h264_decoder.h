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

    // Adds the NAL units of one push (single unit, Annex-B or length-prefixed) to the access unit
    // being gathered in `unit` (Annex-B). False when they do not fit; the caller then drops the
    // whole access unit.
    static bool append(const uint8_t* data, size_t length, std::vector<uint8_t>& unit);

    // Decodes one gathered access unit (which it may pad). When show is set, the last picture it
    // gives replaces latest; otherwise pictures only keep the decoder's references up to date.
    Result decode(std::vector<uint8_t>& unit, bool show, AVFrame& latest);

private:
    AvCodecContextPtr context_;
    AvPacketPtr packet_;
    AvFramePtr picture_;
};

#endif
