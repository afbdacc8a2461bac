/*
 * Prints the box tree of an MP4 file as indented text, one line per box with its type, file
 * offset, size and main fields. Run walks the top level straight from the source and loads the
 * body of a box only when it is worth opening. From there Box and Children call each other down
 * the tree in memory, while Fields decodes the leaf boxes and SampleEntries the contents of stsd.
 * The walk is in file order, and that matters: the handler type found in hdlr decides how a later
 * stsd of the same track is read. Damage is noted in the text instead of being returned as an
 * error.
 */
#include "inspect.h"

#include <algorithm>
#include <vector>

#include "boxes.h"
#include "byte_stream.h"
#include "fragment_boxes.h"

namespace mp4file {
namespace {

constexpr int kMaxDepth = 16;              // a hostile file cannot nest us into the stack's end
constexpr size_t kListed = 4;              // entries of a table shown before "..."
constexpr uint64_t kMaxBody = 256u << 20;  // a container larger than this is listed, not opened

std::string Num(uint64_t v) { return std::to_string(v); }
std::string SNum(int64_t v) { return std::to_string(v); }

// Digits are taken from the low end and put in front, so 47 gives "f", then "2f". The test comes
// after the first digit so that zero prints as "0x0" and not as a bare prefix.
std::string Hex(uint64_t v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v);
  return "0x" + s;
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out + "\"";
}

// Three letters are packed as five bits each, first letter highest, with 1 standing for 'a'.
// 0x55C4 splits into 21, 14 and 4, which is "und". A zero group stays '?'.
std::string Language(uint16_t code) {
  std::string s(3, '?');
  for (int i = 0; i < 3; ++i) {
    unsigned c = (code >> (10 - 5 * i)) & 31;
    if (c) s[size_t(i)] = char(0x60 + c);
  }
  return s;
}

// "n entries: a, b, c, ..." with the first few entries formatted by show.
template <typename T, typename Show>
std::string Listing(const std::vector<T>& v, const char* noun, Show&& show) {
  // The count is that of the whole table even though only the first entries follow. An empty table
  // gives just "0 entries", since the colon is written with the first entry.
  std::string s = Num(v.size()) + " " + noun;
  for (size_t i = 0; i < v.size() && i < kListed; ++i) s += (i ? ", " : ": ") + show(v[i]);
  if (v.size() > kListed) s += ", ...";
  return s;
}

// These boxes hold nothing but child boxes, so their bodies can be walked from the first byte. The
// stsd and dref boxes have fields ahead of their children and are handled in Inspector::Box
// instead.
bool IsContainer(uint32_t type) {
  static const uint32_t kContainers[] = {FourCC("moov"), FourCC("trak"), FourCC("edts"), FourCC("mdia"),
                                         FourCC("minf"), FourCC("dinf"), FourCC("stbl"), FourCC("udta"),
                                         FourCC("mvex"), FourCC("moof"), FourCC("traf"), FourCC("mfra")};
  return std::find(std::begin(kContainers), std::end(kContainers), type) != std::end(kContainers);
}

std::string DescribeEntry(const SampleEntry& e) {
  if (e.kind == SampleEntry::Kind::kVisual)
    return Num(e.width) + "x" + Num(e.height) + ", depth " + Num(e.depth) + ", compressor " + Quoted(e.compressorName);
  // The rate is 16.16 fixed point, so the shift keeps the whole hertz: 3145728000 is 48000 Hz.
  if (e.kind == SampleEntry::Kind::kAudio)
    return Num(e.channelCount) + " channels, " + Num(e.sampleSize) + " bits, " + Num(e.sampleRate >> 16) + " Hz";
  return Num(e.opaque.size()) + " bytes of fields";
}

std::string DescribeAvcC(const AvcCBox& a) {
  // Gives the byte length of each parameter set, separated by spaces, so two sets of 24 and 31
  // bytes read "24 31".
  auto sizes = [](const std::vector<std::vector<uint8_t>>& sets) {
    std::string s;
    for (const auto& x : sets) s += (s.empty() ? "" : " ") + Num(x.size());
    return s.empty() ? std::string("none") : s;
  };
  return "profile " + Num(a.profile) + ", compatibility " + Hex(a.profileCompatibility) + ", level " + Num(a.level) +
         ", NAL length " + Num(a.lengthSizeMinusOne + 1u) + " bytes, SPS bytes " + sizes(a.sps) + ", PPS bytes " +
         sizes(a.pps);
}

std::string DescribeEsds(const EsdsBox& e) {
  std::string dsi;
  // Only the first 16 bytes are dumped, which keeps the line short whatever length the file gives;
  // " ..." marks that more follow.
  for (size_t i = 0; i < e.decoderSpecificInfo.size() && i < 16; ++i) {
    static const char kDigits[] = "0123456789abcdef";
    uint8_t b = e.decoderSpecificInfo[i];
    dsi += (i ? " " : "") + std::string{kDigits[b >> 4], kDigits[b & 15]};
  }
  if (e.decoderSpecificInfo.size() > 16) dsi += " ...";
  return "ES id " + Num(e.esId) + ", object type " + Hex(e.objectType) + ", stream type " + Num(e.streamType) +
         ", buffer " + Num(e.bufferSizeDB) + ", max " + Num(e.maxBitrate) + " bit/s, average " + Num(e.avgBitrate) +
         " bit/s" + (dsi.empty() ? "" : ", decoder info " + dsi);
}

// Holds the text built so far and the handler of the current track, both changed as the walk goes
// on. Inspect makes a fresh one for each listing, because Run clears neither.
class Inspector {
 public:
  std::string Run(ByteSource& source);

 private:
  void Line(int depth, uint32_t type, uint64_t offset, uint64_t size, const std::string& fields) {
    out_.append(size_t(depth) * 2, ' ');
    out_ += FourCCText(type) + " @" + Num(offset) + " " + Num(size) + " bytes";
    if (!fields.empty()) out_ += ": " + fields;
    out_ += "\n";
  }
  void Note(int depth, const std::string& text) {
    out_.append(size_t(depth) * 2, ' ');
    out_ += text + "\n";
  }
  // Walks the children of a container whose body starts at file offset base.
  void Children(ByteReader body, uint64_t base, int depth);
  // A box of size bytes at offset whose body (after header bytes) is body.
  void Box(uint32_t type, ByteReader body, uint64_t offset, uint64_t size, uint64_t header, int depth);
  void SampleEntries(ByteReader body, uint64_t base, int depth);
  std::string Fields(uint32_t type, ByteReader body);

  std::string out_;
  uint32_t handler_ = 0;  // of the track being walked: how its sample entries are laid out
};

std::string Inspector::Run(ByteSource& source) {
  uint64_t size = source.Size();
  uint64_t pos = 0;
  // The subtraction cannot wrap: pos moves only past boxes that lie whole within the file, so it
  // never exceeds size. Each pass moves it by at least a header, so the loop ends.
  while (size - pos >= 8) {
    uint8_t h[16];
    if (!source.ReadAt(pos, h, 8)) break;
    uint64_t boxSize = LoadBE32(h);
    uint32_t type = LoadBE32(h + 4);
    uint64_t header = 8;
    // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long.
    if (boxSize == 1) {
      if (size - pos < 16 || !source.ReadAt(pos + 8, h + 8, 8)) {
        Note(0, FourCCText(type) + " @" + Num(pos) + ": header cut short");
        break;
      }
      boxSize = LoadBE64(h + 8);
      header = 16;
    } else if (boxSize == 0) {
      boxSize = size - pos;  // "to the end of the file"
    }
    if (boxSize < header) {
      Note(0, FourCCText(type) + " @" + Num(pos) + ": impossible size " + Num(boxSize));
      break;
    }
    // A file cut in the middle of a box still gets the part that is there shown. For a box that
    // claims 1000 bytes with 300 left, present is 300, its line still says 1000, and the note
    // below gives both numbers.
    bool complete = boxSize <= size - pos;
    uint64_t present = complete ? boxSize : size - pos;
    // Cannot go below zero: the checks above make sure that both the box size and the bytes left
    // in the file are at least as large as the header.
    uint64_t bodySize = present - header;
    // Media data and padding have no fields to show, so they are listed from the header alone and
    // their bodies are never loaded.
    bool open = type != FourCC("mdat") && type != FourCC("free") && type != FourCC("skip") && bodySize <= kMaxBody;
    if (open) {
      std::vector<uint8_t> body(bodySize);
      if (!source.ReadAt(pos + header, body.data(), body.size())) break;
      Box(type, ByteReader(body.data(), body.size()), pos, boxSize, header, 0);
    } else {
      Line(0, type, pos, boxSize, "");
    }
    if (!complete) {
      Note(1, "cut short: " + Num(present) + " of " + Num(boxSize) + " bytes in the file");
      break;
    }
    pos += boxSize;
  }
  // The loop also stops early on damage, with 8 bytes or more still ahead; the second test keeps
  // those cases from being reported as trailing bytes.
  if (pos < size && size - pos < 8) Note(0, Num(size - pos) + " trailing bytes @" + Num(pos));
  return out_;
}

void Inspector::Children(ByteReader body, uint64_t base, int depth) {
  // Every step down the tree goes through here, so this one test bounds the recursion. Top-level
  // boxes are at depth 0 and boxes at depth 16 are still listed; a container among those gets the
  // note in place of its children.
  if (depth > kMaxDepth) {
    Note(depth, "nested too deep");
    return;
  }
  const uint8_t* start = body.Data();
  while (body.Remaining() >= 8) {
    const uint8_t* at = body.Data();
    uint32_t type;
    ByteReader child;
    if (!NextBox(body, type, child)) {
      Note(depth, "malformed box @" + Num(base + uint64_t(at - start)));
      return;
    }
    // Offsets come from pointer distances: NextBox has moved body past the box and set child to
    // its contents, so at must be taken before that call. With base 108 and a box 92 bytes into
    // the body, the offset shown is 200.
    Box(type, child, base + uint64_t(at - start), uint64_t(body.Data() - at), uint64_t(child.Data() - at), depth);
  }
  if (!body.AtEnd()) Note(depth, Num(body.Remaining()) + " trailing bytes");
}

void Inspector::Box(uint32_t type, ByteReader body, uint64_t offset, uint64_t size, uint64_t header, int depth) {
  uint64_t bodyStart = offset + header;
  // Forgets the previous track's handler, so that a track with no hdlr before its stsd has its
  // entries read as the generic kind and not with its neighbour's layout.
  if (type == FourCC("trak")) handler_ = 0;
  if (IsContainer(type)) {
    Line(depth, type, offset, size, "");
    Children(body, bodyStart, depth + 1);
  } else if (type == FourCC("stsd")) {
    ByteReader r = body;
    // Passes over version and flags to the entry count. The result is tested once, after both
    // reads, so a body shorter than 8 bytes is reported as malformed. The count is only printed;
    // the entries themselves are walked by their sizes.
    r.Skip(4);
    uint32_t count = r.U32();
    Line(depth, type, offset, size, r.Ok() ? Num(count) + " entries" : "malformed");
    if (r.Ok()) SampleEntries(r, bodyStart + 8, depth + 1);
  } else if (type == FourCC("dref")) {
    Line(depth, type, offset, size, "");
    ByteReader r = body;
    // The children begin after 4 bytes of version and flags and 4 of entry count, hence the same 8
    // added to the base offset.
    if (r.Skip(8)) Children(r, bodyStart + 8, depth + 1);
  } else {
    Line(depth, type, offset, size, Fields(type, body));
  }
}

void Inspector::SampleEntries(ByteReader body, uint64_t base, int depth) {
  // A sample entry does not say which layout it has; the handler seen earlier in the track does.
  // Any other handler, or none, leaves the fields as opaque bytes.
  SampleEntry::Kind kind = handler_ == FourCC("vide")   ? SampleEntry::Kind::kVisual
                           : handler_ == FourCC("soun") ? SampleEntry::Kind::kAudio
                                                        : SampleEntry::Kind::kOther;
  const uint8_t* start = body.Data();
  while (body.Remaining() >= 8) {
    const uint8_t* at = body.Data();
    uint32_t type;
    ByteReader child;
    if (!NextBox(body, type, child)) {
      Note(depth, "malformed sample entry @" + Num(base + uint64_t(at - start)));
      return;
    }
    SampleEntry e;
    bool ok = e.Read(type, kind, child);
    Line(depth, type, base + uint64_t(at - start), uint64_t(body.Data() - at), ok ? DescribeEntry(e) : "malformed");
    // NextBox has already moved past this entry, so a bad one costs only its own details and the
    // next is still read.
    if (!ok) continue;
    if (e.avcC) Note(depth + 1, "avcC: " + DescribeAvcC(*e.avcC));
    if (e.esds) Note(depth + 1, "esds: " + DescribeEsds(*e.esds));
    for (const RawBox& x : e.extraBoxes) Note(depth + 1, FourCCText(x.type) + ": " + Num(x.body.size()) + " bytes");
  }
}

// Returns the text after the colon for a leaf box, or "malformed" when its reader rejects the
// body. The body is a reader passed by value, so decoding does not move the caller's. Besides the
// text, hdlr leaves its handler type in handler_ for SampleEntries.
std::string Inspector::Fields(uint32_t type, ByteReader body) {
  const std::string bad = "malformed";
  if (type == FourCC("ftyp")) {
    FtypBox b;
    if (!b.Read(body)) return bad;
    std::string s = "major " + FourCCText(b.majorBrand) + ", minor " + Num(b.minorVersion) + ", compatible";
    for (uint32_t c : b.compatibleBrands) s += " " + FourCCText(c);
    return s;
  }
  if (type == FourCC("mvhd")) {
    MvhdBox b;
    if (!b.Read(body)) return bad;
    return "time scale " + Num(b.timescale) + ", duration " + Num(b.duration) + ", created " + Num(b.creationTime) +
           ", modified " + Num(b.modificationTime) + ", next track " + Num(b.nextTrackId);
  }
  if (type == FourCC("iods")) {
    IodsBox b;
    if (!b.Read(body)) return bad;
    return "audio profile " + Hex(b.audioProfileLevel) + ", visual profile " + Hex(b.visualProfileLevel) + ", " +
           Num(b.trackIds.size()) + " track ids";
  }
  if (type == FourCC("tkhd")) {
    TkhdBox b;
    if (!b.Read(body)) return bad;
    // Width and height are 16.16 fixed point, so 125829120 prints as 1920.
    return "track " + Num(b.trackId) + ", flags " + Hex(b.flags) + ", duration " + Num(b.duration) + ", created " +
           Num(b.creationTime) + ", " + Num(b.width >> 16) + "x" + Num(b.height >> 16) + ", volume " + Hex(b.volume) +
           ", layer " + SNum(b.layer) + ", group " + SNum(b.alternateGroup);
  }
  if (type == FourCC("elst")) {
    ElstBox b;
    if (!b.Read(body)) return bad;
    return Listing(b.entries, "entries", [](const ElstBox::Entry& e) {
      // A negative media time marks an empty edit, a stretch of the presentation with no media.
      std::string s = e.mediaTime < 0 ? "empty" : "media " + SNum(e.mediaTime);
      s += " for " + Num(e.segmentDuration);
      if (e.rateInteger != 1 || e.rateFraction != 0) s += " at rate " + SNum(e.rateInteger);
      return s;
    });
  }
  if (type == FourCC("mdhd")) {
    MdhdBox b;
    if (!b.Read(body)) return bad;
    return "time scale " + Num(b.timescale) + ", duration " + Num(b.duration) + ", created " + Num(b.creationTime) +
           ", language " + Language(b.language);
  }
  if (type == FourCC("hdlr")) {
    HdlrBox b;
    if (!b.Read(body)) return bad;
    // Must be set before the walk reaches this track's stsd, which works when hdlr comes ahead of
    // minf in mdia.
    handler_ = b.handlerType;
    return FourCCText(b.handlerType) + " " + Quoted(b.name);
  }
  if (type == FourCC("stts")) {
    SttsBox b;
    if (!b.Read(body)) return bad;
    return Listing(b.entries, "entries", [](const SttsBox::Entry& e) { return Num(e.count) + " x " + Num(e.delta); });
  }
  if (type == FourCC("ctts")) {
    CttsBox b;
    if (!b.Read(body)) return bad;
    return "version " + Num(b.version) + ", " +
           Listing(b.entries, "entries", [](const CttsBox::Entry& e) { return Num(e.count) + " x " + SNum(e.offset); });
  }
  if (type == FourCC("stss")) {
    StssBox b;
    if (!b.Read(body)) return bad;
    return Listing(b.samples, "sync samples", [](uint32_t s) { return Num(s); });
  }
  if (type == FourCC("stsc")) {
    StscBox b;
    if (!b.Read(body)) return bad;
    return Listing(b.entries, "entries", [](const StscBox::Entry& e) {
      return "chunk " + Num(e.firstChunk) + " on: " + Num(e.samplesPerChunk) + " per chunk";
    });
  }
  if (type == FourCC("stsz")) {
    StszBox b;
    if (!b.Read(body)) return bad;
    // A nonzero common size means that all samples share it and there is no table of sizes to
    // list.
    if (b.sampleSize) return Num(b.sampleCount) + " samples of " + Num(b.sampleSize) + " bytes";
    return Listing(b.sizes, "samples", [](uint32_t s) { return Num(s); });
  }
  if (type == FourCC("stco") || type == FourCC("co64")) {
    StcoBox b;
    // Both types hold the same list of chunk offsets; the flag tells the reader that those of co64
    // are 64 bits wide.
    if (!b.Read(body, type == FourCC("co64"))) return bad;
    return Listing(b.offsets, "chunks", [](uint64_t o) { return "@" + Num(o); });
  }
  if (type == FourCC("trex")) {
    TrexBox b;
    if (!b.Read(body)) return bad;
    return "track " + Num(b.trackId) + ", default duration " + Num(b.defaultSampleDuration) + ", size " +
           Num(b.defaultSampleSize) + ", flags " + Hex(b.defaultSampleFlags);
  }
  if (type == FourCC("mfhd")) {
    MfhdBox b;
    if (!b.Read(body)) return bad;
    return "sequence " + Num(b.sequenceNumber);
  }
  if (type == FourCC("tfhd")) {
    TfhdBox b;
    if (!b.Read(body)) return bad;
    std::string s = "track " + Num(b.trackId) + ", flags " + Hex(b.flags);
    // These fields are present in the box only when their flag is set, so a field that is absent
    // is left out instead of being shown as zero.
    if (b.flags & TfhdBox::kBaseDataOffset) s += ", base offset " + Num(b.baseDataOffset);
    if (b.flags & TfhdBox::kDefaultDuration) s += ", default duration " + Num(b.defaultSampleDuration);
    if (b.flags & TfhdBox::kDefaultSize) s += ", default size " + Num(b.defaultSampleSize);
    return s;
  }
  if (type == FourCC("tfdt")) {
    TfdtBox b;
    if (!b.Read(body)) return bad;
    return "decode time " + Num(b.baseMediaDecodeTime);
  }
  if (type == FourCC("trun")) {
    TrunBox b;
    if (!b.Read(body)) return bad;
    std::string s = "flags " + Hex(b.flags);
    if (b.flags & TrunBox::kDataOffset) s += ", data offset " + SNum(b.dataOffset);
    return s + ", " + Listing(b.entries, "samples", [](const TrunBox::Entry& e) {
             return Num(e.size) + " bytes for " + Num(e.duration);
           });
  }
  if (type == FourCC("name")) {
    NameBox b;
    b.Read(body);
    return Quoted(b.name);
  }
  // Boxes not decoded above get a line with type, offset and size only, as Line drops the colon
  // when there are no fields.
  return "";
}

}  // namespace

std::string Inspect(ByteSource& source) { return Inspector().Run(source); }

}  // namespace mp4file
