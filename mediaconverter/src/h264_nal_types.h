#ifndef MEDIACONVERTER_H264_NAL_TYPES_H
#define MEDIACONVERTER_H264_NAL_TYPES_H

#include <cstdint>

namespace vyr {

// The H.264 NAL unit types the recorder and the converter act on.
enum H264NalType : uint8_t {
    kNalNonIdrSlice = 1,
    kNalIdr = 5,  // a slice of a keyframe: its access unit is a sync sample
    kNalSei = 6,  // supplemental information: never stored, but part of its access unit's timing
    kNalSps = 7,  // sequence parameter set: starts an access unit and (re)opens a stream
    kNalPps = 8,  // picture parameter set
};

// The type of a NAL unit given without start code; 0 for one too short to carry a payload.
inline uint8_t NalTypeOf(const uint8_t* nal, uint32_t length) {
    return nal && length >= 2 ? static_cast<uint8_t>(nal[0] & 0x1f) : 0;
}

}  // namespace vyr

#endif
