#ifndef MP4FILE_SRC_PENDING_BYTES_H
#define MP4FILE_SRC_PENDING_BYTES_H

// The bytes of a track's samples waiting for their fragment, in blocks that never move. A
// buffer grown by doubling copies everything it holds at each step and hands the old block
// back to the system: for a block of megabytes that unmapping holds the process's mapping
// lock for a millisecond or more, and every other thread that grows its heap or touches a
// fresh page meanwhile (a host thread putting a sample) waits for it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace mp4file {

class PendingBytes {
 public:
  // The first block is small (an audio track waits for a few kilobytes a fragment); each next
  // one doubles up to the largest.
  static constexpr size_t kFirstBlock = 16 << 10;
  static constexpr size_t kLargestBlock = 1 << 20;

  size_t Size() const { return size_; }
  // Bytes the blocks it holds have room for.
  size_t Capacity() const { return capacity_; }

  // Makes room for size more bytes; throws std::bad_alloc, leaving the bytes as they were.
  void Reserve(size_t size) {
    while (capacity_ - size_ < size) {
      const size_t next = BlockSize(blocks_.size());
      std::unique_ptr<uint8_t[]> block(new uint8_t[next]);
      blocks_.reserve(blocks_.size() + 1);
      blocks_.push_back(Block{std::move(block), next});
      capacity_ += next;
    }
  }
  // Appends n bytes for which Reserve made room.
  void Append(const uint8_t* p, size_t n) {
    while (n) {
      while (size_ - tailStart_ >= blocks_[tail_].size) tailStart_ += blocks_[tail_++].size;
      const size_t at = size_ - tailStart_;
      const size_t k = std::min(n, blocks_[tail_].size - at);
      std::memcpy(blocks_[tail_].bytes.get() + at, p, k);
      p += k;
      n -= k;
      size_ += k;
    }
  }
  // Forgets the bytes from size on (a sample taken back).
  void Truncate(size_t size) {
    size_ = std::min(size_, size);
    tail_ = 0;
    tailStart_ = 0;
  }

  // Calls each(bytes, n) over the bytes at [pos, pos + n), block by block.
  template <typename Each>
  void ForEach(uint64_t pos, uint64_t n, Each&& each) const {
    while (n) {
      auto [block, at] = Locate(size_t(pos));
      const size_t k = size_t(std::min<uint64_t>(n, blocks_[block].size - at));
      each(blocks_[block].bytes.get() + at, k);
      pos += k;
      n -= k;
    }
  }

  // Empties the buffer. It keeps the blocks its recent fragments needed, so that a steady
  // stream of fragments, each a little larger or smaller than the last, allocates nothing, and
  // gives back those beyond once the stream has slowed down for a few fragments. A buffer
  // already empty keeps what it had: it is the one handed back for the next fragment's samples.
  void Clear() {
    if (size_ != 0) {
      // The most recent fragments held, forgetting a quarter of an old peak per fragment.
      recentPeak_ = std::max(size_, recentPeak_ - recentPeak_ / 4);
      size_t needed = 0;
      capacity_ = 0;
      for (; needed < blocks_.size() && capacity_ < recentPeak_; ++needed) capacity_ += blocks_[needed].size;
      blocks_.resize(needed);
    }
    Truncate(0);
  }

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
  };
  static size_t BlockSize(size_t index) {
    return index >= 6 ? kLargestBlock : std::min(kLargestBlock, kFirstBlock << index);
  }
  // The block holding byte pos (below the capacity) and where in it.
  std::pair<size_t, size_t> Locate(size_t pos) const {
    size_t block = 0;
    while (pos >= blocks_[block].size) {
      pos -= blocks_[block].size;
      ++block;
    }
    return {block, pos};
  }

  std::vector<Block> blocks_;
  size_t capacity_ = 0;
  size_t size_ = 0;
  size_t recentPeak_ = 0;
  size_t tail_ = 0, tailStart_ = 0;  // the block the next byte goes into, and its first byte's position
};

}  // namespace mp4file

#endif
