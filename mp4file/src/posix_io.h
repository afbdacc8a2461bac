#ifndef MP4FILE_POSIX_IO_H
#define MP4FILE_POSIX_IO_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace mp4file {

namespace posix_io_detail {

// Moves exactly size bytes at position with transfer (pread or pwrite), going on after short
// transfers and interruptions; false at the end of the file or on an error.
template <class Byte, class Transfer>
bool TransferFully(Byte* p, uint64_t position, size_t size, Transfer transfer) {
  while (size) {
    ssize_t k = transfer(p, size, off_t(position));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    size -= size_t(k);
    position += uint64_t(k);
  }
  return true;
}

}  // namespace posix_io_detail

inline bool PreadFully(int fd, uint64_t position, void* data, size_t size) {
  return posix_io_detail::TransferFully(static_cast<uint8_t*>(data), position, size,
                                        [fd](uint8_t* p, size_t n, off_t at) { return ::pread(fd, p, n, at); });
}

inline bool PwriteFully(int fd, uint64_t position, const void* data, size_t size) {
  return posix_io_detail::TransferFully(static_cast<const uint8_t*>(data), position, size,
                                        [fd](const uint8_t* p, size_t n, off_t at) { return ::pwrite(fd, p, n, at); });
}

}  // namespace mp4file

#endif
