/*
 * Turns a movie in memory into an MP4 file and back. For writing, Create lays down the start of
 * the file, WriteSample appends media while the sample tables grow in memory, and Finish writes
 * the moov behind the media, then patches the mdat size. With the crash-safe flag, samples go out
 * in fragments instead. For reading, ParseMovie walks the top-level boxes to the moov and builds
 * the tracks from it. A set writer_ marks a file being written; Finish clears it.
 */
#include "mp4_file.h"

#include <algorithm>
#include <deque>
#include <new>

#include "clock.h"
#include "large_file_policy.h"
#include "log.h"
#include "mp4file/mp4file.h"

namespace mp4file {
namespace {

uint64_t g_largeFileThreshold = 0xFFFFFFFFull;

// Peak bit rate over any one-second window, in bit/s: what esds maxBitrate means.
uint32_t PeakBitrate(const SampleTable& s, uint32_t timescale) {
  uint32_t n = s.Count();
  if (n == 0 || timescale == 0) return 0;
  uint64_t best = 0, window = 0;
  uint32_t lo = 0;
  // hi adds one sample, then lo drops those a second or more older. At timescale 1000, 100-byte
  // samples at 0, 500 and 1000 peak at 200 bytes, or 1600 bit/s, as the first leaves when the
  // third enters. lo cannot pass hi: a sample is 0 ticks from itself.
  for (uint32_t hi = 0; hi < n; ++hi) {
    window += s.Size(hi);
    while (s.Time(hi) - s.Time(lo) >= timescale) window -= s.Size(lo++);
    best = std::max(best, window);
  }
  uint64_t bits = best * 8;
  return bits > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(bits);
}

uint32_t AverageBitrate(const SampleTable& s, uint32_t timescale) {
  uint64_t d = s.TotalDuration();
  if (d == 0 || timescale == 0) return 0;
  // Multiplied in 128 bits before dividing: 125000 bytes over 180000 ticks at 90000 give 500000
  // bit/s.
  unsigned __int128 bits = (unsigned __int128)s.TotalBytes() * 8 * timescale / d;
  return bits > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(bits);
}

}  // namespace

uint64_t LargeFileThreshold() { return g_largeFileThreshold; }
void SetLargeFileThresholdForTesting(uint64_t threshold) {
  g_largeFileThreshold = threshold ? threshold : 0xFFFFFFFFull;
}

// Half the divisor is added before dividing: 2 ticks at scale 3 become (2 * 1000 + 1) / 3 = 667 at
// scale 1000. A zero source scale gives 0, and a result beyond 64 bits is capped.
uint64_t Rescale(uint64_t value, uint32_t from, uint32_t to) {
  if (from == 0) return 0;
  unsigned __int128 v = (unsigned __int128)value * to + from / 2;
  v /= from;
  return v > UINT64_MAX ? UINT64_MAX : uint64_t(v);
}

// Works on a copy, so the stored edit keeps its 0 and follows the media as samples are added. With
// 90000 ticks of media at scale 30000, an edit starting at 30000 gets 2000 at movie scale 1000; a
// start past the end gets 0.
std::vector<ElstBox::Entry> ResolvedEdits(const Track& t, uint32_t movieTimescale) {
  std::vector<ElstBox::Entry> edits = t.edits;
  uint64_t media = t.Duration();
  for (ElstBox::Entry& e : edits) {
    if (e.mediaTime < 0 || e.segmentDuration != 0) continue;
    uint64_t start = std::min<uint64_t>(uint64_t(e.mediaTime), media);
    e.segmentDuration = Rescale(media - start, t.Timescale(), movieTimescale);
  }
  return edits;
}

// The sum of the edits is capped, not wrapped. An empty edit of 500 before a media edit of 2000
// gives 2500; edits that only trim do not shorten the result, as the larger value is returned.
uint64_t PresentationDuration(const Track& t, uint32_t movieTimescale) {
  uint64_t media = Rescale(t.Duration(), t.Timescale(), movieTimescale);
  if (t.edits.empty()) return media;
  uint64_t edited = 0;
  for (const ElstBox::Entry& e : ResolvedEdits(t, movieTimescale))
    edited = e.segmentDuration > UINT64_MAX - edited ? UINT64_MAX : edited + e.segmentDuration;
  return std::max(media, edited);
}

Track* Mp4File::FindTrack(uint32_t id) const {
  if (id == 0) return nullptr;
  for (const auto& t : tracks_)
    if (t->Id() == id) return t.get();
  return nullptr;
}

uint64_t Mp4File::Duration() const {
  // While writing, the length comes from the tracks, since the stored one goes stale as samples
  // arrive. Otherwise mvhd is believed unless it says 0.
  if (!Writable() && mvhd_.duration) return mvhd_.duration;
  uint64_t d = 0;
  for (const auto& t : tracks_) d = std::max(d, PresentationDuration(*t, mvhd_.timescale));
  return d;
}

// ---------------------------------------------------------------- writing

std::unique_ptr<Mp4File> Mp4File::Create(const char* path, uint32_t flags) {
  std::unique_ptr<Mp4File> f(new (std::nothrow) Mp4File);
  if (!f) return nullptr;
  f->writer_ = FileWriter::Create(path);
  if (!f->writer_) return nullptr;
  f->name_ = path;
  f->flags_ = flags;
  // The brands FFmpeg gives an MP4 with H.264 and AAC: what players expect to see.
  f->ftyp_.majorBrand = FourCC("isom");
  f->ftyp_.minorVersion = 0x200;
  f->ftyp_.compatibleBrands = {FourCC("isom"), FourCC("iso2"), FourCC("avc1"), FourCC("mp41")};
  f->mvhd_.creationTime = f->mvhd_.modificationTime = NowSince1904();
  f->mvhd_.timescale = 1000;
  f->hasIods_ = true;

  BoxWriter w;
  f->ftyp_.Write(w);
  // The crash-safe layout has no free and mdat pair, so it returns before that is written. No
  // track exists yet, so this moov holds no trak.
  if (flags & MP4_CREATE_CRASH_SAFE) {
    if (!f->writer_->Write(w.Buffer().data(), w.Size())) return nullptr;
    BoxWriter init;
    f->BuildMoov(init, LargeFileThreshold(), true);
    f->fragments_ = FragmentWriter::Create(*f->writer_, init.Buffer());
    if (!f->fragments_) return nullptr;
    return f;
  }
  f->mdatStart_ = w.Size();
  // free + mdat of size 0 ("to the end of the file"): a file cut short still shows its
  // media, and at close the 16 bytes become a 64-bit mdat header if the data outgrew 32 bits.
  w.U32(8);
  w.U32(FourCC("free"));
  w.U32(0);
  w.U32(FourCC("mdat"));
  if (!f->writer_->Write(w.Buffer().data(), w.Size())) return nullptr;
  return f;
}

Track* Mp4File::AddTrack(uint32_t handler, SampleEntry entry, uint32_t timescale, uint64_t fixedDuration) {
  if (!Writable() || timescale == 0) return nullptr;
  try {
    auto t = std::make_unique<Track>();
    uint32_t id = 1;
    for (const auto& x : tracks_) id = std::max(id, x->Id() + 1);
    t->tkhd.trackId = id;
    t->tkhd.flags = 0x3;  // enabled and in the movie: players consider every track
    t->mdhd.timescale = timescale;
    t->mdhd.creationTime = t->mdhd.modificationTime = NowSince1904();
    t->hdlr.handlerType = handler;
    // FFmpeg's handler names; it shows them as handler_name.
    t->hdlr.name = handler == FourCC("vide")   ? "VideoHandler"
                   : handler == FourCC("soun") ? "SoundHandler"
                                               : "DataHandler";
    t->entry = std::move(entry);
    t->fixedSampleDuration = fixedDuration;
    tracks_.push_back(std::move(t));
    // Tracks are held by pointer, so this address stays good when the vector grows.
    return tracks_.back().get();
  } catch (...) {
    MP4_LOG_E("MP4AddTrack: out of memory");
    return nullptr;
  }
}

// The argument checks come before the first byte is written, so a refused sample leaves the file
// untouched. The table takes size as given, so it must equal the sum of the parts.
bool Mp4File::WriteSample(Track& track, const MP4SamplePart* parts, uint32_t count, uint32_t size, uint64_t duration,
                          uint64_t renderingOffset, bool sync) {
  if (!Writable()) {
    MP4_LOG_E("MP4WriteSample: %s is not open for writing", name_.c_str());
    return false;
  }
  if (duration == kNoDuration) duration = track.fixedSampleDuration;
  if (duration == kNoDuration) {
    MP4_LOG_E("MP4WriteSample: track %u has no fixed sample duration", track.Id());
    return false;
  }
  if (duration > 0xFFFFFFFFull) {
    MP4_LOG_E("MP4WriteSample: duration %llu does not fit a sample table", (unsigned long long)duration);
    return false;
  }
  // The unsigned parameter carries a signed offset: 0xFFFFFFFFFFFFFC18 becomes -1000, which the
  // 32-bit range check accepts.
  int64_t cts = int64_t(renderingOffset);
  if (cts < INT32_MIN || cts > INT32_MAX) {
    MP4_LOG_E("MP4WriteSample: rendering offset %lld out of range", (long long)cts);
    return false;
  }
  if (fragments_) return WriteFragmentedSample(track, parts, count, size, uint32_t(duration), int32_t(cts), sync);
  // Taken before the write, because Position moves on with the bytes. The table entry follows only
  // once the parts are out, so a failed write adds no sample.
  uint64_t offset = writer_->Position();
  for (uint32_t i = 0; i < count; ++i)
    if (!writer_->Write(parts[i].bytes, parts[i].numBytes)) return false;  // the writer has logged "write failed"
  try {
    track.samples.Append(offset, size, uint32_t(duration), int32_t(cts), sync);
  } catch (...) {
    MP4_LOG_E("MP4WriteSample: out of memory for the sample table of track %u", track.Id());
    return false;
  }
  return true;
}

TrakBox Mp4File::MakeTrak(Track& t, uint64_t wideThreshold, bool fragmentedInit) {
  // The moov ahead of fragments lists no samples and no durations: the fragments hold them.
  const SampleTable noSamples;
  const SampleTable& s = fragmentedInit ? noSamples : t.samples;
  // Must come before PresentationDuration: for a track without samples, Duration falls back to
  // this field, which could still hold an older value.
  t.mdhd.duration = s.TotalDuration();
  t.tkhd.duration = fragmentedInit ? 0 : PresentationDuration(t, mvhd_.timescale);
  t.tkhd.creationTime = t.mdhd.creationTime;
  t.tkhd.modificationTime = t.mdhd.modificationTime;
  if (t.entry.kind == SampleEntry::Kind::kVisual) {
    // The picture size follows the sample entry as it stands at close (it may have grown);
    // FFmpeg derives the aspect ratio from the two, so they must agree.
    t.tkhd.width = uint32_t(t.entry.width) << 16;
    // Both sizes are 16.16 fixed point: a height of 1080 is stored as 0x04380000.
    t.tkhd.height = uint32_t(t.entry.height) << 16;
  }
  t.tkhd.volume = t.IsAudio() ? 0x0100 : 0;
  if (t.entry.esds) {
    t.entry.esds->bufferSizeDB = std::min<uint32_t>(s.MaxSize(), 0xFFFFFF);
    t.entry.esds->avgBitrate = AverageBitrate(s, t.Timescale());
    // A stream shorter than a second can average more than its peak window: 1000 bytes in half a
    // second peak at 8000 bit/s but average 16000, so the maximum is raised.
    t.entry.esds->maxBitrate = std::max(PeakBitrate(s, t.Timescale()), t.entry.esds->avgBitrate);
  }

  TrakBox trak;
  trak.tkhd = t.tkhd;
  // Without edits a track starts with its first sample, and presentation time is decode
  // time plus the ctts offset, which is how FFmpeg reads a track without an edit list.
  // Ahead of fragments a media edit of duration 0 keeps meaning "to the end of the media".
  if (!t.edits.empty()) trak.edts = EdtsBox{ElstBox{fragmentedInit ? t.edits : ResolvedEdits(t, mvhd_.timescale)}};
  trak.mdia.mdhd = t.mdhd;
  trak.mdia.hdlr = t.hdlr;
  trak.mdia.minf.stbl.stsd.entries.push_back(t.entry);
  trak.mdia.minf.stbl.tables = s.ToBoxes(wideThreshold);
  if (t.name) trak.udta = UdtaBox{NameBox{*t.name}};
  return trak;
}

void Mp4File::BuildMoov(BoxWriter& w, uint64_t wideThreshold, bool fragmentedInit) {
  uint32_t nextId = 1;
  for (const auto& t : tracks_) nextId = std::max(nextId, t->Id() + 1);
  mvhd_.nextTrackId = nextId;
  mvhd_.duration = fragmentedInit ? 0 : Duration();

  // The moov is written track by track, so only one track's tables are held as boxes at a time.
  size_t moov = w.Begin(FourCC("moov"));
  mvhd_.Write(w);
  if (hasIods_) iods_.Write(w);
  for (const auto& t : tracks_) {
    // Ahead of fragments a track shows once it has samples: a track without any is one
    // players cannot set up.
    if (fragmentedInit && t->samples.Count() == 0) continue;
    MakeTrak(*t, wideThreshold, fragmentedInit).Write(w);
  }
  // Lists the same tracks as the loop above. When the file is read back, the mvex is what sends
  // ParseMovie on to the fragments.
  if (fragmentedInit) {
    MvexBox mvex;
    for (const auto& t : tracks_)
      if (t->samples.Count()) mvex.trex.push_back(TrexBox{t->Id(), 1, 0, 0, 0});
    mvex.Write(w);
  }
  w.End(moov);
}

bool Mp4File::Finish() {
  if (!Writable()) return true;
  if (fragments_) return FinishFragmented();
  uint64_t end = writer_->Position();
  uint64_t threshold = LargeFileThreshold();
  // Leaves out the free box: with mdatStart_ 32 and 1000 bytes of media, end is 1048 and the size
  // 1008, the 8-byte mdat header included. end was taken before the moov is written, so it marks
  // the end of the media.
  uint64_t mdatSize = end - mdatStart_ - 8;
  bool wide = (flags_ & MP4_CREATE_64BIT_DATA) || mdatSize > threshold;
  if (wide)
    MP4_LOG_I("MP4Close: %s: %llu bytes of media, 64-bit mdat size", name_.c_str(), (unsigned long long)mdatSize);
  bool ok = true;
  try {
    BoxWriter w;
    BuildMoov(w, threshold);
    if (w.Overflowed()) {
      MP4_LOG_E("MP4Close: the movie header of %s outgrew 4 GiB", name_.c_str());
      ok = false;
    } else {
      ok = writer_->Write(w.Buffer().data(), w.Size());
    }
  } catch (...) {
    MP4_LOG_E("MP4Close: out of memory building the movie header of %s", name_.c_str());
    ok = false;
  }
  uint8_t header[16];
  if (wide) {
    // Size 1 announces a 64-bit size after the type. This header also takes the free box's 8
    // bytes, so the media stays where the sample tables say; the size then counts 16 header bytes,
    // 1016 in the example above.
    StoreBE32(header, 1);
    StoreBE32(header + 4, FourCC("mdat"));
    StoreBE64(header + 8, end - mdatStart_);
    ok = writer_->Patch(mdatStart_, header, 16) && ok;
  } else {
    // The free box stays. The placeholder size 0 has to go, or the mdat would run to the end of
    // the file and swallow the moov.
    StoreBE32(header, uint32_t(mdatSize));
    StoreBE32(header + 4, FourCC("mdat"));
    ok = writer_->Patch(mdatStart_ + 8, header, 8) && ok;
  }
  // Patch and Close stand left of ok, so they run even after an earlier step has failed.
  ok = writer_->Close() && ok;
  // Saved before the writer goes, since WriteError answers from this copy afterwards.
  finishError_ = writer_->Error();
  writer_.reset();
  return ok;
}

// ---------------------------------------------------------------- reading

std::unique_ptr<Mp4File> Mp4File::Read(const char* path) {
  std::unique_ptr<ByteSource> src = OpenFileSource(path);
  if (!src) return nullptr;
  return Read(std::move(src), path);
}

std::unique_ptr<Mp4File> Mp4File::Read(std::unique_ptr<ByteSource> source, const char* name) {
  if (!source) return nullptr;
  std::unique_ptr<Mp4File> f(new (std::nothrow) Mp4File);
  if (!f) return nullptr;
  f->name_ = name ? name : "";
  f->source_ = std::move(source);
  try {
    if (!f->ParseMovie()) return nullptr;
  } catch (const std::bad_alloc&) {
    MP4_LOG_E("MP4Read: out of memory reading %s", f->name_.c_str());
    return nullptr;
  }
  return f;
}

bool Mp4File::ParseMovie() {
  uint64_t size = source_->Size();
  uint64_t pos = 0;
  while (size - pos >= 8) {
    uint8_t h[16];
    if (!source_->ReadAt(pos, h, 8)) break;
    uint64_t boxSize = LoadBE32(h);
    uint32_t type = LoadBE32(h + 4);
    uint64_t header = 8;
    if (boxSize == 1) {
      if (size - pos < 16 || !source_->ReadAt(pos + 8, h + 8, 8)) break;
      boxSize = LoadBE64(h + 8);
      header = 16;
    } else if (boxSize == 0) {
      boxSize = size - pos;
    }
    // A size below its own header, such as a 64-bit size of 0, would keep the walk in place and
    // wrap the body length computed below.
    if (boxSize < header) {
      MP4_LOG_E("MP4Read: %s: box '%s' at %llu has an impossible size", name_.c_str(), FourCCText(type).c_str(),
                (unsigned long long)pos);
      return false;
    }
    // Compared with what is left, as pos + boxSize could overflow for a huge 64-bit size.
    bool complete = boxSize <= size - pos;
    if (type == FourCC("moov")) {
      if (!complete) {
        MP4_LOG_E("MP4Read: %s: moov is cut short", name_.c_str());
        return false;
      }
      std::vector<uint8_t> body(boxSize - header);  // no larger than the file
      if (!source_->ReadAt(pos + header, body.data(), body.size())) {
        MP4_LOG_E("MP4Read: %s: cannot read moov", name_.c_str());
        return false;
      }
      if (!ParseMoov(ByteReader(body.data(), body.size()))) return false;
      // A recording that never finished: its samples are in the fragments after the moov.
      if (hasMvex_) return ReadFragments(pos + boxSize);
      return true;
    }
    // An ftyp that is cut short, over 4096 bytes or unreadable is passed over without failing the
    // read.
    if (type == FourCC("ftyp") && complete && boxSize - header <= 4096) {
      std::vector<uint8_t> body(boxSize - header);
      if (source_->ReadAt(pos + header, body.data(), body.size())) ftyp_.Read(ByteReader(body.data(), body.size()));
    }
    if (!complete) break;  // a cut mdat: nothing can follow it
    pos += boxSize;
  }
  MP4_LOG_E("MP4Read: %s: no moov box", name_.c_str());
  return false;
}

bool Mp4File::ParseMoov(ByteReader body) {
  MoovBox moov;
  std::string why;
  bool ok = moov.Read(body, why);
  // Left-out tracks and a cut moov are only logged. A false result from Read fails the file,
  // before its members are filled in.
  for (const std::string& reason : moov.leftOut)
    MP4_LOG_E("MP4Read: %s: track left out (%s)", name_.c_str(), reason.c_str());
  if (moov.cutShort) MP4_LOG_E("MP4Read: %s: malformed box in moov", name_.c_str());
  if (!ok) {
    MP4_LOG_E("MP4Read: %s: %s", name_.c_str(), why.c_str());
    return false;
  }
  mvhd_ = moov.mvhd;
  hasMvex_ = moov.mvex.has_value();
  if (moov.mvex) trex_ = std::move(moov.mvex->trex);
  hasIods_ = moov.iods.has_value();
  if (moov.iods) iods_ = *moov.iods;
  for (TrakBox& trak : moov.traks) {
    // A bad track is dropped and the others kept, so a movie can open with fewer tracks than its
    // moov lists.
    auto t = std::make_unique<Track>();
    if (!TrackFromTrak(std::move(trak), *t, why)) {
      MP4_LOG_E("MP4Read: %s: track left out (%s)", name_.c_str(), why.c_str());
      continue;
    }
    // The first track with an id wins, because FindTrack can return just one.
    if (FindTrack(t->Id())) {
      MP4_LOG_E("MP4Read: %s: track left out (duplicate track id %u)", name_.c_str(), t->Id());
      continue;
    }
    tracks_.push_back(std::move(t));
  }
  return true;
}

bool Mp4File::TrackFromTrak(TrakBox&& trak, Track& t, std::string& why) {
  t.tkhd = trak.tkhd;
  t.mdhd = trak.mdia.mdhd;
  t.hdlr = std::move(trak.mdia.hdlr);
  if (trak.elstMalformed) MP4_LOG_W("MP4Read: %s: malformed elst, edits of track %u ignored", name_.c_str(), t.Id());
  if (trak.edts) t.edits = std::move(trak.edts->elst.entries);
  if (trak.udta && trak.udta->name) t.name = std::move(trak.udta->name->name);
  StblBox& stbl = trak.mdia.minf.stbl;
  if (stbl.stsd.entries.size() > 1)
    MP4_LOG_W("MP4Read: %s: track %u has %zu sample descriptions, the first is used", name_.c_str(), t.Id(),
              stbl.stsd.entries.size());
  t.entry = std::move(stbl.stsd.entries.front());
  if (t.entry.type == FourCC("avc1") || t.entry.type == FourCC("avc3")) {
    if (!t.entry.avcC) return why = "avc1 without avcC", false;
  }
  if (stbl.hasSamples && !SampleTable::Build(stbl.tables, source_->Size(), t.samples, why)) return false;
  // The most frequent sample delta stands in for a fixed duration; without one the track keeps
  // kNoDuration.
  if (auto d = t.samples.MostCommonDelta()) t.fixedSampleDuration = *d;
  return true;
}

bool Mp4File::SampleInFile(const Track& track, uint32_t index) const {
  if (fragments_ && fragments_->IsPending(track, index)) return false;
  uint64_t have = writer_ ? writer_->Position() : source_->Size();
  uint64_t off = track.samples.Offset(index);
  // off is tested first so that have - off cannot wrap: in a file of 1000 bytes, a sample of 200
  // at 900 fails because only 100 are left.
  return off <= have && track.samples.Size(index) <= have - off;
}

// Makes no bounds check of its own; SampleInFile answers that. While writing, the bytes are read
// back through the writer.
bool Mp4File::ReadSampleBytes(const Track& track, uint32_t index, uint8_t* dst) {
  uint64_t off = track.samples.Offset(index);
  uint32_t size = track.samples.Size(index);
  if (writer_) return writer_->ReadAt(off, dst, size);
  return source_->ReadAt(off, dst, size);
}

}  // namespace mp4file
