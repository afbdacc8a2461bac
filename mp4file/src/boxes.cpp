/*
 * Turns the boxes of an MP4 movie header into bytes and back. Each Write opens a box with Begin or
 * BeginFull, emits the fields in file order, and hands the returned value to End, with inner boxes
 * closed before outer ones. Each Read walks the same layout over a body whose box header is
 * already consumed, usually reading several fields and then asking Ok() once. The sample tables
 * share one bounded table reader, and iods and esds share the descriptor helpers. A Write and its
 * Read must change together, since nothing but their matching order ties a value to its field.
 */
#include "boxes.h"

#include <algorithm>

namespace mp4file {
namespace {

// The identity transform in file order. The first two columns are 16.16 fixed point, so 0x00010000
// is 1.0; the last column is 2.30, so 0x40000000 is 1.0 there. The readers skip these 36 bytes and
// keep nothing of them.
constexpr uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

void WriteMatrix(BoxWriter& w) {
  for (uint32_t v : kMatrix) w.U32(v);
}

// Decides between the 32-bit and 64-bit layouts: 0xFFFFFFFF still fits, 0x100000000 does not.
bool Fits32(uint64_t v) { return v <= 0xFFFFFFFFu; }

// Reads version and flags of a full box.
bool ReadFullHeader(ByteReader& r, uint8_t& version, uint32_t& flags) {
  version = r.U8();
  flags = r.U24();
  return r.Ok();
}

// Descriptor length of ISO/IEC 14496-1: up to four bytes of seven bits.
bool ReadDescriptor(ByteReader& r, uint8_t& tag, ByteReader& body) {
  tag = r.U8();
  uint32_t len = 0;
  // A set top bit means another length byte follows. The bytes 80 80 81 07 give 0, 0, 1 and then
  // (1 << 7) | 7 = 135. The loop stops after the fourth byte even if its top bit is set.
  for (int i = 0; i < 4; ++i) {
    uint8_t b = r.U8();
    len = (len << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  if (!r.Ok()) return false;
  return r.Sub(len, body);
}

// Reads count table entries of entrySize bytes each with read(r, entry). A count the box cannot
// hold is refused before anything is allocated: no table asks for more memory than its bytes.
template <typename Entry, typename ReadEntry>
bool ReadEntries(ByteReader& r, uint32_t count, size_t entrySize, std::vector<Entry>& out, ReadEntry&& read) {
  // Dividing the remaining bytes, rather than multiplying the count, cannot overflow. With 80
  // bytes left and 8-byte entries, 10 entries pass and 11 are refused. entrySize must be non-zero
  // and equal to what read consumes per entry.
  if (!r.Ok() || count > r.Remaining() / entrySize) return false;
  out.resize(count);
  for (Entry& e : out) read(r, e);
  return r.Ok();
}

// The common table layout: a 32-bit entry count, then the entries.
template <typename Entry, typename ReadEntry>
bool ReadTable(ByteReader& r, size_t entrySize, std::vector<Entry>& out, ReadEntry&& read) {
  // If the count itself cannot be read, the Ok() test at the top of ReadEntries rejects it, so it
  // needs no check here.
  uint32_t count = r.U32();
  return ReadEntries(r, count, entrySize, out, read);
}

// Lengths below 0x80 take one byte and all others exactly four, so a header is 2 or 5 bytes long.
// EsdsBox::Write computes its nested lengths from the same threshold, so the two must stay in
// step.
void WriteDescriptorHeader(BoxWriter& w, uint8_t tag, size_t len) {
  w.U8(tag);
  if (len < 0x80) {
    w.U8(uint8_t(len));
    return;
  }
  // The four-byte form, as FFmpeg writes it; callers count 4 length bytes for it.
  w.U8(uint8_t(0x80 | ((len >> 21) & 0x7F)));
  // Every length byte but the last carries the 0x80 continuation bit. A length of 135 comes out as
  // 80 80 81 07.
  w.U8(uint8_t(0x80 | ((len >> 14) & 0x7F)));
  w.U8(uint8_t(0x80 | ((len >> 7) & 0x7F)));
  w.U8(uint8_t(len & 0x7F));
}

}  // namespace

// ---- ftyp ----
void FtypBox::Write(BoxWriter& w) const {
  size_t b = w.Begin(FourCC("ftyp"));
  w.U32(majorBrand);
  w.U32(minorVersion);
  for (uint32_t c : compatibleBrands) w.U32(c);
  w.End(b);
}

bool FtypBox::Read(ByteReader r) {
  majorBrand = r.U32();
  minorVersion = r.U32();
  compatibleBrands.clear();
  while (r.Has(4)) compatibleBrands.push_back(r.U32());
  return r.Ok();
}

// ---- mvhd ----
void MvhdBox::Write(BoxWriter& w) const {
  // The version covers the whole box, so one value beyond 32 bits widens all three. The time scale
  // stays 32 bits in both layouts.
  bool v1 = !Fits32(creationTime) || !Fits32(modificationTime) || !Fits32(duration);
  size_t b = w.BeginFull(FourCC("mvhd"), v1 ? 1 : 0, 0);
  if (v1) {
    w.U64(creationTime);
    w.U64(modificationTime);
    w.U32(timescale);
    w.U64(duration);
  } else {
    w.U32(uint32_t(creationTime));
    w.U32(uint32_t(modificationTime));
    w.U32(timescale);
    w.U32(uint32_t(duration));
  }
  w.U32(0x00010000);  // rate 1.0
  w.U16(0x0100);      // volume 1.0
  // Reserved bytes, then after the matrix 24 pre-defined ones. They have to be present, because
  // nextTrackId is found by its position behind them.
  w.Zeros(10);
  WriteMatrix(w);
  w.Zeros(24);
  w.U32(nextTrackId);
  w.End(b);
}

bool MvhdBox::Read(ByteReader r) {
  uint8_t version;
  uint32_t flags;
  if (!ReadFullHeader(r, version, flags)) return false;
  if (version == 1) {
    creationTime = r.U64();
    modificationTime = r.U64();
    timescale = r.U32();
    duration = r.U64();
  } else {
    creationTime = r.U32();
    modificationTime = r.U32();
    timescale = r.U32();
    duration = r.U32();
    // Mapped to 0 so that callers do not take the marker for a real length of 4294967295 units.
    if (duration == 0xFFFFFFFFu) duration = 0;  // "unknown" in version 0
  }
  // Rate, volume, reserved bytes, matrix and pre-defined bytes: 76 in all, the same run that Write
  // fills with constants.
  r.Skip(4 + 2 + 10 + 36 + 24);
  nextTrackId = r.U32();
  return r.Ok();
}

// ---- iods ----
void IodsBox::Write(BoxWriter& w) const {
  size_t b = w.BeginFull(FourCC("iods"), 0, 0);
  // The length counts 2 bytes of ID and flags, 5 profile levels, and 6 bytes per track: tag,
  // length and a 32-bit ID. Two tracks give 2 + 5 + 12 = 19.
  WriteDescriptorHeader(w, 0x10, 2 + 5 + 6 * trackIds.size());
  w.U16(0x004F);  // ObjectDescriptorID 1, no URL, no inline profiles, reserved bits set
  w.U8(odProfileLevel);
  w.U8(sceneProfileLevel);
  w.U8(audioProfileLevel);
  w.U8(visualProfileLevel);
  w.U8(graphicsProfileLevel);
  for (uint32_t id : trackIds) {
    w.U8(0x0E);  // ES_ID_IncTag
    w.U8(4);
    w.U32(id);
  }
  w.End(b);
}

bool IodsBox::Read(ByteReader r) {
  uint8_t version;
  uint32_t flags;
  if (!ReadFullHeader(r, version, flags)) return false;
  uint8_t tag;
  ByteReader d;
  if (!ReadDescriptor(r, tag, d)) return false;
  // 0x10 is the tag MP4 files use for the initial object descriptor; 0x02 is the general MPEG-4
  // tag for the same layout.
  if (tag != 0x10 && tag != 0x02) return false;
  uint16_t idAndFlags = d.U16();
  // Bit 0x20 is the URL flag. The 0x004F that Write emits has it clear, so our own boxes go on to
  // the profile levels.
  if (idAndFlags & 0x20) return d.Ok();  // URL form: no profile levels
  odProfileLevel = d.U8();
  sceneProfileLevel = d.U8();
  audioProfileLevel = d.U8();
  visualProfileLevel = d.U8();
  graphicsProfileLevel = d.U8();
  if (!d.Ok()) return false;
  trackIds.clear();
  // Two bytes are the smallest descriptor, a tag and a zero length. Descriptors other than track
  // references are stepped over.
  while (d.Has(2)) {
    uint8_t t;
    ByteReader sub;
    // A broken descriptor ends the list but not the read: the profile levels and the IDs collected
    // so far are kept.
    if (!ReadDescriptor(d, t, sub)) break;
    if (t == 0x0E && sub.Has(4)) trackIds.push_back(sub.U32());
  }
  return true;
}

// ---- tkhd ----
void TkhdBox::Write(BoxWriter& w) const {
  bool v1 = !Fits32(creationTime) || !Fits32(modificationTime) || !Fits32(duration);
  // The flags come from the field, not a constant, so the enabled and in-movie bits of a track
  // that was read are written back.
  size_t b = w.BeginFull(FourCC("tkhd"), v1 ? 1 : 0, flags);
  if (v1) {
    w.U64(creationTime);
    w.U64(modificationTime);
    w.U32(trackId);
    // A reserved word between track ID and duration, present in both versions; Read skips the same
    // 4 bytes.
    w.U32(0);
    w.U64(duration);
  } else {
    w.U32(uint32_t(creationTime));
    w.U32(uint32_t(modificationTime));
    w.U32(trackId);
    w.U32(0);
    w.U32(uint32_t(duration));
  }
  w.Zeros(8);
  w.U16(uint16_t(layer));
  w.U16(uint16_t(alternateGroup));
  w.U16(volume);
  w.U16(0);
  WriteMatrix(w);
  w.U32(width);
  w.U32(height);
  w.End(b);
}

bool TkhdBox::Read(ByteReader r) {
  uint8_t version;
  // Reads straight into the flags member, unlike most boxes here, which drop their flags into a
  // local.
  if (!ReadFullHeader(r, version, flags)) return false;
  if (version == 1) {
    creationTime = r.U64();
    modificationTime = r.U64();
    trackId = r.U32();
    r.Skip(4);
    duration = r.U64();
  } else {
    creationTime = r.U32();
    modificationTime = r.U32();
    trackId = r.U32();
    r.Skip(4);
    duration = r.U32();
  }
  r.Skip(8);
  layer = int16_t(r.U16());
  alternateGroup = int16_t(r.U16());
  volume = r.U16();
  // 2 reserved bytes and the 36-byte matrix, which lie between the volume and the picture size.
  r.Skip(2 + 36);
  width = r.U32();
  height = r.U32();
  return r.Ok();
}

// ---- mdhd ----
void MdhdBox::Write(BoxWriter& w) const {
  // The same choice as in mvhd: a single time or duration beyond 32 bits moves the whole box to
  // version 1.
  bool v1 = !Fits32(creationTime) || !Fits32(modificationTime) || !Fits32(duration);
  size_t b = w.BeginFull(FourCC("mdhd"), v1 ? 1 : 0, 0);
  if (v1) {
    w.U64(creationTime);
    w.U64(modificationTime);
    w.U32(timescale);
    w.U64(duration);
  } else {
    w.U32(uint32_t(creationTime));
    w.U32(uint32_t(modificationTime));
    w.U32(timescale);
    w.U32(uint32_t(duration));
  }
  w.U16(language);
  w.U16(0);
  w.End(b);
}

bool MdhdBox::Read(ByteReader r) {
  uint8_t version;
  uint32_t flags;
  if (!ReadFullHeader(r, version, flags)) return false;
  if (version == 1) {
    creationTime = r.U64();
    modificationTime = r.U64();
    timescale = r.U32();
    duration = r.U64();
  } else {
    creationTime = r.U32();
    modificationTime = r.U32();
    timescale = r.U32();
    duration = r.U32();
    // The all-ones "unknown" marker becomes 0 here as in mvhd.
    if (duration == 0xFFFFFFFFu) duration = 0;
  }
  language = r.U16();
  r.Skip(2);
  return r.Ok();
}

// ---- hdlr ----
void HdlrBox::Write(BoxWriter& w) const {
  size_t b = w.BeginFull(FourCC("hdlr"), 0, 0);
  w.U32(0);
  w.U32(handlerType);
  w.Zeros(12);
  w.Bytes(name.data(), name.size());
  // The terminator that Read looks for; an empty name is written as this single zero byte.
  w.U8(0);
  w.End(b);
}

bool HdlrBox::Read(ByteReader r) {
  uint8_t version;
  uint32_t flags;
  if (!ReadFullHeader(r, version, flags)) return false;
  r.Skip(4);
  handlerType = r.U32();
  r.Skip(12);
  // The fixed fields must be in the box before the rest of it can be taken as the name.
  if (!r.Ok()) return false;
  const char* p = reinterpret_cast<const char*>(r.Data());
  size_t n = r.Remaining();
  // The name ends at the first zero byte, or at the end of the box when there is none, so the
  // search stays within the box.
  name.assign(p, std::find(p, p + n, '\0'));
  return true;
}

void WriteVmhd(BoxWriter& w) {
  // The standard sets the flags of vmhd to 1, while the other media headers use 0.
  size_t b = w.BeginFull(FourCC("vmhd"), 0, 1);
  w.Zeros(8);  // graphicsmode copy, opcolor 0
  w.End(b);
}

void WriteSmhd(BoxWriter& w) {
  size_t b = w.BeginFull(FourCC("smhd"), 0, 0);
  w.Zeros(4);  // balance 0
  w.End(b);
}

// A full box with no fields: the value BeginFull returns goes straight into End.
void WriteNmhd(BoxWriter& w) { w.End(w.BeginFull(FourCC("nmhd"), 0, 0)); }

void WriteDinf(BoxWriter& w) {
  size_t dinf = w.Begin(FourCC("dinf"));
  size_t dref = w.BeginFull(FourCC("dref"), 0, 0);
  // One data reference. Sample entries name it by a 1-based index, which is why dataReferenceIndex
  // defaults to 1.
  w.U32(1);
  w.End(w.BeginFull(FourCC("url "), 0, 1));  // media data in this file
  w.End(dref);
  w.End(dinf);
}

// ---- avcC ----
void AvcCBox::Write(BoxWriter& w) const {
  size_t b = w.Begin(FourCC("avcC"));
  w.U8(configurationVersion);
  w.U8(profile);
  w.U8(profileCompatibility);
  w.U8(level);
  // The upper six bits are reserved ones. The default 3 gives 0xFF, meaning that each NAL unit in
  // a sample has a 4-byte length before it.
  w.U8(uint8_t(0xFC | (lengthSizeMinusOne & 3)));
  // The count has only five bits. The same clamped number drives the loop, so count and contents
  // agree even when the list is longer; one SPS gives 0xE1.
  size_t nsps = std::min<size_t>(sps.size(), 31);
  w.U8(uint8_t(0xE0 | nsps));
  for (size_t i = 0; i < nsps; ++i) {
    w.U16(uint16_t(sps[i].size()));
    w.Bytes(sps[i]);
  }
  // The PPS count has a whole byte and no reserved bits, hence the limit of 255.
  size_t npps = std::min<size_t>(pps.size(), 255);
  w.U8(uint8_t(npps));
  for (size_t i = 0; i < npps; ++i) {
    w.U16(uint16_t(pps[i].size()));
    w.Bytes(pps[i]);
  }
  // Chroma format and bit depth for the high profiles are written only when we read them:
  // FFmpeg and the players we target take them from the SPS itself.
  w.Bytes(extension);
  w.End(b);
}

bool AvcCBox::Read(ByteReader r) {
  configurationVersion = r.U8();
  profile = r.U8();
  profileCompatibility = r.U8();
  level = r.U8();
  lengthSizeMinusOne = r.U8() & 3;
  // Drops the three reserved bits above the count, so 0xE1 means one SPS.
  uint8_t nsps = r.U8() & 0x1F;
  if (!r.Ok()) return false;
  sps.clear();
  pps.clear();
  for (uint8_t i = 0; i < nsps; ++i) {
    uint16_t len = r.U16();
    std::vector<uint8_t> nal;
    if (!r.Bytes(len, nal)) return false;  // never past the box
    sps.push_back(std::move(nal));
  }
  uint8_t npps = r.U8();
  if (!r.Ok()) return false;
  for (uint8_t i = 0; i < npps; ++i) {
    uint16_t len = r.U16();
    std::vector<uint8_t> nal;
    if (!r.Bytes(len, nal)) return false;
    pps.push_back(std::move(nal));
  }
  // Whatever follows the last PPS is kept unparsed, possibly nothing, and Write appends it
  // unchanged.
  extension.assign(r.Data(), r.Data() + r.Remaining());
  return true;
}

// ---- esds ----
void EsdsBox::Write(BoxWriter& w) const {
  size_t b = w.BeginFull(FourCC("esds"), 0, 0);
  size_t dsiLen = decoderSpecificInfo.size();
  // The descriptors are nested and each length precedes its contents, so sizes are worked out from
  // the inside before anything is written. With 2 bytes of decoder info, dsiTotal is 4, dcdLen 17,
  // dcdTotal 19 and esLen 25. With 120 bytes, dcdLen is 13 + 122 = 135, which needs the long form,
  // so dcdTotal is 1 + 4 + 135 = 140.
  size_t dsiTotal = dsiLen ? 1 + (dsiLen < 0x80 ? 1 : 4) + dsiLen : 0;
  // The 13 fixed bytes are object type 1, stream type 1, buffer size 3 and the two bit rates 4
  // each.
  size_t dcdLen = 13 + dsiTotal;
  size_t dcdTotal = 1 + (dcdLen < 0x80 ? 1 : 4) + dcdLen;
  // The first 3 are the ES ID and its flag byte; the last 3 are the whole SLConfigDescriptor with
  // tag, length and one byte.
  size_t esLen = 3 + dcdTotal + 3;
  WriteDescriptorHeader(w, 0x03, esLen);
  w.U16(esId);
  w.U8(0);  // no dependency, URL or OCR stream
  WriteDescriptorHeader(w, 0x04, dcdLen);
  w.U8(objectType);
  // The stream type sits in the upper six bits, above the up-stream bit and a reserved bit that
  // must be 1. Audio, 5, becomes 0x15, and the reader's shift by two gives 5 again.
  w.U8(uint8_t((streamType << 2) | 1));
  w.U24(bufferSizeDB);
  w.U32(maxBitrate);
  w.U32(avgBitrate);
  if (dsiLen) {
    WriteDescriptorHeader(w, 0x05, dsiLen);
    w.Bytes(decoderSpecificInfo);
  }
  WriteDescriptorHeader(w, 0x06, 1);  // SLConfigDescriptor, predefined MP4
  w.U8(0x02);
  w.End(b);
}

namespace {

// Shared by both ways into EsdsBox::Read. The fixed fields are required, but the decoder specific
// info is optional: without it the call still succeeds and the vector stays empty.
bool ReadDecoderConfig(ByteReader d, EsdsBox& e) {
  e.objectType = d.U8();
  e.streamType = uint8_t(d.U8() >> 2);
  e.bufferSizeDB = d.U24();
  e.maxBitrate = d.U32();
  e.avgBitrate = d.U32();
  if (!d.Ok()) return false;
  while (d.Has(2)) {
    uint8_t tag;
    ByteReader sub;
    if (!ReadDescriptor(d, tag, sub)) break;
    if (tag == 0x05) {
      e.decoderSpecificInfo.assign(sub.Data(), sub.Data() + sub.Remaining());
      break;
    }
  }
  return true;
}

}  // namespace

bool EsdsBox::Read(ByteReader r) {
  uint8_t version;
  uint32_t flags;
  if (!ReadFullHeader(r, version, flags)) return false;
  // Cleared up front because ReadDecoderConfig assigns it only when it meets tag 0x05.
  decoderSpecificInfo.clear();
  uint8_t tag;
  ByteReader d;
  if (!ReadDescriptor(r, tag, d)) return false;
  if (tag == 0x04) return ReadDecoderConfig(d, *this);  // some writers leave out the ES_Descriptor
  if (tag != 0x03) return false;
  esId = d.U16();
  uint8_t f = d.U8();
  // The flag byte announces optional fields, which follow in this order: a 2-byte stream
  // dependency, a URL with a length byte before it, and a 2-byte OCR stream ID. Each has to be
  // skipped for the next descriptor tag to be found.
  if (f & 0x80) d.Skip(2);
  if (f & 0x40) d.Skip(d.U8());
  if (f & 0x20) d.Skip(2);
  while (d.Ok() && d.Has(2)) {
    ByteReader sub;
    if (!ReadDescriptor(d, tag, sub)) return false;
    if (tag == 0x04) return ReadDecoderConfig(sub, *this);
  }
  // An ES_Descriptor without a decoder configuration does not say what the codec is, so the box is
  // refused.
  return false;
}

// ---- sample entries ----
void SampleEntry::Write(BoxWriter& w) const {
  size_t b = w.Begin(type);
  w.Zeros(6);
  w.U16(dataReferenceIndex);
  if (kind == Kind::kVisual) {
    w.Zeros(16);  // pre_defined, reserved
    w.U16(width);
    w.U16(height);
    w.U32(0x00480000);  // 72 dpi
    w.U32(0x00480000);
    w.U32(0);
    w.U16(1);  // frame count
    uint8_t name[32] = {};
    // The name is a fixed 32-byte field holding a length byte and up to 31 characters. "abc"
    // becomes 3, 'a', 'b', 'c' and 28 zero bytes; longer names are cut.
    size_t n = std::min<size_t>(compressorName.size(), 31);
    name[0] = uint8_t(n);
    std::copy_n(compressorName.data(), n, name + 1);
    w.Bytes(name, 32);
    w.U16(depth);
    w.U16(0xFFFF);
  } else if (kind == Kind::kAudio) {
    // These zeros include the version field, so audio entries are always written in the version 0
    // layout, without the extra QuickTime fields that Read skips.
    w.Zeros(8);
    w.U16(channelCount);
    w.U16(sampleSize);
    w.U32(0);
    w.U32(sampleRate);
  } else {
    // After a Read, the opaque body already contains any child boxes, and avcC, esds and
    // extraBoxes are left untouched.
    w.Bytes(opaque);
  }
  // Children come out in a fixed order: avcC, esds, then the uninterpreted boxes in the order they
  // were read.
  if (avcC) avcC->Write(w);
  if (esds) esds->Write(w);
  for (const RawBox& x : extraBoxes) {
    size_t xb = w.Begin(x.type);
    w.Bytes(x.body);
    w.End(xb);
  }
  w.End(b);
}

// Expects a fresh entry, as StsdBox::Read provides: extraBoxes is appended to and the optional
// boxes are set only when found, so earlier contents would remain.
bool SampleEntry::Read(uint32_t entryType, Kind entryKind, ByteReader r) {
  type = entryType;
  kind = entryKind;
  r.Skip(6);
  dataReferenceIndex = r.U16();
  if (!r.Ok()) return false;
  if (kind == Kind::kVisual) {
    r.Skip(16);
    width = r.U16();
    height = r.U16();
    // Both resolutions, a reserved word and the frame count, which Write fills with constants.
    r.Skip(4 + 4 + 4 + 2);
    uint8_t name[32];
    for (uint8_t& c : name) c = r.U8();
    depth = r.U16();
    r.Skip(2);
    if (!r.Ok()) return false;
    // The length byte can claim up to 255, but only 31 characters follow it in the field.
    size_t n = std::min<size_t>(name[0], 31);
    compressorName.assign(reinterpret_cast<const char*>(name + 1), n);
  } else if (kind == Kind::kAudio) {
    // The version decides where the child boxes begin; skipping the wrong amount would make the
    // loop below read sound fields as box headers.
    uint16_t version = r.U16();
    r.Skip(6);
    channelCount = r.U16();
    sampleSize = r.U16();
    r.Skip(4);
    sampleRate = r.U32();
    // QuickTime sound descriptions 1 and 2 carry more fields before the child boxes.
    if (version == 1) r.Skip(16);
    if (version == 2) r.Skip(36);
    if (!r.Ok()) return false;
  } else {
    opaque.assign(r.Data(), r.Data() + r.Remaining());
    return true;
  }
  while (r.Remaining() >= 8) {
    uint32_t childType;
    ByteReader child;
    if (!NextBox(r, childType, child)) break;  // trailing junk: the fields above still stand
    if (childType == FourCC("avcC")) {
      AvcCBox a;
      // A known child that is malformed fails the entry, and with it the whole stsd, whereas a
      // broken box header only ends the loop.
      if (!a.Read(child)) return false;
      avcC = std::move(a);
    } else if (childType == FourCC("esds")) {
      EsdsBox e;
      if (!e.Read(child)) return false;
      esds = std::move(e);
    } else {
      extraBoxes.push_back(RawBox{childType, std::vector<uint8_t>(child.Data(), child.Data() + child.Remaining())});
    }
  }
  return true;
}

void StsdBox::Write(BoxWriter& w) const {
  size_t b = w.BeginFull(FourCC("stsd"), 0, 0);
  w.U32(uint32_t(entries.size()));
  for (const SampleEntry& e : entries) e.Write(w);
  w.End(b);
}

bool StsdBox::Read(ByteReader r, uint32_t handler) {
  uint8_t version;
  uint32_t flags;
  if (!ReadFullHeader(r, version, flags)) return false;
  uint32_t count = r.U32();
  if (!r.Ok()) return false;
  // The sample entry type alone does not tell the layout, so the track's handler picks it. Any
  // handler but vide and soun keeps its entries as raw bytes.
  SampleEntry::Kind kind = handler == FourCC("vide")   ? SampleEntry::Kind::kVisual
                           : handler == FourCC("soun") ? SampleEntry::Kind::kAudio
                                                       : SampleEntry::Kind::kOther;
  entries.clear();
  // Each entry is at least a box header, so the loop ends with the bytes whatever count says.
  for (uint32_t i = 0; i < count && r.Remaining() >= 8; ++i) {
    uint32_t type;
    ByteReader body;
    if (!NextBox(r, type, body)) return false;
    SampleEntry e;
    if (!e.Read(type, kind, body)) return false;
    entries.push_back(std::move(e));
  }
  // A count larger than the entries present is accepted as long as one was read; a table with none
  // fails.
  return !entries.empty();
}

// ---- sample tables ----
void SttsBox::Write(BoxWriter& w) const {
  size_t b = w.BeginFull(FourCC("stts"), 0, 0);
  w.U32(uint32_t(entries.size()));
  for (const Entry& e : entries) {
    w.U32(e.count);
    w.U32(e.delta);
  }
  w.End(b);
}

bool SttsBox::Read(ByteReader r) {
  uint8_t version;
  uint32_t flags;
  if (!ReadFullHeader(r, version, flags)) return false;
  // 8 is the size of one entry in the file, two 32-bit words, and must match what the lambda
  // reads.
  return ReadTable(r, 8, entries, [](ByteReader& in, Entry& e) {
    e.count = in.U32();
    e.delta = in.U32();
  });
}

void CttsBox::Write(BoxWriter& w) const {
  // The version read is written back, so offsets keep the signedness they were declared with.
  size_t b = w.BeginFull(FourCC("ctts"), version, 0);
  w.U32(uint32_t(entries.size()));
  for (const Entry& e : entries) {
    w.U32(e.count);
    w.U32(uint32_t(e.offset));
  }
  w.End(b);
}

bool CttsBox::Read(ByteReader r) {
  uint32_t flags;
  if (!ReadFullHeader(r, version, flags)) return false;
  return ReadTable(r, 8, entries, [](ByteReader& in, Entry& e) {
    e.count = in.U32();
    e.offset = int32_t(in.U32());  // version 0 offsets are read as signed too, as FFmpeg does
  });
}

void StssBox::Write(BoxWriter& w) const {
  size_t b = w.BeginFull(FourCC("stss"), 0, 0);
  w.U32(uint32_t(samples.size()));
  for (uint32_t s : samples) w.U32(s);
  w.End(b);
}

bool StssBox::Read(ByteReader r) {
  uint8_t version;
  uint32_t flags;
  if (!ReadFullHeader(r, version, flags)) return false;
  return ReadTable(r, 4, samples, [](ByteReader& in, uint32_t& s) { s = in.U32(); });
}

void StscBox::Write(BoxWriter& w) const {
  size_t b = w.BeginFull(FourCC("stsc"), 0, 0);
  w.U32(uint32_t(entries.size()));
  for (const Entry& e : entries) {
    w.U32(e.firstChunk);
    w.U32(e.samplesPerChunk);
    w.U32(e.sampleDescriptionIndex);
  }
  w.End(b);
}

bool StscBox::Read(ByteReader r) {
  uint8_t version;
  uint32_t flags;
  if (!ReadFullHeader(r, version, flags)) return false;
  return ReadTable(r, 12, entries, [](ByteReader& in, Entry& e) {
    e.firstChunk = in.U32();
    e.samplesPerChunk = in.U32();
    e.sampleDescriptionIndex = in.U32();
  });
}

void StszBox::Write(BoxWriter& w) const {
  size_t b = w.BeginFull(FourCC("stsz"), 0, 0);
  w.U32(sampleSize);
  w.U32(sampleCount);
  // With a common size the box ends after the count. Otherwise sizes must hold sampleCount values,
  // because the count written above comes from that field and not from the vector.
  if (sampleSize == 0)
    for (uint32_t s : sizes) w.U32(s);
  w.End(b);
}

bool StszBox::Read(ByteReader r) {
  uint8_t version;
  uint32_t flags;
  if (!ReadFullHeader(r, version, flags)) return false;
  sampleSize = r.U32();
  sampleCount = r.U32();
  if (!r.Ok()) return false;
  sizes.clear();
  // A common size means that no table follows; sampleCount then stands alone and sizes stays
  // empty.
  if (sampleSize != 0) return true;
  return ReadEntries(r, sampleCount, 4, sizes, [](ByteReader& in, uint32_t& s) { s = in.U32(); });
}

void StcoBox::Write(BoxWriter& w) const {
  // wide picks both the box type and the width of each offset. Without it, every offset has to fit
  // in 32 bits.
  size_t b = w.BeginFull(wide ? FourCC("co64") : FourCC("stco"), 0, 0);
  w.U32(uint32_t(offsets.size()));
  for (uint64_t o : offsets) {
    if (wide)
      w.U64(o);
    else
      w.U32(uint32_t(o));
  }
  w.End(b);
}

bool StcoBox::Read(ByteReader r, bool isCo64) {
  // The body does not reveal its own type, so the caller passes it in. It is stored first because
  // the entry size and the lambda both depend on it.
  wide = isCo64;
  uint8_t version;
  uint32_t flags;
  if (!ReadFullHeader(r, version, flags)) return false;
  return ReadTable(r, wide ? 8 : 4, offsets, [this](ByteReader& in, uint64_t& o) { o = wide ? in.U64() : in.U32(); });
}

void ElstBox::Write(BoxWriter& w) const {
  // One oversized value in any entry widens them all, so the whole list is scanned before the
  // header is written. An empty edit's -1 fits in 32 bits and does not force version 1.
  bool v1 = false;
  for (const Entry& e : entries)
    v1 = v1 || !Fits32(e.segmentDuration) || e.mediaTime < INT32_MIN || e.mediaTime > INT32_MAX;
  size_t b = w.BeginFull(FourCC("elst"), v1 ? 1 : 0, 0);
  w.U32(uint32_t(entries.size()));
  for (const Entry& e : entries) {
    if (v1) {
      w.U64(e.segmentDuration);
      w.U64(uint64_t(e.mediaTime));
    } else {
      w.U32(uint32_t(e.segmentDuration));
      // Narrowing through int32_t keeps the sign: -1 is written as 0xFFFFFFFF.
      w.U32(uint32_t(int32_t(e.mediaTime)));
    }
    w.U16(uint16_t(e.rateInteger));
    w.U16(uint16_t(e.rateFraction));
  }
  w.End(b);
}

bool ElstBox::Read(ByteReader r) {
  uint8_t version;
  uint32_t flags;
  // Later versions are refused because the entry size is known only for 0 and 1.
  if (!ReadFullHeader(r, version, flags) || version > 1) return false;
  // An entry takes 8 + 8 + 2 + 2 = 20 bytes in version 1 and 4 + 4 + 2 + 2 = 12 in version 0.
  return ReadTable(r, version == 1 ? 20 : 12, entries, [version](ByteReader& in, Entry& e) {
    if (version == 1) {
      e.segmentDuration = in.U64();
      e.mediaTime = int64_t(in.U64());
    } else {
      e.segmentDuration = in.U32();
      // The cast sign-extends, so 0xFFFFFFFF becomes -1 and an empty edit looks the same from
      // either version.
      e.mediaTime = int32_t(in.U32());
    }
    e.rateInteger = int16_t(in.U16());
    e.rateFraction = int16_t(in.U16());
  });
}

void NameBox::Write(BoxWriter& w) const {
  size_t b = w.Begin(FourCC("name"));
  // No terminator and no version word: the box size alone bounds the name.
  w.Bytes(name.data(), name.size());
  w.End(b);
}

bool NameBox::Read(ByteReader r) {
  const char* p = reinterpret_cast<const char*>(r.Data());
  // Stops at a zero byte if a writer added one, and otherwise takes the whole body. An empty body
  // gives an empty name, so this read has no failing case.
  name.assign(p, std::find(p, p + r.Remaining(), '\0'));
  return true;
}

}  // namespace mp4file
