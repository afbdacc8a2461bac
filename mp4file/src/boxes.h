#ifndef MP4FILE_SRC_BOXES_H
#define MP4FILE_SRC_BOXES_H

// One type per box of the movie header. Each writes and reads the same fields:
// Write(BoxWriter&) emits the whole box, Read(body) parses the body after the box header
// and returns false on anything the bytes present cannot hold. Read never trusts a count
// beyond the bytes of its box, so no table can ask for more memory than the file holds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "byte_stream.h"

namespace mp4file {

struct FtypBox {
  uint32_t majorBrand = FourCC("isom");
  uint32_t minorVersion = 0x200;
  std::vector<uint32_t> compatibleBrands;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

struct MvhdBox {
  uint64_t creationTime = 0;
  uint64_t modificationTime = 0;
  uint32_t timescale = 1000;
  uint64_t duration = 0;
  uint32_t nextTrackId = 1;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

// Initial object descriptor (ISO/IEC 14496-1 MP4_IOD_Tag): the profile levels of the file.
struct IodsBox {
  uint8_t odProfileLevel = 0xFF;
  uint8_t sceneProfileLevel = 0xFF;
  uint8_t audioProfileLevel = 0xFF;
  uint8_t visualProfileLevel = 0xFF;
  uint8_t graphicsProfileLevel = 0xFF;
  std::vector<uint32_t> trackIds;  // ES_ID_Inc descriptors
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

struct TkhdBox {
  uint32_t flags = 0x3;  // enabled, in movie
  uint64_t creationTime = 0;
  uint64_t modificationTime = 0;
  uint32_t trackId = 0;
  uint64_t duration = 0;
  int16_t layer = 0;
  int16_t alternateGroup = 0;
  uint16_t volume = 0;
  uint32_t width = 0;   // 16.16 fixed point
  uint32_t height = 0;  // 16.16 fixed point
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

struct MdhdBox {
  uint64_t creationTime = 0;
  uint64_t modificationTime = 0;
  uint32_t timescale = 1000;
  uint64_t duration = 0;
  uint16_t language = 0x55C4;  // "und"
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

struct HdlrBox {
  uint32_t handlerType = 0;
  std::string name;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

// Media headers and data information carry no field we keep.
void WriteVmhd(BoxWriter& w);
void WriteSmhd(BoxWriter& w);
void WriteNmhd(BoxWriter& w);
void WriteDinf(BoxWriter& w);

// AVCDecoderConfigurationRecord (ISO/IEC 14496-15).
struct AvcCBox {
  uint8_t configurationVersion = 1;
  uint8_t profile = 0;
  uint8_t profileCompatibility = 0;
  uint8_t level = 0;
  uint8_t lengthSizeMinusOne = 3;
  std::vector<std::vector<uint8_t>> sps;
  std::vector<std::vector<uint8_t>> pps;
  std::vector<uint8_t> extension;  // high-profile chroma/bit-depth fields, kept as read
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

// ES_Descriptor with its DecoderConfigDescriptor (ISO/IEC 14496-1), as an esds box.
struct EsdsBox {
  uint16_t esId = 0;
  uint8_t objectType = 0;
  uint8_t streamType = 0;  // 4 visual, 5 audio
  uint32_t bufferSizeDB = 0;
  uint32_t maxBitrate = 0;
  uint32_t avgBitrate = 0;
  std::vector<uint8_t> decoderSpecificInfo;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

// A child box of a sample entry we do not interpret (btrt, pasp, colr, ...): passed through.
struct RawBox {
  uint32_t type = 0;
  std::vector<uint8_t> body;
};

struct SampleEntry {
  enum class Kind { kVisual, kAudio, kOther };
  Kind kind = Kind::kOther;
  uint32_t type = 0;  // avc1, mp4v, mp4a, ...
  uint16_t dataReferenceIndex = 1;
  // visual
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t depth = 0x18;
  std::string compressorName;
  // audio
  uint16_t channelCount = 2;
  uint16_t sampleSize = 16;
  uint32_t sampleRate = 0;  // 16.16 fixed point
  std::optional<AvcCBox> avcC;
  std::optional<EsdsBox> esds;
  std::vector<RawBox> extraBoxes;
  std::vector<uint8_t> opaque;  // body of an entry of a kind we do not know

  void Write(BoxWriter& w) const;
  bool Read(uint32_t type, Kind kind, ByteReader body);
};

struct StsdBox {
  std::vector<SampleEntry> entries;
  void Write(BoxWriter& w) const;
  // handler decides how the entries are laid out (visual for vide, audio for soun).
  bool Read(ByteReader body, uint32_t handler);
};

struct SttsBox {
  struct Entry {
    uint32_t count;
    uint32_t delta;
  };
  std::vector<Entry> entries;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

struct CttsBox {
  struct Entry {
    uint32_t count;
    int32_t offset;
  };
  uint8_t version = 0;
  std::vector<Entry> entries;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

struct StssBox {
  std::vector<uint32_t> samples;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

struct StscBox {
  struct Entry {
    uint32_t firstChunk;
    uint32_t samplesPerChunk;
    uint32_t sampleDescriptionIndex;
  };
  std::vector<Entry> entries;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

struct StszBox {
  uint32_t sampleSize = 0;  // non-zero: every sample has this size and sizes is empty
  uint32_t sampleCount = 0;
  std::vector<uint32_t> sizes;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

// stco, or co64 when wide is set.
struct StcoBox {
  bool wide = false;
  std::vector<uint64_t> offsets;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body, bool isCo64);
};

// Edit list (edts/elst): how the track's media is laid on the movie's timeline. Version 1 is
// written only when a value needs 64 bits.
struct ElstBox {
  struct Entry {
    uint64_t segmentDuration;  // movie time scale
    int64_t mediaTime;         // track time scale; -1: an empty edit
    int16_t rateInteger;       // 1 plays, 0 dwells on the picture at mediaTime
    int16_t rateFraction;
  };
  std::vector<Entry> entries;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

// udta/name: the track name as plain bytes.
struct NameBox {
  std::string name;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

}  // namespace mp4file

#endif
