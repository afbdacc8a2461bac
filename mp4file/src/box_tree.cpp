/*
 * Writes and reads the container boxes of an MP4 movie header, from moov down to stbl. Writing
 * runs top down: each container opens its box, writes its children in a fixed order and closes it.
 * Reading walks the children in whatever order they stand, keeps the bodies that depend on a
 * sibling for later, and then descends. The handler type found in hdlr is passed down through minf
 * to stbl, where it decides how the sample entries are parsed. Damage inside a track drops that
 * track with a reason, while a bad or absent mvhd fails the whole movie.
 */
#include "box_tree.h"

namespace mp4file {
namespace {

// Calls onChild(type, body) for every child box of parent; false on a malformed box header or
// when onChild returns false.
template <typename OnChild>
bool ForEachChild(ByteReader parent, OnChild&& onChild) {
  uint32_t type;
  ByteReader body;
  // A box header takes at least 8 bytes (size and type), so a tail of 1 to 7 bytes ends the walk
  // without an error.
  while (parent.Remaining() >= 8) {
    if (!NextBox(parent, type, body)) return false;
    if (!onChild(type, body)) return false;
  }
  return true;
}

// The first reason wins, so the innermost one survives. A bad mdhd sets "malformed mdhd" in the
// callback, and the later "malformed box in mdia" leaves it in place.
bool Fail(std::string& why, const char* reason) {
  if (why.empty()) why = reason;
  return false;
}

}  // namespace

// ---- stbl ----
void StblBox::Write(BoxWriter& w) const {
  // Begin's result must go back to End after the last child, since the children written in between
  // form the body of this box.
  size_t b = w.Begin(FourCC("stbl"));
  stsd.Write(w);
  tables.stts.Write(w);
  if (tables.ctts) tables.ctts->Write(w);
  if (tables.stss) tables.stss->Write(w);
  tables.stsc.Write(w);
  tables.stsz.Write(w);
  tables.stco.Write(w);
  w.End(b);
}

bool StblBox::Read(ByteReader body, uint32_t handler, std::string& why) {
  bool haveStsd = false, haveStts = false, haveStsc = false, haveStsz = false, haveStco = false;
  ByteReader stsdBody;
  bool ok = ForEachChild(body, [&](uint32_t type, ByteReader child) {
    bool good = true;
    if (type == FourCC("stsd")) {
      stsdBody = child;
      haveStsd = true;
    } else if (type == FourCC("stts")) {
      good = haveStts = tables.stts.Read(child);
    } else if (type == FourCC("ctts")) {
      CttsBox c;
      good = c.Read(child);
      if (good) tables.ctts = std::move(c);
    } else if (type == FourCC("stss")) {
      StssBox s;
      good = s.Read(child);
      if (good) tables.stss = std::move(s);
    } else if (type == FourCC("stsc")) {
      good = haveStsc = tables.stsc.Read(child);
    } else if (type == FourCC("stsz")) {
      good = haveStsz = tables.stsz.Read(child);
    } else if (type == FourCC("stco") || type == FourCC("co64")) {
      // Both types fill the same table; the flag tells Read that the chunk offsets are 64 bits
      // wide instead of 32.
      good = haveStco = tables.stco.Read(child, type == FourCC("co64"));
    }
    if (!good) why = "malformed " + FourCCText(type);
    return good;
  });
  if (!ok) return Fail(why, "malformed box in stbl");
  if (!haveStsd) return Fail(why, "no stsd");
  // The sample entries are read after the walk: their layout depends on the handler only.
  if (!stsd.Read(stsdBody, handler)) return Fail(why, "malformed stsd");
  // Without samples the other tables may be absent. A sampleCount of 0 passes with stsd alone,
  // while a sampleCount of 5 also needs stts, stsc and stco.
  hasSamples = haveStsz && tables.stsz.sampleCount > 0;
  if (hasSamples && (!haveStts || !haveStsc || !haveStco)) return Fail(why, "sample tables missing");
  return true;
}

// ---- minf ----
void MinfBox::Write(BoxWriter& w, uint32_t handler) const {
  size_t b = w.Begin(FourCC("minf"));
  // The media header has to match the handler; a handler other than video or sound gets the null
  // media header.
  if (handler == FourCC("vide"))
    WriteVmhd(w);
  else if (handler == FourCC("soun"))
    WriteSmhd(w);
  else
    WriteNmhd(w);
  WriteDinf(w);
  stbl.Write(w);
  w.End(b);
}

// Only stbl is required and read. Other children, including the media header and dinf that Write
// emits, are skipped.
bool MinfBox::Read(ByteReader body, uint32_t handler, std::string& why) {
  ByteReader stblBody;
  bool haveStbl = false;
  bool ok = ForEachChild(body, [&](uint32_t type, ByteReader child) {
    if (type == FourCC("stbl")) {
      stblBody = child;
      haveStbl = true;
    }
    return true;
  });
  if (!ok) return Fail(why, "malformed box in minf");
  if (!haveStbl) return Fail(why, "no stbl");
  return stbl.Read(stblBody, handler, why);
}

// ---- mdia ----
void MdiaBox::Write(BoxWriter& w) const {
  size_t b = w.Begin(FourCC("mdia"));
  mdhd.Write(w);
  hdlr.Write(w);
  minf.Write(w, hdlr.handlerType);
  w.End(b);
}

bool MdiaBox::Read(ByteReader body, std::string& why) {
  bool haveMdhd = false, haveHdlr = false, haveMinf = false;
  ByteReader minfBody;
  bool ok = ForEachChild(body, [&](uint32_t type, ByteReader child) {
    if (type == FourCC("mdhd")) {
      if (!mdhd.Read(child)) return Fail(why, "malformed mdhd");
      haveMdhd = true;
    } else if (type == FourCC("hdlr")) {
      if (!hdlr.Read(child)) return Fail(why, "malformed hdlr");
      haveHdlr = true;
    } else if (type == FourCC("minf")) {
      minfBody = child;
      haveMinf = true;
    }
    return true;
  });
  if (!ok) return Fail(why, "malformed box in mdia");
  if (!haveMdhd || !haveHdlr || !haveMinf) return Fail(why, "no mdhd, hdlr or minf");
  // Media times are counted in units of 1/timescale second, so with 0 they would have no meaning.
  if (mdhd.timescale == 0) return Fail(why, "time scale 0");
  // minf is read once the handler is known, wherever hdlr stands.
  return minf.Read(minfBody, hdlr.handlerType, why);
}

// ---- edts ----
void EdtsBox::Write(BoxWriter& w) const {
  size_t b = w.Begin(FourCC("edts"));
  elst.Write(w);
  w.End(b);
}

bool EdtsBox::Read(ByteReader body) {
  bool found = false, good = false;
  // The walk's result is ignored because false here also means a deliberate stop at elst. An edts
  // without elst is accepted.
  ForEachChild(body, [&](uint32_t type, ByteReader child) {
    if (type != FourCC("elst")) return true;
    found = true;
    good = elst.Read(child);
    return false;  // the first elst is the one
  });
  return !found || good;
}

// ---- udta ----
void UdtaBox::Write(BoxWriter& w) const {
  size_t b = w.Begin(FourCC("udta"));
  if (name) name->Write(w);
  w.End(b);
}

bool UdtaBox::Read(ByteReader body) {
  // What follows a malformed child is lost, what precedes it stays.
  ForEachChild(body, [&](uint32_t type, ByteReader child) {
    if (type == FourCC("name")) {
      // Read into a local first, so a malformed name leaves the member as it was.
      NameBox n;
      if (n.Read(child)) name = std::move(n);
    }
    return true;
  });
  return true;
}

// ---- trak ----
void TrakBox::Write(BoxWriter& w) const {
  size_t b = w.Begin(FourCC("trak"));
  tkhd.Write(w);
  if (edts) edts->Write(w);
  mdia.Write(w);
  if (udta) udta->Write(w);
  w.End(b);
}

bool TrakBox::Read(ByteReader body, std::string& why) {
  bool haveTkhd = false, haveMdia = false;
  ByteReader mdiaBody;
  bool ok = ForEachChild(body, [&](uint32_t type, ByteReader child) {
    if (type == FourCC("tkhd")) {
      if (!tkhd.Read(child)) return Fail(why, "malformed tkhd");
      haveTkhd = true;
    } else if (type == FourCC("mdia")) {
      mdiaBody = child;
      haveMdia = true;
    } else if (type == FourCC("edts")) {
      // A damaged edit list costs the track its placement, not the track itself.
      EdtsBox e;
      if (e.Read(child))
        edts = std::move(e);
      else
        elstMalformed = true;
    } else if (type == FourCC("udta")) {
      UdtaBox u;
      // The result can be ignored because UdtaBox::Read returns true even for damaged content.
      u.Read(child);
      udta = std::move(u);
    }
    return true;
  });
  if (!ok) return Fail(why, "malformed box in trak");
  if (!haveTkhd || !haveMdia) return Fail(why, "no tkhd or mdia");
  // Track ids start at 1 in the file format; 0 is not a valid id.
  if (tkhd.trackId == 0) return Fail(why, "track id 0");
  return mdia.Read(mdiaBody, why);
}

// ---- moov ----
void MoovBox::Write(BoxWriter& w) const {
  size_t b = w.Begin(FourCC("moov"));
  mvhd.Write(w);
  if (iods) iods->Write(w);
  for (const TrakBox& t : traks) t.Write(w);
  if (mvex) mvex->Write(w);
  w.End(b);
}

bool MoovBox::Read(ByteReader body, std::string& why) {
  bool haveMvhd = false;
  bool ok = ForEachChild(body, [&](uint32_t type, ByteReader child) {
    if (type == FourCC("mvhd")) {
      if (!mvhd.Read(child)) return Fail(why, "malformed mvhd");
      haveMvhd = true;
    } else if (type == FourCC("iods")) {
      IodsBox i;
      if (i.Read(child)) iods = std::move(i);
    } else if (type == FourCC("mvex")) {
      MvexBox m;
      // A malformed mvex still leaves a default one set, so the movie keeps its mark of having
      // fragments.
      mvex = m.Read(child) ? std::move(m) : MvexBox{};
    } else if (type == FourCC("trak")) {
      TrakBox t;
      // Each track gets its own reason string. Writing into why would make the check after the
      // walk take a bad track for a bad mvhd.
      std::string reason;
      if (t.Read(child, reason))
        traks.push_back(std::move(t));
      else
        leftOut.push_back(std::move(reason));
    }
    return true;
  });
  // This test relies on the caller passing an empty why, as only the mvhd branch sets it during
  // the walk.
  if (!why.empty()) return false;  // mvhd malformed
  // With why empty, a failed walk can only mean a broken child header. If that comes before mvhd,
  // the read still fails below.
  cutShort = !ok;                  // keep the tracks read so far
  if (!haveMvhd) return Fail(why, "no mvhd");
  return true;
}

}  // namespace mp4file
