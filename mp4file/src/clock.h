#ifndef MP4FILE_SRC_CLOCK_H
#define MP4FILE_SRC_CLOCK_H

// The clock whose time a written file records (mvhd and mdhd creation times). Tests set their
// own so that a written file is the same to the byte on every run.

#include <cstdint>

namespace mp4file {

// Seconds from 1904-01-01 (the ISO base media epoch) to 1970-01-01.
constexpr uint64_t kEpoch1904To1970 = 2082844800ull;

using SecondsSince1904Fn = uint64_t (*)();

// Now, in seconds since 1904, from the installed clock (the wall clock by default).
uint64_t NowSince1904();
// Installs a clock for every file created afterwards; null restores the wall clock.
void SetClockForTesting(SecondsSince1904Fn clock);

}  // namespace mp4file

#endif
