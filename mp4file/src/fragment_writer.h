#ifndef MP4FILE_SRC_FRAGMENT_WRITER_H
#define MP4FILE_SRC_FRAGMENT_WRITER_H

// The crash-safe form of a written file. Right after the ftyp a region is reserved for a moov
// that describes the tracks (empty sample tables, mvex) followed by free space; the media go
// out as fragments, each a moof (the index of its samples) ahead of its mdat, about once a
// second. So whatever prefix of the file survives a crash is a fragmented MP4 that players read
// as it is, with all media up to the last fragment that reached the disk.
//
// A fragment is written as a free box the size of its moof, then its mdat; once the mdat is
// synced the moof is written over the free box. So a file never holds an index of media it
// lacks: killed at any instant it has every fragment whose moof is in, and after a power loss
// every fragment up to the one before the last sync (the moof of the last one may still be
// free). The writing is the file's own thread's (FileWriter::AppendSyncThenOverwrite), one
// fragment at a time and in order, while the writer's thread gathers the next fragment's
// samples; it waits for a fragment only to hand over the next one, at a flush and at close.
//
// The region's moov is rewritten in place, and synced, before the first fragment that needs
// it (a track added, a sample entry changed); a track that no longer fits the region is left
// out of the fragments (its samples still go into their mdat and into the final index).
//
// At close the full moov is appended and synced, then the region's moov and every moof are
// turned into free boxes: a cleanly closed file is the plain MP4, its samples in the mdats of
// the fragments. A write that fails cuts the file back to the end of the last whole fragment,
// except where the disk filled inside a fragment's media: the samples whose bytes reached the
// file are kept, indexed by a smaller moof in the space reserved for the full one, so the file
// ends readable up to the failure even when one fragment is larger than the disk's room.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "file_writer.h"
#include "movie.h"
#include "pending_bytes.h"

namespace mp4file {

class FragmentWriter {
 public:
  // Bytes reserved for the region's moov and its free padding.
  static constexpr size_t kRegionSize = 64 << 10;
  // A fragment goes out once this much time has passed since the last one, or this many
  // bytes wait (a recording written faster than real time); not while the one before is still
  // being written, unless twice as many wait. Under a second, so that a kill
  // loses less than a second of media with what a recorder still holds (its last pictures, its
  // mixer's frames) on top.
  static constexpr std::chrono::milliseconds kFragmentInterval{800};
  static constexpr size_t kMaxPendingBytes = 16 << 20;

  // Writes the region (initMoov, then free space) at the writer's position.
  static std::unique_ptr<FragmentWriter> Create(FileWriter& writer, const std::vector<uint8_t>& initMoov);

  // Copies a sample (its parts, one after the other) to wait for its fragment and lists it in
  // the track's table through
  // append(provisional offset), which may throw; the offset is fixed when the fragment is
  // written. May throw std::bad_alloc, leaving everything as it was.
  template <typename Append>
  void AddSample(Track& track, const MP4SamplePart* parts, uint32_t count, uint32_t size, Append&& append) {
    Pending& p = PendingOf(track);
    size_t before = p.data.Size();
    // Room for the whole sample first, so the parts are copied straight in.
    p.data.Reserve(size);
    for (uint32_t i = 0; i < count; ++i) p.data.Append(parts[i].bytes, parts[i].numBytes);
    try {
      append(uint64_t(before));
    } catch (...) {
      p.data.Truncate(before);
      throw;
    }
    if (p.count == 0) p.first = track.samples.Count() - 1;
    ++p.count;
    pendingBytes_ += size;
  }
  // True when the sample (0-based) still waits in memory, so its bytes are not in the file.
  bool IsPending(const Track& track, uint32_t index) const;
  // True when a fragment is due.
  bool FragmentDue() const;
  // Builds the moov as it stands for the region (empty sample tables) and the ids of the
  // tracks it describes; false when it could not.
  using MoovBuilder = std::function<bool(std::vector<uint8_t>& moov, std::vector<uint32_t>& trackIds)>;
  // Hands the waiting samples to the file's thread as one fragment: their media appended and
  // synced, the region's moov rewritten and synced when the one buildMoov makes differs from
  // what is on disk, then the moof. The fragment before is settled first; false when it (or
  // the making of this one) failed.
  bool WriteFragment(const MoovBuilder& buildMoov);
  // Waits until the fragment handed over is whole in the file. False when it failed: after a
  // failed append (a full disk) the samples that reached the file are kept as for any
  // fragment; otherwise neither it nor any sample after it stays.
  bool SettleFragment(const MoovBuilder& buildMoov);
  // Appends the full moov and turns the fragmented form into the plain one; the last fragment
  // must be settled.
  bool Finalize(const std::vector<uint8_t>& moov);
  ~FragmentWriter();

 private:
  explicit FragmentWriter(FileWriter& writer) : writer_(writer) {}
  struct Pending {
    Track* track = nullptr;
    uint32_t first = 0;  // index of the first waiting sample
    uint32_t count = 0;
    PendingBytes data;
    // The samples of the fragment handed over, and their bytes until it is settled.
    uint32_t syncingFirst = 0;
    uint32_t syncingCount = 0;
    PendingBytes syncingData;
  };
  Pending& PendingOf(Track& track);
  const Pending* Find(const Track& track) const;
  // A run of one track's samples, back to back in the mdat.
  struct Run {
    Pending* pending;
    uint32_t first;  // index of its first sample
    uint32_t count;
    uint64_t bufferPos;  // where its bytes are in the track's pending data
    uint64_t bytes;
    double startSeconds;
    uint64_t mdatPos = 0;  // where they go in the mdat's data
  };
  std::vector<Run> PlanRuns();
  // The moof of the waiting samples; their data starts dataFromMoof bytes after the moof's
  // start, or (0) right after the moof and an mdat header of mdatHeader bytes.
  bool BuildMoof(const std::vector<Run>& runs, std::vector<uint8_t>& out, uint64_t mdatHeader,
                 uint64_t dataFromMoof = 0);
  // After the disk filled inside the media of the fragment at start: keeps the samples that
  // reached the file whole, indexed in place. False when none could be kept.
  bool SalvageFragment(uint64_t start, uint64_t dataFromMoof, std::vector<Run> runs, const MoovBuilder& buildMoov);
  // The region's bytes for initMoov (the moov and the head of the free box behind it); false,
  // once warned, when it outgrew the region.
  bool RegionBytes(const std::vector<uint8_t>& initMoov, std::vector<uint8_t>& bytes);
  // Writes the region's moov after a failed write, through the writer's repair path.
  bool RepairRegion(const std::vector<uint8_t>& initMoov);
  // The fragment at start is whole in the file, which ends at end.
  void Done(uint64_t start, uint64_t end);
  // The waiting samples are out: the next fragment starts empty.
  void Reset();
  // Drops whatever a failed write left after the last whole fragment.
  void CutBack();

  FileWriter& writer_;
  uint64_t regionStart_ = 0;
  std::vector<uint8_t> regionMoov_;     // the moov the region holds
  std::vector<uint32_t> regionTracks_;  // the tracks it describes
  bool regionFull_ = false;
  std::deque<Pending> pending_;  // never moves one: runs point at them
  size_t pendingBytes_ = 0;
  uint32_t sequence_ = 0;
  std::vector<uint64_t> moofs_;
  uint64_t goodEnd_ = 0;  // end of the last whole fragment
  struct Syncing {
    bool active = false;
    uint64_t start = 0, end = 0;
    uint64_t dataFromMoof = 0;  // where its media start, from its start
    std::vector<uint8_t> head;  // its free box and mdat header, appended first
    std::vector<Run> runs;      // their bytes are in the tracks' syncingData
    bool newRegion = false;     // it rewrites the region's moov
    std::vector<uint8_t> previousRegion;
  } syncing_;  // the fragment handed to the file's thread, not yet known whole
  std::chrono::steady_clock::time_point lastFragment_;
};

}  // namespace mp4file

#endif
