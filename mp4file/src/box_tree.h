#ifndef MP4FILE_SRC_BOX_TREE_H
#define MP4FILE_SRC_BOX_TREE_H

// The container boxes of the movie header, each a Write/Read pair over its children like the
// leaf boxes of boxes.h, so that the index is written and parsed by one tree of small functions:
//
//   moov  mvhd iods trak*
//   trak  tkhd edts mdia udta
//   edts  elst
//   mdia  mdhd hdlr minf
//   minf  vmhd|smhd|nmhd dinf stbl
//   stbl  stsd stts ctts stss stsc stsz stco|co64
//   udta  name
//
// Read parses a body after its box header. Boxes it does not know are skipped; a missing or
// malformed child the track cannot do without fails the read, with the reason in why.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "boxes.h"
#include "byte_stream.h"
#include "fragment_boxes.h"
#include "sample_table.h"

namespace mp4file {

struct StblBox {
  StsdBox stsd;
  SampleTable::StblBoxes tables;
  // False when stsz is missing or counts no samples (the track is empty; the other tables may
  // then be missing too).
  bool hasSamples = false;
  void Write(BoxWriter& w) const;
  // handler decides how the sample entries are laid out.
  bool Read(ByteReader body, uint32_t handler, std::string& why);
};

// The media header (vmhd, smhd or nmhd after the handler), dinf and stbl.
struct MinfBox {
  StblBox stbl;
  void Write(BoxWriter& w, uint32_t handler) const;
  bool Read(ByteReader body, uint32_t handler, std::string& why);
};

struct MdiaBox {
  MdhdBox mdhd;
  HdlrBox hdlr;
  MinfBox minf;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body, std::string& why);
};

struct EdtsBox {
  ElstBox elst;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

struct UdtaBox {
  std::optional<NameBox> name;
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body);
};

struct TrakBox {
  TkhdBox tkhd;
  std::optional<EdtsBox> edts;
  MdiaBox mdia;
  std::optional<UdtaBox> udta;
  bool elstMalformed = false;  // read: the edits were left out
  void Write(BoxWriter& w) const;
  bool Read(ByteReader body, std::string& why);
};

struct MoovBox {
  MvhdBox mvhd;
  std::optional<IodsBox> iods;
  std::vector<TrakBox> traks;
  std::optional<MvexBox> mvex;  // a fragmented movie: its samples are in the fragments
  // Read: tracks that could not be read, with the reason, and whether a malformed box ended
  // the walk early (the tracks before it are kept).
  std::vector<std::string> leftOut;
  bool cutShort = false;
  void Write(BoxWriter& w) const;
  // False (why set) only without a usable mvhd.
  bool Read(ByteReader body, std::string& why);
};

}  // namespace mp4file

#endif
