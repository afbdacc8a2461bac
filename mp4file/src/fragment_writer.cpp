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
  pending_.emplace_back();
  pending_.back().track = &track;
  return pending_.back();
}

const FragmentWriter::Pending* FragmentWriter::Find(const Track& track) const {
  for (const Pending& p : pending_)
    if (p.track == &track) return &p;
  return nullptr;
}

bool FragmentWriter::IsPending(const Track& track, uint32_t index) const {
  const Pending* p = Find(track);
  return p && ((p->count && index >= p->first) || (p->syncingCount && index >= p->syncingFirst));
}

bool FragmentWriter::FragmentDue() const {
  // While the fragment before is still being written (the disk slower than the recording for a
  // while) this one grows, up to twice the bytes, rather than the writer's thread waiting.
  const bool writing = syncing_.active && writer_.JobRunning();
  if (pendingBytes_ >= (writing ? 2 : 1) * kMaxPendingBytes) return true;
  return !writing && pendingBytes_ && std::chrono::steady_clock::now() - lastFragment_ >= kFragmentInterval;
}

void FragmentWriter::CutBack() {
  if (writer_.Position() != goodEnd_) writer_.TruncateTo(goodEnd_);
}

bool FragmentWriter::RegionBytes(const std::vector<uint8_t>& initMoov, std::vector<uint8_t>& bytes) {
  if (initMoov.size() + 8 > kRegionSize) {
    if (!regionFull_)
      MP4_LOG_W(
          "MP4WriteSample: the movie header outgrew its reserved %zu bytes; tracks added now show "
          "only once the file is closed",
          kRegionSize);
    regionFull_ = true;
    return false;
  }
  bytes.reserve(initMoov.size() + 8);
  bytes.assign(initMoov.begin(), initMoov.end());
  bytes.resize(initMoov.size() + 8);
  StoreBE32(bytes.data() + initMoov.size(), uint32_t(kRegionSize - initMoov.size()));
  StoreBE32(bytes.data() + initMoov.size() + 4, FourCC("free"));
  return true;
}

bool FragmentWriter::RepairRegion(const std::vector<uint8_t>& initMoov) {
  std::vector<uint8_t> bytes;
  if (!RegionBytes(initMoov, bytes)) return true;
  if (!writer_.Repair(regionStart_, bytes.data(), bytes.size(), true)) return false;
  regionMoov_ = initMoov;
  return true;
}

std::vector<FragmentWriter::Run> FragmentWriter::PlanRuns() {
  // Each track's samples in runs of at most half a second, laid out in the order of their
  // times: the mdat interleaves the streams as the plain file did, so a reader probing the
  // start of the file (and the final index's chunks) find every stream close together.
  std::vector<Run> runs;
  for (Pending& p : pending_) {
    if (!p.count) continue;
    const SampleTable& s = p.track->samples;
    const uint64_t limit = std::max<uint64_t>(1, p.track->Timescale() / 2);
    uint64_t bufferPos = 0;
    for (uint32_t k = 0; k < p.count;) {
      Run r{&p, p.first + k, 0, bufferPos, 0, double(s.Time(p.first + k)) / p.track->Timescale()};
      uint64_t runStart = s.Time(r.first);
      while (k < p.count && (r.count == 0 || s.Time(p.first + k) - runStart < limit)) {
        r.bytes += s.Size(p.first + k);
        ++r.count;
        ++k;
      }
      bufferPos += r.bytes;
      runs.push_back(r);
    }
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const Run& a, const Run& b) { return a.startSeconds < b.startSeconds; });
  uint64_t mdatPos = 0;
  for (Run& r : runs) {
    r.mdatPos = mdatPos;
    mdatPos += r.bytes;
  }
  return runs;
}

bool FragmentWriter::BuildMoof(const std::vector<Run>& runs, std::vector<uint8_t>& out, uint64_t mdatHeader,
                               uint64_t dataFromMoof) {
  // One pass: each trun's data offset is written relative to the mdat's data and patched once
  // the moof's size is known.
  struct Patch {
    size_t at;       // of the data offset field in the moof
    uint64_t value;  // the offset from the start of the mdat's data
    uint32_t trackId;
  };
  std::vector<Patch> patches;
  BoxWriter w;
  size_t moof = w.Begin(FourCC("moof"));
  MfhdBox{sequence_ + 1}.Write(w);
  for (const Pending& p : pending_) {
    if (!p.count) continue;
    const Track& t = *p.track;
    if (std::find(regionTracks_.begin(), regionTracks_.end(), t.Id()) == regionTracks_.end()) continue;
    const SampleTable& s = t.samples;
    bool allSync = true;
    for (SampleTable::SyncWalk walk(s, p.first); walk.Index() < p.first + p.count && allSync;) allSync = walk.Next();
    TfhdBox tfhd;
    tfhd.trackId = t.Id();
    if (allSync) {
      tfhd.flags |= TfhdBox::kDefaultFlags;
      tfhd.defaultSampleFlags = kSampleFlagsSync;
    }
    size_t traf = w.Begin(FourCC("traf"));
    tfhd.Write(w);
    TfdtBox{s.Time(p.first)}.Write(w);
    // A track's runs come in the order of their samples.
    SampleTable::SyncWalk sync(s, p.first);
    for (const Run& r : runs) {
      if (r.pending != &p) continue;
      if (sync.Index() != r.first) sync = SampleTable::SyncWalk(s, r.first);
      TrunBox trun;
      if (!allSync) trun.flags |= TrunBox::kFlags;
      trun.entries.resize(r.count);
      for (uint32_t k = 0; k < r.count; ++k) {
        uint32_t i = r.first + k;
        TrunBox::Entry& e = trun.entries[k];
        e.duration = uint32_t(s.Duration(i));
        e.size = s.Size(i);
        e.flags = sync.Next() ? kSampleFlagsSync : kSampleFlagsNonSync;
        e.ctsOffset = s.CtsOffset(i);
        if (e.ctsOffset) trun.flags |= TrunBox::kCtsOffset;
        if (e.ctsOffset < 0) trun.version = 1;
      }
      // The data offset follows the trun's header, its version and flags, and its count.
      patches.push_back(Patch{w.Size() + 16, r.mdatPos, t.Id()});
      trun.Write(w);
    }
    w.End(traf);
  }
  if (!w.End(moof) || w.Overflowed()) return false;
  const uint64_t dataStart = dataFromMoof ? dataFromMoof : w.Size() + mdatHeader;
  out = std::move(w.Buffer());
  for (const Patch& patch : patches) {
    const uint64_t dataOffset = dataStart + patch.value;
    if (dataOffset > INT32_MAX) {
      // Past what a trun can point at: the samples are in the file and in the final index.
      MP4_LOG_W("MP4WriteSample: fragment too large to index track %u", patch.trackId);
      return false;
    }
    StoreBE32(out.data() + patch.at, uint32_t(dataOffset));
  }
  return true;
}

bool FragmentWriter::WriteFragment(const MoovBuilder& buildMoov) {
  if (writer_.Failed()) return false;
  if (pendingBytes_ == 0 && std::none_of(pending_.begin(), pending_.end(), [](const Pending& p) { return p.count; }))
    return true;
  std::vector<uint8_t> initMoov;
  std::vector<uint32_t> initTrackIds;
  if (!buildMoov(initMoov, initTrackIds)) return false;
  uint64_t dataSize = pendingBytes_;
  uint64_t mdatHeader = dataSize + 8 > 0xFFFFFFFFull ? 16 : 8;
  std::vector<uint8_t> moof, region, head;
  std::vector<Run> runs;
  std::vector<FileWriter::Piece> pieces;
  const std::vector<uint32_t> oldTracks = regionTracks_;
  // Everything the file's thread needs is made before anything is handed over, so that
  // running out of memory here leaves everything as it was.
  try {
    // A moov that changed is rewritten (and synced) after the media and before the moof, so no
    // moment shows a track without samples or a moof of a track the moov lacks.
    if (initMoov != regionMoov_ && !regionFull_ && RegionBytes(initMoov, region)) regionTracks_ = initTrackIds;
    runs = PlanRuns();
    if (!BuildMoof(runs, moof, mdatHeader)) {
      MP4_LOG_E("MP4WriteSample: cannot index a fragment of %llu bytes", (unsigned long long)dataSize);
      regionTracks_ = oldTracks;
      return false;
    }
    // The moof goes in last, over a free box of its size, once its media are on the disk: at
    // no moment does the file hold an index of media it lacks, whatever instant it is cut at.
    head.resize(moof.size() + mdatHeader);
    StoreBE32(head.data(), uint32_t(moof.size()));
    StoreBE32(head.data() + 4, FourCC("free"));
    uint8_t* mdat = head.data() + moof.size();
    if (mdatHeader == 16) {
      StoreBE32(mdat, 1);
      StoreBE32(mdat + 4, FourCC("mdat"));
      StoreBE64(mdat + 8, dataSize + 16);
    } else {
      StoreBE32(mdat, uint32_t(dataSize + 8));
      StoreBE32(mdat + 4, FourCC("mdat"));
    }
    pieces.push_back({head.data(), head.size()});
    for (const Run& r : runs)
      r.pending->data.ForEach(r.bufferPos, r.bytes, [&pieces](const uint8_t* bytes, size_t n) {
        pieces.push_back({bytes, n});
      });
    moofs_.reserve(moofs_.size() + 2);
  } catch (const std::bad_alloc&) {
    MP4_LOG_E("MP4WriteSample: out of memory handing over a fragment of %llu bytes", (unsigned long long)dataSize);
    regionTracks_ = oldTracks;
    return false;
  }
  // The fragment before gives its buffers back first; when it failed, so does this one.
  if (!SettleFragment(buildMoov)) {
    regionTracks_ = oldTracks;
    return false;
  }
  const uint64_t start = writer_.Position();
  const uint64_t dataStart = start + moof.size() + mdatHeader;
  FileWriter::Overwrite job[FileWriter::kMaxOverwrites];
  size_t count = 0;
  const bool newRegion = !region.empty();
  if (newRegion) job[count++] = {regionStart_, std::move(region), true};
  job[count++] = {start, std::move(moof), false};
  if (!writer_.AppendSyncThenOverwrite(std::move(pieces), job, count)) {
    regionTracks_ = oldTracks;
    return false;
  }
  for (const Run& r : runs)  // the samples' provisional offsets count from the track's data here
    r.pending->track->samples.ShiftOffsets(r.first, r.count, dataStart + r.mdatPos - r.bufferPos);
  if (newRegion) {
    syncing_.previousRegion = std::move(regionMoov_);
    regionMoov_ = std::move(initMoov);
  }
  syncing_.newRegion = newRegion;
  syncing_.active = true;
  syncing_.start = start;
  syncing_.end = writer_.Position();
  syncing_.dataFromMoof = dataStart - start;
  syncing_.head = std::move(head);
  syncing_.runs = std::move(runs);
  for (Pending& p : pending_) {
    // The bytes handed over stay where they are until settled; the next samples go into the
    // blocks of the fragment before.
    std::swap(p.data, p.syncingData);
    p.syncingFirst = p.first;
    p.syncingCount = p.count;
  }
  Reset();
  return true;
}

bool FragmentWriter::SettleFragment(const MoovBuilder& buildMoov) {
  if (!syncing_.active) return true;
  syncing_.active = false;
  const FileWriter::Settled settled = writer_.Settle();
  syncing_.head = {};
  if (settled == FileWriter::Settled::kDone) {
    syncing_.previousRegion = {};
    Done(syncing_.start, syncing_.end);
    for (Pending& p : pending_) {
      p.syncingCount = 0;
      p.syncingData.Clear();
    }
    return true;
  }
  // The samples gathered since are not in the file: they go first (they come after the
  // fragment's in every table).
  for (Pending& p : pending_)
    if (p.count) p.track->samples.TruncateTo(p.first);
  // A failed append (a full disk) left the samples before it in the file: they are kept. A
  // failed sync or moof says nothing of what is on the disk, so nothing is kept then.
  bool salvaged = false;
  if (settled == FileWriter::Settled::kAppendFailed) {
    // The job stopped at the append: the region still holds the moov before.
    if (syncing_.newRegion) regionMoov_ = std::move(syncing_.previousRegion);
    for (Pending& p : pending_) {
      p.first = p.syncingFirst;
      p.count = p.syncingCount;
    }
    --sequence_;  // the fragment's moof was never written
    try {
      salvaged = SalvageFragment(syncing_.start, syncing_.dataFromMoof, std::move(syncing_.runs), buildMoov);
    } catch (...) {
      MP4_LOG_E("MP4WriteSample: out of memory keeping the samples of a fragment the disk cut");
    }
  }
  if (!salvaged) {
    CutBack();
    // The index says what the file holds: the samples of the fragment are gone.
    for (Pending& p : pending_)
      if (p.syncingCount) p.track->samples.TruncateTo(p.syncingFirst);
  }
  for (Pending& p : pending_) {
    p.count = p.syncingCount = 0;
    p.data = PendingBytes();
    p.syncingData = PendingBytes();
  }
  syncing_.runs = {};
  pendingBytes_ = 0;
  return false;
}

FragmentWriter::~FragmentWriter() {
  // The file's thread may still be appending bytes of ours.
  if (syncing_.active) writer_.Settle();
}

void FragmentWriter::Done(uint64_t start, uint64_t end) {
  goodEnd_ = end;
  moofs_.push_back(start);  // room reserved before the fragment was written
}

void FragmentWriter::Reset() {
  ++sequence_;
  for (Pending& p : pending_) {
    p.count = 0;
    // A track's buffer keeps room for what its last few fragments held, not the most it ever
    // held: every track keeping its peak holds several times the fragment limit.
    p.data.Clear();
  }
  pendingBytes_ = 0;
  lastFragment_ = std::chrono::steady_clock::now();
}

bool FragmentWriter::SalvageFragment(uint64_t start, uint64_t dataFromMoof, std::vector<Run> runs,
                                     const MoovBuilder& buildMoov) {
  const uint64_t inFile = writer_.SizeInFile();
  // Each track keeps its samples up to the first one the file does not hold whole: a track's
  // runs lie in the mdat in the order of their samples, so that is a prefix of them.
  uint64_t end = 0;
  uint32_t kept = 0;
  for (Pending& p : pending_) {
    if (!p.count) continue;
    const SampleTable& s = p.track->samples;
    uint32_t n = 0;
    while (n < p.count && s.Offset(p.first + n) <= inFile && s.Size(p.first + n) <= inFile - s.Offset(p.first + n)) {
      end = std::max(end, s.Offset(p.first + n) + s.Size(p.first + n));
      ++n;
    }
    p.count = n;
    p.track->samples.TruncateTo(p.first + n);
    kept += n;
  }
  if (kept == 0) return false;
  for (Run& r : runs) {
    const uint32_t last = r.pending->first + r.pending->count;
    r.count = r.first >= last ? 0 : std::min(r.count, last - r.first);
  }
  runs.erase(std::remove_if(runs.begin(), runs.end(), [](const Run& r) { return r.count == 0; }), runs.end());
  // The moov as it stands now: a track whose samples all stayed behind is not in it.
  std::vector<uint8_t> initMoov;
  std::vector<uint32_t> initTrackIds;
  if (!buildMoov(initMoov, initTrackIds)) return false;
  const bool newRegion = initMoov != regionMoov_ && !regionFull_ && initMoov.size() + 8 <= kRegionSize;
  const std::vector<uint32_t> oldTracks = regionTracks_;
  regionTracks_ = newRegion ? initTrackIds : regionTracks_;
  // The smaller moof sits where the full one was reserved, its mdat right behind it: the
  // samples stay where they are, and the rest of the reserved space is the mdat's own.
  std::vector<uint8_t> moof;
  bool ok = BuildMoof(runs, moof, 8, dataFromMoof) && moof.size() + 8 <= dataFromMoof;
  uint8_t header[8];
  const uint64_t mdatSize = end - (start + moof.size());
  ok = ok && mdatSize <= 0xFFFFFFFFull;
  StoreBE32(header, uint32_t(mdatSize));
  StoreBE32(header + 4, FourCC("mdat"));
  // Order as for any fragment: media and moov on the disk before the moof that indexes them.
  ok = ok && writer_.TruncateTo(end) && writer_.Repair(start + moof.size(), header, 8, false);
  if (ok && newRegion) ok = RepairRegion(initMoov);
  ok = ok && writer_.Repair(start, moof.data(), moof.size(), true);
  if (!ok) {
    regionTracks_ = oldTracks;
    return false;
  }
  MP4_LOG_E(
      "MP4WriteSample: the disk filled inside a fragment; its first %u samples (the file up to %llu bytes) "
      "are kept",
      kept, (unsigned long long)end);
  Done(start, end);
  Reset();
  return true;
}

bool FragmentWriter::Finalize(const std::vector<uint8_t>& moov) {
  if (syncing_.active || writer_.Failed()) return false;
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
