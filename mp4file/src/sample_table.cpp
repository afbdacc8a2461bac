/*
 * Holds one track's samples as parallel arrays and converts them to and from stbl boxes. Append()
 * and TruncateTo() grow and cut the arrays together, Build() fills them from parsed boxes, and
 * ToBoxes() folds them back into runs and chunks. offsets_ gives the sample count; times_ has one
 * entry more, the end of the last sample. Some arrays stay empty to mean a default: sizes_ when
 * constSize_ is set, cts_ when every offset is 0, sync_ when there is no sync table. Methods take
 * 0-based indexes, while sync_ holds 1-based numbers as stss does.
 */
#include "sample_table.h"

#include <algorithm>
#include <unordered_map>

namespace mp4file {

bool SampleTable::IsSync(uint32_t i) const {
  if (!syncTable_) return true;
  return std::binary_search(sync_.begin(), sync_.end(), i + 1);
}

// Searches once for the first sync number not below first + 1, so that Next() only compares and
// steps. The iterator points into sync_, so the table must not change during a walk.
SampleTable::SyncWalk::SyncWalk(const SampleTable& table, uint32_t first)
    : table_(&table), index_(first), at_(std::lower_bound(table.sync_.begin(), table.sync_.end(), first + 1)) {}

std::optional<uint32_t> SampleTable::MostCommonDelta() const {
  if (Count() == 0) return std::nullopt;
  // Runs of equal deltas are what stts holds; count them per run, not per sample.
  std::unordered_map<uint32_t, uint64_t> runs;
  uint32_t n = Count();
  uint32_t i = 0;
  while (i < n) {
    uint32_t d = uint32_t(Duration(i));
    uint32_t j = i + 1;
    while (j < n && Duration(j) == d) ++j;
    runs[d] += j - i;
    i = j;
  }
  // Equal counts go to the smaller delta, which keeps the answer independent of the map's
  // iteration order: five samples of 33 and five of 34 give 33.
  uint32_t best = 0;
  uint64_t bestCount = 0;
  for (const auto& [d, c] : runs)
    if (c > bestCount || (c == bestCount && d < best)) {
      best = d;
      bestCount = c;
    }
  return best;
}

void SampleTable::Append(uint64_t offset, uint32_t size, uint32_t duration, int32_t ctsOffset, bool sync) {
  uint32_t index = Count();
  size_t syncCount = sync_.size();
  bool hadSyncTable = syncTable_;
  bool hadCts = !cts_.empty();
  try {
    if (constSize_) {  // a table that was read with one size: spell the sizes out
      sizes_.assign(index, constSize_);
      constSize_ = 0;
    }
    offsets_.push_back(offset);
    sizes_.push_back(size);
    times_.push_back(times_.back() + duration);
    // The first nonzero offset fills in zeros for the samples before it: at index 3, cts_ becomes
    // 0, 0, 0 and then gets the new value. From then on zeros are stored too, which keeps one
    // entry per sample.
    if (ctsOffset != 0 && cts_.size() != index) cts_.assign(index, 0);
    if (ctsOffset != 0 || !cts_.empty()) cts_.push_back(ctsOffset);
    // The first sample that is not sync starts the list, so the samples before it, all sync, are
    // entered as 1 to index.
    if (!sync && !syncTable_) {
      syncTable_ = true;
      sync_.resize(index);
      for (uint32_t k = 0; k < index; ++k) sync_[k] = k + 1;
    }
    if (syncTable_ && sync) sync_.push_back(index + 1);
  } catch (...) {
    // Leave the table as it was, so that the failed sample is simply not there.
    offsets_.resize(index);
    sizes_.resize(index);
    times_.resize(index + 1);
    if (hadCts)
      cts_.resize(index);
    else
      cts_.clear();
    syncTable_ = hadSyncTable;
    sync_.resize(syncCount);
    throw;
  }
  totalBytes_ += size;
  maxSize_ = std::max(maxSize_, size);
}

void SampleTable::TruncateTo(uint32_t count) {
  if (count >= Count()) return;
  // The removed sizes must be subtracted before offsets_ is cut, as Count() is taken from it.
  if (!constSize_)
    for (uint32_t i = count; i < Count(); ++i) totalBytes_ -= sizes_[i];
  else
    totalBytes_ = uint64_t(constSize_) * count;
  offsets_.resize(count);
  if (!constSize_) sizes_.resize(count);
  times_.resize(count + 1);
  if (!cts_.empty()) cts_.resize(count);
  // Sync numbers are 1-based, so count itself stays: cutting {1, 6} to 5 samples leaves {1}.
  sync_.erase(std::lower_bound(sync_.begin(), sync_.end(), count + 1), sync_.end());
}

// On false, t is partly filled and must not be used. Entries beyond the n samples of stsz are
// ignored, but too few in stts or the chunk tables is a failure.
bool SampleTable::Build(const StblBoxes& b, uint64_t fileSize, SampleTable& t, std::string& why) {
  t = SampleTable();
  uint64_t n = b.stsz.sampleCount;
  if (b.stsz.sampleSize != 0) {
    // Every sample of a constant size lies in the file, which bounds the count.
    if (n > fileSize / b.stsz.sampleSize) {
      why = "stsz sample count exceeds the file";
      return false;
    }
    t.constSize_ = b.stsz.sampleSize;
  } else {
    t.sizes_ = b.stsz.sizes;
  }
  if (n == 0) return true;

  // Decode times.
  t.times_.resize(n + 1);
  t.times_[0] = 0;
  uint64_t filled = 0;
  for (const SttsBox::Entry& e : b.stts.entries) {
    uint64_t take = std::min<uint64_t>(e.count, n - filled);
    for (uint64_t k = 0; k < take; ++k, ++filled) t.times_[filled + 1] = t.times_[filled] + e.delta;
    if (filled == n) break;
  }
  if (filled < n) {
    why = "stts covers fewer samples than stsz";
    return false;
  }

  // Composition offsets; a short table leaves the rest at 0.
  if (b.ctts) {
    bool any = false;
    std::vector<int32_t> cts(n, 0);
    uint64_t k = 0;
    for (const CttsBox::Entry& e : b.ctts->entries) {
      uint64_t take = std::min<uint64_t>(e.count, n - k);
      for (uint64_t j = 0; j < take; ++j) cts[k++] = e.offset;
      if (e.offset != 0 && take) any = true;
      if (k == n) break;
    }
    if (any) t.cts_ = std::move(cts);
  }

  if (b.stss) {
    t.syncTable_ = true;
    for (uint32_t s : b.stss->samples)
      if (s >= 1 && s <= n) t.sync_.push_back(s);
    // Lookups need sorted numbers without duplicates: with {1, 1}, SyncWalk would step past the
    // first 1 and then stay on the second. ToBoxes() also compares the list's length with the
    // sample count.
    std::sort(t.sync_.begin(), t.sync_.end());
    t.sync_.erase(std::unique(t.sync_.begin(), t.sync_.end()), t.sync_.end());
  }

  // Offsets from chunks.
  const std::vector<uint64_t>& chunks = b.stco.offsets;
  uint64_t chunkCount = chunks.size();
  const auto& sc = b.stsc.entries;
  t.offsets_.resize(n);
  uint64_t done = 0;
  for (size_t e = 0; e < sc.size() && done < n; ++e) {
    uint64_t first = sc[e].firstChunk;
    // An stsc entry holds up to the chunk before the next entry's first, the last entry up to the
    // final chunk. With five samples from chunk 1, two from chunk 3 and four chunks in all, chunks
    // 1 and 2 get five each, 3 and 4 two each.
    uint64_t last = e + 1 < sc.size() ? uint64_t(sc[e + 1].firstChunk) - 1 : chunkCount;
    if (first == 0 || (e + 1 < sc.size() && sc[e + 1].firstChunk <= sc[e].firstChunk)) {
      why = "stsc chunk numbers out of order";
      return false;
    }
    last = std::min(last, chunkCount);
    for (uint64_t c = first; c <= last && done < n; ++c) {
      uint64_t off = chunks[c - 1];
      for (uint64_t k = 0; k < sc[e].samplesPerChunk && done < n; ++k) {
        t.offsets_[done] = off;
        uint32_t size = t.Size(uint32_t(done));
        if (off > UINT64_MAX - size) {
          why = "chunk offset overflows";
          return false;
        }
        off += size;
        ++done;
      }
    }
  }
  if (done < n) {
    why = "stsc/stco hold fewer samples than stsz";
    return false;
  }

  for (uint64_t i = 0; i < n; ++i) {
    uint32_t s = t.Size(uint32_t(i));
    t.totalBytes_ += s;
    t.maxSize_ = std::max(t.maxSize_, s);
  }
  return true;
}

SampleTable::StblBoxes SampleTable::ToBoxes(uint64_t wideThreshold) const {
  StblBoxes b;
  uint32_t n = Count();
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t d = uint32_t(Duration(i));
    if (!b.stts.entries.empty() && b.stts.entries.back().delta == d)
      ++b.stts.entries.back().count;
    else
      b.stts.entries.push_back({1, d});
  }
  if (!cts_.empty()) {
    CttsBox c;
    for (uint32_t i = 0; i < n; ++i) {
      if (cts_[i] < 0) c.version = 1;
      if (!c.entries.empty() && c.entries.back().offset == cts_[i])
        ++c.entries.back().count;
      else
        c.entries.push_back({1, cts_[i]});
    }
    b.ctts = std::move(c);
  }
  if (syncTable_ && sync_.size() != n) b.stss = StssBox{sync_};

  // A sample that starts where the previous one of this track ended continues its chunk.
  bool wide = false;
  uint32_t inChunk = 0;
  // Closes the current chunk. It has to run before the next offset is pushed, because the size of
  // stco is then the 1-based number of the chunk that ends. A chunk with as many samples as the
  // one before adds no entry.
  auto flush = [&](uint32_t count) {
    uint32_t chunkNo = uint32_t(b.stco.offsets.size());
    if (b.stsc.entries.empty() || b.stsc.entries.back().samplesPerChunk != count)
      b.stsc.entries.push_back({chunkNo, count, 1});
  };
  for (uint32_t i = 0; i < n; ++i) {
    bool continues = i > 0 && Offset(i) == Offset(i - 1) + Size(i - 1);
    if (!continues) {
      if (i > 0) flush(inChunk);
      b.stco.offsets.push_back(Offset(i));
      if (Offset(i) > wideThreshold) wide = true;
      inChunk = 0;
    }
    ++inChunk;
  }
  if (n > 0) flush(inChunk);
  b.stco.wide = wide;

  b.stsz.sampleCount = n;
  // One size for all (constant-size audio) is the compact form; size 0 would mean "table follows".
  bool same = n > 0 && Size(0) != 0;
  for (uint32_t i = 1; i < n && same; ++i) same = Size(i) == Size(0);
  if (same) {
    b.stsz.sampleSize = Size(0);
  } else {
    b.stsz.sizes.resize(n);
    for (uint32_t i = 0; i < n; ++i) b.stsz.sizes[i] = Size(i);
  }
  return b;
}

}  // namespace mp4file
