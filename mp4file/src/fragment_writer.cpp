#include "fragment_writer.h"

#include <algorithm>
#include <new>

#include "fragment_boxes.h"
#include "log.h"

namespace mp4file {

std::unique_ptr<FragmentWriter> FragmentWriter::Create(FileWriter& writer, const std::vector<uint8_t>& initMoov) {
  std::unique_ptr<FragmentWriter> f(new (std::nothrow) FragmentWriter(writer));
  if (!f) return nullptr;
  if (initMoov.size() + 8 > kRegionSize) return nullptr;
  f->regionStart_ = writer.Position();
  std::vector<uint8_t> region(kRegionSize, 0);
  std::copy(initMoov.begin(), initMoov.end(), region.begin());
  StoreBE32(region.data() + initMoov.size(), uint32_t(kRegionSize - initMoov.size()));
  StoreBE32(region.data() + initMoov.size() + 4, FourCC("free"));
  // A failure here is the writer's, kept and reported like any later one: the handle stays.
  if (writer.Write(region.data(), region.size())) writer.Sync();
  f->regionMoov_ = initMoov;
  f->goodEnd_ = writer.Position();
  f->lastFragment_ = std::chrono::steady_clock::now();
  return f;
}

FragmentWriter::Pending& FragmentWriter::PendingOf(Track& track) {
  for (Pending& p : pending_)
    if (p.track == &track) return p;
  pending_.push_back(Pending{&track, 0, 0, {}});
  return pending_.back();
}

const FragmentWriter::Pending* FragmentWriter::Find(const Track& track) const {
  for (const Pending& p : pending_)
    if (p.track == &track) return &p;
  return nullptr;
}

bool FragmentWriter::IsPending(const Track& track, uint32_t index) const {
  const Pending* p = Find(track);
  return p && p->count && index >= p->first;
}

bool FragmentWriter::FragmentDue() const {
  if (pendingBytes_ >= kMaxPendingBytes) return true;
  return pendingBytes_ && std::chrono::steady_clock::now() - lastFragment_ >= kFragmentInterval;
}

void FragmentWriter::CutBack() {
  if (writer_.Position() != goodEnd_) writer_.TruncateTo(goodEnd_);
}

// The region's moov is rewritten only between fragments and synced before the next fragment
// is written, so no fragment on the disk names a track the moov before it lacks.
bool FragmentWriter::WriteRegion(const std::vector<uint8_t>& initMoov) {
  if (initMoov.size() + 8 > kRegionSize) {
    if (!regionFull_)
      MP4_LOG_W("MP4WriteSample: the movie header outgrew its reserved %zu bytes; tracks added now show "
                "only once the file is closed",
                kRegionSize);
    regionFull_ = true;
    return true;
  }
  std::vector<uint8_t> bytes(initMoov);
  bytes.resize(initMoov.size() + 8);
  StoreBE32(bytes.data() + initMoov.size(), uint32_t(kRegionSize - initMoov.size()));
  StoreBE32(bytes.data() + initMoov.size() + 4, FourCC("free"));
  if (!writer_.Patch(regionStart_, bytes.data(), bytes.size()) || !writer_.Sync()) return false;
  regionMoov_ = initMoov;
  return true;
}

bool FragmentWriter::BuildMoof(std::vector<uint8_t>& out, uint64_t mdatHeader) {
  // Two passes: the first learns the moof's size, the second writes the data offsets.
  for (int pass = 0; pass < 2; ++pass) {
    BoxWriter w;
    size_t moof = w.Begin(FourCC("moof"));
    MfhdBox{sequence_ + 1}.Write(w);
    uint64_t dataOffset = pass == 0 ? 0 : out.size() + mdatHeader;
    for (const Pending& p : pending_) {
      if (!p.count) continue;
      const Track& t = *p.track;
      uint64_t trackData = dataOffset;
      dataOffset += p.data.size();
      if (std::find(regionTracks_.begin(), regionTracks_.end(), t.Id()) == regionTracks_.end()) continue;
      if (trackData > INT32_MAX) {
        // Past what a trun can point at: the samples are in the file and in the final index.
        MP4_LOG_W("MP4WriteSample: fragment too large to index track %u", t.Id());
        continue;
      }
      const SampleTable& s = t.samples;
      TrunBox trun;
      trun.dataOffset = int32_t(trackData);
      bool allSync = true, anyCts = false, negativeCts = false;
      trun.entries.resize(p.count);
      for (uint32_t k = 0; k < p.count; ++k) {
        uint32_t i = p.first + k;
        TrunBox::Entry& e = trun.entries[k];
        e.duration = uint32_t(s.Duration(i));
        e.size = s.Size(i);
        bool sync = s.IsSync(i);
        e.flags = sync ? kSampleFlagsSync : kSampleFlagsNonSync;
        e.ctsOffset = s.CtsOffset(i);
        allSync = allSync && sync;
        anyCts = anyCts || e.ctsOffset != 0;
        negativeCts = negativeCts || e.ctsOffset < 0;
      }
      TfhdBox tfhd;
      tfhd.trackId = t.Id();
      if (allSync) {
        tfhd.flags |= TfhdBox::kDefaultFlags;
        tfhd.defaultSampleFlags = kSampleFlagsSync;
      } else {
        trun.flags |= TrunBox::kFlags;
      }
      if (anyCts) trun.flags |= TrunBox::kCtsOffset;
      trun.version = negativeCts ? 1 : 0;
      size_t traf = w.Begin(FourCC("traf"));
      tfhd.Write(w);
      TfdtBox{s.Time(p.first)}.Write(w);
      trun.Write(w);
      w.End(traf);
    }
    if (!w.End(moof) || w.Overflowed()) return false;
    if (pass == 1 && w.Size() != out.size()) return false;
    out = std::move(w.Buffer());
  }
  return true;
}

bool FragmentWriter::WriteFragment(const std::vector<uint8_t>& initMoov, const std::vector<uint32_t>& initTrackIds) {
  if (writer_.Failed()) return false;
  if (pendingBytes_ == 0 && std::none_of(pending_.begin(), pending_.end(), [](const Pending& p) { return p.count; }))
    return true;
  // The tracks this fragment may index: those of the moov it will be written behind.
  bool newRegion = initMoov != regionMoov_ && !regionFull_ && initMoov.size() + 8 <= kRegionSize;
  if (newRegion) regionTracks_ = initTrackIds;
  uint64_t dataSize = pendingBytes_;
  uint64_t mdatHeader = dataSize + 8 > 0xFFFFFFFFull ? 16 : 8;
  std::vector<uint8_t> moof;
  if (!BuildMoof(moof, mdatHeader)) {
    MP4_LOG_E("MP4WriteSample: cannot index a fragment of %llu bytes", (unsigned long long)dataSize);
    return false;
  }
  uint64_t start = writer_.Position();
  uint64_t dataStart = start + moof.size() + mdatHeader;
  uint8_t header[16];
  if (mdatHeader == 16) {
    StoreBE32(header, 1);
    StoreBE32(header + 4, FourCC("mdat"));
    StoreBE64(header + 8, dataSize + 16);
  } else {
    StoreBE32(header, uint32_t(dataSize + 8));
    StoreBE32(header + 4, FourCC("mdat"));
  }
  // The moof goes in last, over a free box of its size, once its media are on the disk: at no
  // moment does the file hold an index of media it lacks, whatever instant it is cut at.
  std::vector<uint8_t> placeholder(moof.size(), 0);
  StoreBE32(placeholder.data(), uint32_t(moof.size()));
  StoreBE32(placeholder.data() + 4, FourCC("free"));
  bool ok = writer_.Write(placeholder.data(), placeholder.size()) && writer_.Write(header, size_t(mdatHeader));
  uint64_t offset = dataStart;
  for (Pending& p : pending_) {
    if (!p.count) continue;
    ok = ok && writer_.Write(p.data.data(), p.data.size());
    // The samples' provisional offsets count from the track's data in this fragment.
    p.track->samples.ShiftOffsets(p.first, offset);
    offset += p.data.size();
  }
  // A moov that changed is rewritten (and synced) after the media and before the moof, so no
  // moment shows a track without samples or a moof of a track the moov lacks.
  ok = ok && writer_.Sync();
  if (ok && initMoov != regionMoov_ && !regionFull_) ok = WriteRegion(initMoov);
  ok = ok && writer_.Patch(start, moof.data(), moof.size());
  // Out of our buffer at once: a process killed now still leaves the fragment in the file.
  // The moof reaches the disk with the next fragment's sync, or at close.
  ok = ok && writer_.Flush();
  if (!ok) {
    CutBack();
    return false;
  }
  goodEnd_ = writer_.Position();
  moofs_.push_back(start);
  ++sequence_;
  for (Pending& p : pending_) {
    p.count = 0;
    p.data.clear();
  }
  pendingBytes_ = 0;
  lastFragment_ = std::chrono::steady_clock::now();
  return true;
}

bool FragmentWriter::Finalize(const std::vector<uint8_t>& moov) {
  if (writer_.Failed()) return false;
  // The full moov must be on the disk before the fragmented form is taken apart.
  if (!writer_.Write(moov.data(), moov.size()) || !writer_.Sync()) {
    CutBack();
    return false;
  }
  // From here each step leaves a file whose first moov describes every sample: first the
  // region's moov goes, so readers take the one at the end, then the moofs become free space.
  uint8_t freeType[4];
  StoreBE32(freeType, FourCC("free"));
  if (!writer_.Patch(regionStart_ + 4, freeType, 4) || !writer_.Sync()) return false;
  for (uint64_t moof : moofs_)
    if (!writer_.Patch(moof + 4, freeType, 4)) return false;
  return writer_.Sync();
}

}  // namespace mp4file
