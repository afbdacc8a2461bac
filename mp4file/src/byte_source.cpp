/*
 * Serves bounds-checked reads by offset from a regular file or from a private copy of a buffer.
 * Both sources fix their size at creation and refuse a range that runs past it. Each read carries
 * its own position, so calls may come in any order.
 */
#include "byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "log.h"
#include "posix_io.h"

namespace mp4file {
namespace {

class FileSource final : public ByteSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t position, void* data, size_t size) override {
    // Subtracts because position + size could wrap: with size_ 100 and position 90, 10 bytes pass
    // and 11 fail.
    if (position > size_ || size > size_ - position) return false;
    return PreadFully(fd_, position, data, size);
  }

 private:
  int fd_;
  uint64_t size_;
};

class MemorySource final : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t position, void* data, size_t size) override {
    if (position > bytes_.size() || size > bytes_.size() - position) return false;
    // An empty vector's data() may be null, which memcpy must not get even for zero bytes.
    if (size) std::memcpy(data, bytes_.data() + position, size);
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

std::unique_ptr<ByteSource> OpenFileSource(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    MP4_LOG_E("MP4Read: cannot open %s (%s)", path, std::strerror(errno));
    return nullptr;
  }
  struct stat st;
  // ReadAt's bounds rest on st_size, which gives no usable length for a pipe or device.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    MP4_LOG_E("MP4Read: %s is not a regular file", path);
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<ByteSource> s(new (std::nothrow) FileSource(fd, uint64_t(st.st_size)));
  // Only a constructed source closes fd, so a failed allocation has to do it here.
  if (!s) ::close(fd);
  return s;
}

std::unique_ptr<ByteSource> MakeMemorySource(const uint8_t* data, size_t size) {
  try {
    return std::make_unique<MemorySource>(data, size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace mp4file
