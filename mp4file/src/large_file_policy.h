#ifndef MP4FILE_SRC_LARGE_FILE_POLICY_H
#define MP4FILE_SRC_LARGE_FILE_POLICY_H

// When a written file needs 64-bit fields: an mdat larger than, or a chunk offset above,
// the threshold. It is 0xFFFFFFFF (what 32 bits can say); tests lower it to exercise the
// switch without writing 4 GiB.

#include <cstdint>

namespace mp4file {

uint64_t LargeFileThreshold();
void SetLargeFileThresholdForTesting(uint64_t threshold);  // 0 restores the default

}  // namespace mp4file

#endif
