#ifndef MP4FILE_SRC_SAMPLE_TABLE_H
#define MP4FILE_SRC_SAMPLE_TABLE_H

// The samples of one track, indexed once: file offset, size and cumulative decode time per
// sample, so that every lookup by sample number is O(1) (sync flags: O(log n) in the sorted
// stss list). The same table is filled by the writer sample by sample and by the reader from
// the stbl boxes, and turns back into stbl boxes at close.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "boxes.h"

namespace mp4file {

class SampleTable {
 public:
  SampleTable() : times_{0} {}

  uint32_t Count() const { return uint32_t(offsets_.size()); }
  // All accessors take a 0-based index below Count().
  uint64_t Offset(uint32_t i) const { return offsets_[i]; }
  uint32_t Size(uint32_t i) const { return constSize_ ? constSize_ : sizes_[i]; }
  uint64_t Time(uint32_t i) const { return times_[i]; }
  uint64_t Duration(uint32_t i) const { return times_[i + 1] - times_[i]; }
  int32_t CtsOffset(uint32_t i) const { return cts_.empty() ? 0 : cts_[i]; }
  bool IsSync(uint32_t i) const;
  bool HasSyncTable() const { return syncTable_; }
  // The sync flags of samples first, first + 1, ... in turn, with one search for them all.
  class SyncWalk {
   public:
    SyncWalk(const SampleTable& table, uint32_t first);
    uint32_t Index() const { return index_; }
    // The flag of sample Index(); then moves on to the next sample.
    bool Next() {
      const bool sync = !table_->syncTable_ || (at_ != table_->sync_.end() && *at_ == index_ + 1);
      if (table_->syncTable_ && sync) ++at_;
      ++index_;
      return sync;
    }

   private:
    const SampleTable* table_;
    uint32_t index_;
    std::vector<uint32_t>::const_iterator at_;
  };

  uint64_t TotalDuration() const { return times_.back(); }
  uint64_t TotalBytes() const { return totalBytes_; }
  uint32_t MaxSize() const { return maxSize_; }
  // The delta most samples have (the fixed sample duration of a track read from a file).
  std::optional<uint32_t> MostCommonDelta() const;

  // Writer side. May throw std::bad_alloc; the caller turns that into a failed write.
  void Append(uint64_t offset, uint32_t size, uint32_t duration, int32_t ctsOffset, bool sync);
  // Gives the last sample (there is one) a new duration; nothing after it moves but the end.
  void SetLastDuration(uint32_t duration) { times_.back() = times_[Count() - 1] + duration; }
  // Forgets the samples from index count on (samples whose bytes never reached the file).
  void TruncateTo(uint32_t count);
  // Adds delta to the offsets of count samples from index first (samples placed late).
  void ShiftOffsets(uint32_t first, uint32_t count, uint64_t delta) {
    for (uint32_t i = first; i < first + count && i < Count(); ++i) offsets_[i] += delta;
  }

  struct StblBoxes {
    SttsBox stts;
    std::optional<CttsBox> ctts;
    std::optional<StssBox> stss;
    StscBox stsc;
    StszBox stsz;
    StcoBox stco;
  };
  // Reader side: checks every table against the others and the file; false with a reason.
  static bool Build(const StblBoxes& boxes, uint64_t fileSize, SampleTable& out, std::string& why);
  // Close: samples stored back to back form one chunk; offsets above wideThreshold need co64.
  StblBoxes ToBoxes(uint64_t wideThreshold) const;

 private:
  std::vector<uint64_t> offsets_;
  std::vector<uint32_t> sizes_;  // empty when constSize_ is set
  uint32_t constSize_ = 0;
  std::vector<uint64_t> times_;  // Count() + 1 cumulative decode times
  std::vector<int32_t> cts_;     // empty while every offset is 0
  bool syncTable_ = false;       // false: every sample is sync
  std::vector<uint32_t> sync_;   // sorted 1-based sync sample numbers
  uint64_t totalBytes_ = 0;
  uint32_t maxSize_ = 0;
};

}  // namespace mp4file

#endif
