// The crash-safe form of a file: writing it as fragments (see fragment_writer.h) and reading
// the fragments of a file whose recording never finished.

#include <algorithm>
#include <functional>

#include "fragment_boxes.h"
#include "large_file_policy.h"
#include "log.h"
#include "mp4_file.h"

namespace mp4file {

// ---------------------------------------------------------------- writing

bool Mp4File::WriteFragmentedSample(Track& track, const MP4SamplePart* parts, uint32_t count, uint32_t size,
                                    uint32_t duration, int32_t cts, bool sync) {
  if (writer_->Failed()) {
    MP4_LOG_E("MP4WriteSample: write failed (earlier write error)");
    return false;
  }
  try {
    fragments_->AddSample(track, parts, count, size,
                          [&](uint64_t provisional) { track.samples.Append(provisional, size, duration, cts, sync); });
  } catch (...) {
    MP4_LOG_E("MP4WriteSample: out of memory for a sample of track %u", track.Id());
    return false;
  }
  return fragments_->FragmentDue() ? WriteFragment() : true;
}

bool Mp4File::BuildRegionMoov(std::vector<uint8_t>& moov, std::vector<uint32_t>& ids) {
  try {
    BoxWriter w;
    BuildMoov(w, LargeFileThreshold(), true);
    moov = std::move(w.Buffer());
    ids.clear();
    for (const auto& t : tracks_)
      if (t->samples.Count()) ids.push_back(t->Id());
    return true;
  } catch (...) {
    MP4_LOG_E("MP4WriteSample: out of memory building the movie header of %s", name_.c_str());
    return false;
  }
}

bool Mp4File::WriteFragment() {
  return fragments_->WriteFragment(
      [this](std::vector<uint8_t>& moov, std::vector<uint32_t>& ids) { return BuildRegionMoov(moov, ids); });
}

bool Mp4File::SettleFragment() {
  return fragments_->SettleFragment(
      [this](std::vector<uint8_t>& moov, std::vector<uint32_t>& ids) { return BuildRegionMoov(moov, ids); });
}

bool Mp4File::Flush() {
  if (!Writable()) return false;
  // A flush is where a caller may count on the file: the fragment is whole in it on return.
  if (fragments_) return WriteFragment() && SettleFragment();
  return writer_->Flush();
}

bool Mp4File::FinishFragmented() {
  bool ok = WriteFragment();
  ok = SettleFragment() && ok && !writer_->Failed();
  if (ok) {
    try {
      BoxWriter w;
      BuildMoov(w, LargeFileThreshold());
      if (w.Overflowed()) {
        MP4_LOG_E("MP4Close: the movie header of %s outgrew 4 GiB", name_.c_str());
        ok = false;
      } else {
        ok = fragments_->Finalize(w.Buffer());
      }
    } catch (...) {
      MP4_LOG_E("MP4Close: out of memory building the movie header of %s", name_.c_str());
      ok = false;
    }
  }
  if (!ok) MP4_LOG_E("MP4Close: %s stays in its fragmented form, readable up to its last fragment", name_.c_str());
  ok = writer_->Close() && ok;
  finishError_ = writer_->Error();
  fragments_.reset();
  writer_.reset();
  return ok;
}

// ---------------------------------------------------------------- reading

namespace {

// A moof larger than this is not one we would write or trust.
constexpr uint64_t kMaxMoofSize = 64 << 20;

// Samples of fragments may point at the same bytes, so the file's size bounds their number
// only through this budget: one sample per 8 bytes of the file, or 65536 in a small file.
uint64_t SampleBudget(uint64_t fileSize) { return std::max<uint64_t>(fileSize / 8, 1 << 16); }

}  // namespace

// Appends the samples of one moof to their tracks; false once the file ends inside it.
static bool ReadMoof(ByteReader moof, uint64_t moofStart, uint64_t fileSize, const std::vector<TrexBox>& trex,
                     const std::function<Track*(uint32_t)>& findTrack, uint64_t& budget);

bool Mp4File::ReadFragments(uint64_t pos) {
  uint64_t size = source_->Size();
  uint32_t fragments = 0;
  uint64_t budget = SampleBudget(size);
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
    if (boxSize < header || boxSize > size - pos) break;  // the file was cut here
    if (type == FourCC("moof")) {
      if (boxSize - header > kMaxMoofSize) break;
      std::vector<uint8_t> body(boxSize - header);
      if (!source_->ReadAt(pos + header, body.data(), body.size())) break;
      bool whole = ReadMoof(
          ByteReader(body.data(), body.size()), pos, size, trex_, [this](uint32_t id) { return FindTrack(id); },
          budget);
      ++fragments;
      if (!whole) break;
    } else if (type == FourCC("moov")) {
      break;  // the full index of a close that was cut short: the fragments say the same
    }
    pos += boxSize;
  }
  MP4_LOG_I("MP4Read: %s: %u fragments of a recording that was not finished", name_.c_str(), fragments);
  return true;
}

static bool ReadMoof(ByteReader moof, uint64_t moofStart, uint64_t fileSize, const std::vector<TrexBox>& trex,
                     const std::function<Track*(uint32_t)>& findTrack, uint64_t& budget) {
  uint32_t type;
  ByteReader traf;
  while (moof.Remaining() >= 8 && NextBox(moof, type, traf)) {
    if (type != FourCC("traf")) continue;
    TfhdBox tfhd;
    bool haveTfhd = false;
    Track* track = nullptr;
    const TrexBox* defaults = nullptr;
    uint64_t next = 0;  // where a trun without a data offset begins
    ByteReader body;
    while (traf.Remaining() >= 8 && NextBox(traf, type, body)) {
      if (type == FourCC("tfhd")) {
        if (!tfhd.Read(body)) break;
        haveTfhd = true;
        track = findTrack(tfhd.trackId);
        for (const TrexBox& t : trex)
          if (t.trackId == tfhd.trackId) defaults = &t;
        next = (tfhd.flags & TfhdBox::kBaseDataOffset) ? tfhd.baseDataOffset : moofStart;
        continue;
      }
      if (type == FourCC("tfdt") && haveTfhd && track) {
        // A fragment that starts later than the track's samples so far end (a picture that
        // showed through a pause): the last sample lasts until it.
        TfdtBox tfdt;
        const SampleTable& s = track->samples;
        if (tfdt.Read(body) && s.Count() && tfdt.baseMediaDecodeTime > s.TotalDuration()) {
          const uint64_t gap = tfdt.baseMediaDecodeTime - s.TotalDuration();
          const uint64_t last = s.Duration(s.Count() - 1);
          if (gap <= 0xFFFFFFFFull - last) track->samples.SetLastDuration(uint32_t(last + gap));
        }
        continue;
      }
      if (type != FourCC("trun") || !haveTfhd || !track) continue;
      TrunBox trun;
      if (!trun.Read(body)) break;
      uint64_t base = (tfhd.flags & TfhdBox::kBaseDataOffset) ? tfhd.baseDataOffset : moofStart;
      uint64_t at = next;
      if (trun.flags & TrunBox::kDataOffset) {
        int64_t off = trun.dataOffset;
        if (off < 0 && uint64_t(-off) > base) return false;
        at = base + uint64_t(off);
      }
      uint32_t defDuration = (tfhd.flags & TfhdBox::kDefaultDuration) ? tfhd.defaultSampleDuration
                             : defaults                               ? defaults->defaultSampleDuration
                                                                      : 0;
      uint32_t defSize = (tfhd.flags & TfhdBox::kDefaultSize) ? tfhd.defaultSampleSize
                         : defaults                           ? defaults->defaultSampleSize
                                                              : 0;
      uint32_t defFlags = (tfhd.flags & TfhdBox::kDefaultFlags) ? tfhd.defaultSampleFlags
                          : defaults                            ? defaults->defaultSampleFlags
                                                                : 0;
      for (size_t k = 0; k < trun.entries.size(); ++k) {
        const TrunBox::Entry& e = trun.entries[k];
        uint32_t size = (trun.flags & TrunBox::kSize) ? e.size : defSize;
        uint32_t duration = (trun.flags & TrunBox::kDuration) ? e.duration : defDuration;
        uint32_t flags = (trun.flags & TrunBox::kFlags)                          ? e.flags
                         : (k == 0 && (trun.flags & TrunBox::kFirstSampleFlags)) ? trun.firstSampleFlags
                                                                                 : defFlags;
        int32_t cts = (trun.flags & TrunBox::kCtsOffset) ? e.ctsOffset : 0;
        // A sample the file does not hold whole ends what can be read.
        if (at > fileSize || size > fileSize - at) return false;
        if (size == 0 || budget == 0) return false;
        --budget;
        track->samples.Append(at, size, duration, cts, !(flags & kSampleIsNonSync));
        at += size;
      }
      next = at;
    }
  }
  return true;
}

}  // namespace mp4file
