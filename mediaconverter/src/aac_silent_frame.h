#ifndef MEDIACONVERTER_AAC_SILENT_FRAME_H
#define MEDIACONVERTER_AAC_SILENT_FRAME_H

#include <cstdint>

namespace vyr {

// One raw AAC frame of silence: a single-channel element with global gain 104 and no coded
// bands, then the end element. Written for gaps in a recording and in front of late audio.
inline constexpr uint8_t kAacSilentFrame[4] = {0x00, 0xD0, 0x00, 0x07};

}  // namespace vyr

#endif
