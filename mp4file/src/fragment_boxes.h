#ifndef MP4FILE_SRC_FRAGMENT_BOXES_H
#define MP4FILE_SRC_FRAGMENT_BOXES_H

// The boxes of a fragmented movie (ISO/IEC 14496-12 8.8): mvex/trex in the moov, and per
// fragment moof/mfhd/traf/tfhd/tfdt/trun. Write and Read on the same fields, as in boxes.h;
// Read never trusts a count beyond the bytes of its box.

#include <cstdint>
#include <vector>

#include "byte_stream.h"

namespace mp4file {

// sample_flags values: a sync sample depends on no other; any other sample is marked non-sync.
constexpr uint32_t kSampleFlagsSync = 0x02000000;
constexpr uint32_t kSampleFlagsNonSync = 0x01010000;
constexpr uint32_t kSampleIsNonSync = 0x00010000;

struct TrexBox {
  uint32_t trackId = 0;
  uint32_t defaultSampleDescriptionIndex = 1;
  uint32_t defaultSampleDuration = 0;
  uint32_t defaultSampleSize = 0;
  uint32_t defaultSampleFlags = 0;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

// mvex: one trex per track.
struct MvexBox {
  std::vector<TrexBox> trex;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

struct MfhdBox {
  uint32_t sequenceNumber = 0;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

struct TfhdBox {
  static constexpr uint32_t kBaseDataOffset = 0x000001;
  static constexpr uint32_t kSampleDescriptionIndex = 0x000002;
  static constexpr uint32_t kDefaultDuration = 0x000008;
  static constexpr uint32_t kDefaultSize = 0x000010;
  static constexpr uint32_t kDefaultFlags = 0x000020;
  static constexpr uint32_t kDurationIsEmpty = 0x010000;
  static constexpr uint32_t kDefaultBaseIsMoof = 0x020000;
  uint32_t flags = kDefaultBaseIsMoof;
  uint32_t trackId = 0;
  uint64_t baseDataOffset = 0;
  uint32_t sampleDescriptionIndex = 0;
  uint32_t defaultSampleDuration = 0;
  uint32_t defaultSampleSize = 0;
  uint32_t defaultSampleFlags = 0;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

struct TfdtBox {
  uint64_t baseMediaDecodeTime = 0;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

struct TrunBox {
  static constexpr uint32_t kDataOffset = 0x000001;
  static constexpr uint32_t kFirstSampleFlags = 0x000004;
  static constexpr uint32_t kDuration = 0x000100;
  static constexpr uint32_t kSize = 0x000200;
  static constexpr uint32_t kFlags = 0x000400;
  static constexpr uint32_t kCtsOffset = 0x000800;
  struct Entry {
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
    int32_t ctsOffset = 0;
  };
  uint8_t version = 0;  // 1: signed composition offsets
  uint32_t flags = kDataOffset | kDuration | kSize;
  int32_t dataOffset = 0;
  uint32_t firstSampleFlags = 0;
  std::vector<Entry> entries;
  void Write(BoxWriter& w) const;
  // Bytes Write() produces for this box, so a moof's size is known before it is built.
  size_t WrittenSize() const;
  bool Read(ByteReader body);
};

}  // namespace mp4file

#endif
