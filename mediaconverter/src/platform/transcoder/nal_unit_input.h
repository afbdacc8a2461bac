#ifndef TRANSCODER_NAL_UNIT_INPUT_H
#define TRANSCODER_NAL_UNIT_INPUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The forms H.264 input data arrives in.
enum class NalInputForm {
    SingleUnit,      // one NAL unit starting at its header byte
    AnnexB,          // NAL units behind 00 00 01 or 00 00 00 01 start codes
    LengthPrefixed,  // NAL units each behind a 4-byte big-endian length, as MP4 samples hold them
};

// A NAL unit header never starts with a zero byte (type 0 is unused), so data starting with one is
// a start code or a length; lengths are taken only when they tile the data exactly.
NalInputForm detectNalInputForm(const uint8_t* data, size_t length);

// Appends the data's NAL units to out, each behind a 4-byte start code. False when memory ran out.
bool appendAsAnnexB(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

#endif
