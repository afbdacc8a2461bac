#ifndef MP4FILE_POSIX_READ_H
#define MP4FILE_POSIX_READ_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace mp4file {

// Reads exactly size bytes at position, going on after short reads and interruptions;
// false at the end of the file or on an error.
inline bool PreadFully(int fd, uint64_t position, void* data, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (size) {
    ssize_t k = ::pread(fd, p, size, off_t(position));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    size -= size_t(k);
    position += uint64_t(k);
  }
  return true;
}

}  // namespace mp4file

#endif
