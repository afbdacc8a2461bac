/*
 * Walks boxes one header at a time, leaving the parent just past each box it splits off, and turns
 * type codes into printable text.
 */
#include "byte_stream.h"

namespace mp4file {

std::string FourCCText(uint32_t type) {
  std::string s(4, '?');
  for (int i = 0; i < 4; ++i) {
    char c = char((type >> (24 - 8 * i)) & 0xFF);
    s[size_t(i)] = (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

bool NextBox(ByteReader& parent, uint32_t& type, ByteReader& body) {
  if (!parent.Has(8)) return false;
  uint64_t size = parent.U32();
  type = parent.U32();
  uint64_t header = 8;
  if (size == 1) {
    if (!parent.Has(8)) return false;
    size = parent.U64();
    header = 16;
  } else if (size == 0) {
    // Adds back the header already consumed, so the subtraction below yields what is left: with
    // 100 bytes remaining, 108 - 8 = 100.
    size = header + parent.Remaining();
  }
  if (type == FourCC("uuid")) {
    if (!parent.Skip(16)) return false;
    header += 16;
  }
  // A size smaller than its own header would underflow the body length.
  if (size < header) return false;
  uint64_t bodySize = size - header;
  if (bodySize > parent.Remaining()) return false;
  return parent.Sub(size_t(bodySize), body);
}

}  // namespace mp4file
