// libFuzzer target of the reader: open from memory, walk every track and sample, MP4Info, and
// the box listing of the same bytes.

#include <cstddef>
#include <cstdint>

#include "byte_source.h"
#include "inspect.h"
#include "mp4_file.h"
#include "walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    MP4LogSetLevel(0);  // the reader's error lines are expected here
    return true;
  }();
  (void)quiet;
  if (auto listing = mp4file::MakeMemorySource(data, size)) {
    volatile size_t length = mp4file::Inspect(*listing).size();
    (void)length;
  }
  auto file = mp4file::Mp4File::Read(mp4file::MakeMemorySource(data, size), "fuzz");
  if (!file) return 0;
  MP4FileHandle h = file.release();
  volatile uint64_t sink = mp4walk::WalkFile(h);
  (void)sink;
  MP4Close(h);
  return 0;
}
