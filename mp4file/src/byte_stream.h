#ifndef MP4FILE_SRC_BYTE_STREAM_H
#define MP4FILE_SRC_BYTE_STREAM_H

// Big-endian cursors over memory: ByteReader never reads past its range (a failed read sets a
// sticky error and yields zeros), BoxWriter builds boxes the way a muxer does: remember the
// start, write a zero size, write the body, patch the size on the way out.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mp4file {

constexpr uint32_t FourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

std::string FourCCText(uint32_t type);

inline uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t LoadBE64(const uint8_t* p) { return (uint64_t(LoadBE32(p)) << 32) | LoadBE32(p + 4); }
inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void StoreBE64(uint8_t* p, uint64_t v) {
  StoreBE32(p, uint32_t(v >> 32));
  StoreBE32(p + 4, uint32_t(v));
}

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  size_t Remaining() const { return size_t(end_ - p_); }
  bool Ok() const { return ok_; }
  bool AtEnd() const { return p_ == end_; }
  const uint8_t* Data() const { return p_; }
  void Fail() {
    ok_ = false;
    p_ = end_;
  }

  bool Has(size_t n) const { return ok_ && Remaining() >= n; }

  uint8_t U8() { return uint8_t(Take(1)); }
  uint16_t U16() { return uint16_t(Take(2)); }
  uint32_t U24() { return uint32_t(Take(3)); }
  uint32_t U32() { return uint32_t(Take(4)); }
  uint64_t U64() {
    uint64_t hi = Take(4);
    uint64_t lo = Take(4);
    return ok_ ? (hi << 32) | lo : 0;
  }
  bool Skip(size_t n) {
    if (!Has(n)) {
      Fail();
      return false;
    }
    p_ += n;
    return true;
  }
  bool Bytes(size_t n, std::vector<uint8_t>& out) {
    if (!Has(n)) {
      Fail();
      return false;
    }
    out.assign(p_, p_ + n);
    p_ += n;
    return true;
  }
  // Splits off the next n bytes as a reader of their own.
  bool Sub(size_t n, ByteReader& out) {
    if (!Has(n)) {
      Fail();
      return false;
    }
    out = ByteReader(p_, n);
    p_ += n;
    return true;
  }
  // The rest as a reader; this one ends up empty.
  ByteReader Rest() {
    ByteReader r(p_, Remaining());
    p_ = end_;
    return r;
  }

 private:
  uint64_t Take(size_t n) {
    if (!Has(n)) {
      Fail();
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p_[i];
    p_ += n;
    return v;
  }

  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  bool ok_ = true;
};

class BoxWriter {
 public:
  void U8(uint8_t v) { buf_.push_back(v); }
  void U16(uint16_t v) {
    U8(uint8_t(v >> 8));
    U8(uint8_t(v));
  }
  void U24(uint32_t v) {
    U8(uint8_t(v >> 16));
    U16(uint16_t(v));
  }
  // Byte by byte: a vector's push_back stays inline, where growing its size calls out and
  // zeroes the bytes first, which cost more than the moof of a fragment around them.
  void U32(uint32_t v) {
    U16(uint16_t(v >> 16));
    U16(uint16_t(v));
  }
  void U64(uint64_t v) {
    U32(uint32_t(v >> 32));
    U32(uint32_t(v));
  }
  void Bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  void Bytes(const std::vector<uint8_t>& v) { buf_.insert(buf_.end(), v.begin(), v.end()); }
  void Zeros(size_t n) { buf_.resize(buf_.size() + n, 0); }

  // Opens a box: returns its start for End().
  size_t Begin(uint32_t type) {
    size_t start = buf_.size();
    U32(0);
    U32(type);
    return start;
  }
  size_t BeginFull(uint32_t type, uint8_t version, uint32_t flags) {
    size_t start = Begin(type);
    U8(version);
    U24(flags);
    return start;
  }
  // Closes a box; false if it grew past what a 32-bit size can say (no moov child comes near).
  bool End(size_t start) {
    uint64_t size = buf_.size() - start;
    if (size > 0xFFFFFFFFu) {
      overflow_ = true;
      return false;
    }
    StoreBE32(buf_.data() + start, uint32_t(size));
    return true;
  }

  size_t Size() const { return buf_.size(); }
  bool Overflowed() const { return overflow_; }
  const std::vector<uint8_t>& Buffer() const { return buf_; }
  std::vector<uint8_t>& Buffer() { return buf_; }

 private:
  std::vector<uint8_t> buf_;
  bool overflow_ = false;
};

// Reads the next box header inside parent: type and body. Fails (false) on a size that
// underflows its header or runs past the parent; size 0 means "to the end of the parent".
bool NextBox(ByteReader& parent, uint32_t& type, ByteReader& body);

}  // namespace mp4file

#endif
