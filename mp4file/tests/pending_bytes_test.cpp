// A track's waiting bytes: what comes out is what went in, and the blocks are kept for the
// next fragments rather than given back and asked for again every time.

#include <gtest/gtest.h>

#include <vector>

#include "pending_bytes.h"

using namespace mp4file;

namespace {

// Fills the buffer with n bytes counting up from first, as one fragment's samples.
void Fill(PendingBytes& buffer, size_t n, uint8_t first = 0) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(first + i);
  buffer.Reserve(n);
  buffer.Append(bytes.data(), n);
}

std::vector<uint8_t> Contents(const PendingBytes& buffer, uint64_t pos, uint64_t n) {
  std::vector<uint8_t> out;
  buffer.ForEach(pos, n, [&](const uint8_t* p, size_t k) { out.insert(out.end(), p, p + k); });
  return out;
}

TEST(PendingBytes, ReadsBackAcrossBlocksAndAfterATruncation) {
  PendingBytes buffer;
  const size_t n = 3 * PendingBytes::kLargestBlock + 12345;  // many blocks of growing size
  Fill(buffer, n, 7);
  const std::vector<uint8_t> all = Contents(buffer, 0, n);
  ASSERT_EQ(all.size(), n);
  for (size_t i = 0; i < n; i += 4093) ASSERT_EQ(all[i], uint8_t(7 + i)) << i;
  // A sample taken back, then another in its place.
  buffer.Truncate(1000);
  Fill(buffer, 500, 200);
  EXPECT_EQ(buffer.Size(), 1500u);
  const std::vector<uint8_t> tail = Contents(buffer, 990, 20);
  EXPECT_EQ(tail[9], uint8_t(7 + 999));
  EXPECT_EQ(tail[10], uint8_t(200));
}

// The writer empties a buffer when its fragment is on the disk and again when it hands it back
// for the next fragment's samples: the second, on an empty buffer, must not give its blocks away.
TEST(PendingBytes, KeepsTheBlocksOfRecentFragmentsAndGivesBackWhenTheStreamSlows) {
  PendingBytes buffer;
  const size_t fragment = 5 * PendingBytes::kLargestBlock;
  Fill(buffer, fragment);
  const size_t capacity = buffer.Capacity();
  buffer.Clear();
  buffer.Clear();
  EXPECT_EQ(buffer.Capacity(), capacity);
  // Fragments a little smaller and larger than the first fit the blocks it left.
  for (size_t size : {fragment - PendingBytes::kLargestBlock, fragment, fragment - 2 * PendingBytes::kLargestBlock}) {
    Fill(buffer, size);
    EXPECT_EQ(buffer.Capacity(), capacity) << size;
    buffer.Clear();
  }
  // A stream that slowed down for good: its buffer shrinks to what it needs.
  for (int i = 0; i < 20; ++i) {
    Fill(buffer, 1000);
    buffer.Clear();
  }
  EXPECT_LT(buffer.Capacity(), PendingBytes::kLargestBlock);
  EXPECT_GE(buffer.Capacity(), 1000u);
}

}  // namespace
