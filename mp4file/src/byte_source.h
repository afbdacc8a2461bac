#ifndef MP4FILE_SRC_BYTE_SOURCE_H
#define MP4FILE_SRC_BYTE_SOURCE_H

// Where a read file's bytes come from: a file (pread) or memory (the fuzzer, tests).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace mp4file {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Reads exactly size bytes at position; false when they are not all there.
  virtual bool ReadAt(uint64_t position, void* data, size_t size) = 0;
};

std::unique_ptr<ByteSource> OpenFileSource(const char* path);
std::unique_ptr<ByteSource> MakeMemorySource(const uint8_t* data, size_t size);

}  // namespace mp4file

#endif
