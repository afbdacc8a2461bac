/*
 * Turns the index structures of a fragmented movie into bytes and back. A Write opens its box,
 * emits the fields in the order the matching Read consumes them, and closes the box with the value
 * Begin or BeginFull returned. In tfhd and trun the flags word decides which optional fields
 * exist, so it must be final before Write and is parsed before anything that depends on it. A Read
 * that returns false may already have overwritten some fields, so its object should not be used.
 */
#include "fragment_boxes.h"

namespace mp4file {
namespace {

// Takes the reader by reference, so the caller goes on with the first field after these four
// bytes.
bool ReadFullHeader(ByteReader& r, uint8_t& version, uint32_t& flags) {
  version = r.U8();
  flags = r.U24();
  return r.Ok();
}

}  // namespace

// ---- trex ----
void TrexBox::Write(BoxWriter& w) const {
  size_t b = w.BeginFull(FourCC("trex"), 0, 0);
  w.U32(trackId);
  w.U32(defaultSampleDescriptionIndex);
  w.U32(defaultSampleDuration);
  w.U32(defaultSampleSize);
  w.U32(defaultSampleFlags);
  w.End(b);
}

bool TrexBox::Read(ByteReader r) {
  uint8_t version;
  uint32_t flags;
  if (!ReadFullHeader(r, version, flags)) return false;
  trackId = r.U32();
  defaultSampleDescriptionIndex = r.U32();
  defaultSampleDuration = r.U32();
  defaultSampleSize = r.U32();
  defaultSampleFlags = r.U32();
  return r.Ok();
}

// ---- mvex ----
void MvexBox::Write(BoxWriter& w) const {
  size_t b = w.Begin(FourCC("mvex"));
  for (const TrexBox& t : trex) t.Write(w);
  w.End(b);
}

bool MvexBox::Read(ByteReader r) {
  trex.clear();
  uint32_t type;
  ByteReader body;
  // Eight bytes are the smallest box header: a shorter tail is ignored, and an empty body gives an
  // empty list and true.
  while (r.Remaining() >= 8) {
    if (!NextBox(r, type, body)) return false;
    // Other children are skipped, but a trex that does not parse fails the whole mvex.
    if (type != FourCC("trex")) continue;
    TrexBox t;
    if (!t.Read(body)) return false;
    trex.push_back(t);
  }
  return true;
}

// ---- mfhd ----
void MfhdBox::Write(BoxWriter& w) const {
  size_t b = w.BeginFull(FourCC("mfhd"), 0, 0);
  w.U32(sequenceNumber);
  w.End(b);
}

bool MfhdBox::Read(ByteReader r) {
  uint8_t version;
  uint32_t flags;
  if (!ReadFullHeader(r, version, flags)) return false;
  sequenceNumber = r.U32();
  return r.Ok();
}

// ---- tfhd ----
void TfhdBox::Write(BoxWriter& w) const {
  size_t b = w.BeginFull(FourCC("tfhd"), 0, flags);
  w.U32(trackId);
  if (flags & kBaseDataOffset) w.U64(baseDataOffset);
  if (flags & kSampleDescriptionIndex) w.U32(sampleDescriptionIndex);
  if (flags & kDefaultDuration) w.U32(defaultSampleDuration);
  if (flags & kDefaultSize) w.U32(defaultSampleSize);
  if (flags & kDefaultFlags) w.U32(defaultSampleFlags);
  w.End(b);
}

bool TfhdBox::Read(ByteReader r) {
  uint8_t version;
  if (!ReadFullHeader(r, version, flags)) return false;
  trackId = r.U32();
  // A field whose flag is clear keeps its earlier value, so callers must test flags before relying
  // on it.
  if (flags & kBaseDataOffset) baseDataOffset = r.U64();
  if (flags & kSampleDescriptionIndex) sampleDescriptionIndex = r.U32();
  if (flags & kDefaultDuration) defaultSampleDuration = r.U32();
  if (flags & kDefaultSize) defaultSampleSize = r.U32();
  if (flags & kDefaultFlags) defaultSampleFlags = r.U32();
  return r.Ok();
}

// ---- tfdt ----
void TfdtBox::Write(BoxWriter& w) const {
  size_t b = w.BeginFull(FourCC("tfdt"), 1, 0);
  w.U64(baseMediaDecodeTime);
  w.End(b);
}

bool TfdtBox::Read(ByteReader r) {
  uint8_t version;
  uint32_t flags;
  if (!ReadFullHeader(r, version, flags)) return false;
  // Version 1 carries 64 bits; any other version is read as 32 and widened.
  baseMediaDecodeTime = version == 1 ? r.U64() : r.U32();
  return r.Ok();
}

// ---- trun ----
namespace {

// Each test adds 0 or 1, so duration and size together give 4 * 2 = 8 bytes.
size_t TrunEntrySize(uint32_t flags) {
  return 4 * (((flags & TrunBox::kDuration) != 0) + ((flags & TrunBox::kSize) != 0) + ((flags & TrunBox::kFlags) != 0) +
              ((flags & TrunBox::kCtsOffset) != 0));
}

}  // namespace

size_t TrunBox::WrittenSize() const {
  // Size, type and version with flags take 12 bytes, the count 4. With the default flags, three
  // entries need 12 + 4 + 4 + 3 * 8 = 44.
  return 12 + 4 + ((flags & kDataOffset) ? 4 : 0) + ((flags & kFirstSampleFlags) ? 4 : 0) +
         entries.size() * TrunEntrySize(flags);
}

void TrunBox::Write(BoxWriter& w) const {
  size_t b = w.BeginFull(FourCC("trun"), version, flags);
  w.U32(uint32_t(entries.size()));
  // This field must stay 16 bytes into the box, because BuildMoof patches it there once the moof's
  // size is known.
  if (flags & kDataOffset) w.U32(uint32_t(dataOffset));
  if (flags & kFirstSampleFlags) w.U32(firstSampleFlags);
  for (const Entry& e : entries) {
    if (flags & kDuration) w.U32(e.duration);
    if (flags & kSize) w.U32(e.size);
    if (flags & kFlags) w.U32(e.flags);
    // The cast keeps the bits of a negative offset; the caller must have set version to 1 for it
    // to read as signed.
    if (flags & kCtsOffset) w.U32(uint32_t(e.ctsOffset));
  }
  w.End(b);
}

// Fields a trun leaves out keep the values the caller preset in an entry: the reader fills
// them from tfhd and trex afterwards, so only the fields present are stored here.
bool TrunBox::Read(ByteReader r) {
  if (!ReadFullHeader(r, version, flags)) return false;
  uint32_t count = r.U32();
  if (flags & kDataOffset) dataOffset = int32_t(r.U32());
  if (flags & kFirstSampleFlags) firstSampleFlags = r.U32();
  if (!r.Ok()) return false;
  // Dividing the remaining bytes by this avoids a product that could overflow: 40 bytes left at 8
  // per entry allow a count of 5, not 6.
  size_t entrySize = TrunEntrySize(flags);
  // Without per-sample fields a count costs no bytes; the reader bounds it by the media instead.
  if (entrySize && count > r.Remaining() / entrySize) return false;
  if (!entrySize && count > (uint32_t(1) << 20)) return false;
  // Entries start from zeros whatever the vector held, so an omitted field is 0 and only flags
  // tells it from a stored 0.
  entries.assign(count, Entry{});
  for (Entry& e : entries) {
    if (flags & kDuration) e.duration = r.U32();
    if (flags & kSize) e.size = r.U32();
    if (flags & kFlags) e.flags = r.U32();
    if (flags & kCtsOffset) e.ctsOffset = int32_t(r.U32());
  }
  return r.Ok();
}

}  // namespace mp4file
